/*
 * Checks the state a VM record starts in, how taking a job resets the values chosen for an earlier
 * one, the ordering of log stamps, and how the working directory and slot paths are found. The
 * tests that call chdir share a fixture, which creates a temporary directory, enters it, and
 * afterwards leaves it before deleting it. The slot test passes a fake environment in through
 * VM_CONTEXT, so it needs no real slot directories.
 */
#include "vm/vbox_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"
#include "vm/fake_vbox_testutil.h"

namespace {

TEST(VboxMachineTest, FreshRecordHasTheJobDefaults) {
  VBOX_MACHINE vm;
  EXPECT_EQ(vm.job.vm_disk_controller_type, "ide");
  EXPECT_EQ(vm.job.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(vm.job.minimum_checkpoint_interval, 600.0);
  EXPECT_EQ(vm.job.job_duration, 0.0);
  EXPECT_EQ(vm.names.cpu_count_text, "1");
  EXPECT_TRUE(vm.names.run_headless);
  const bool flags[] = {vm.job.enable_kelm_dataformat,
                        vm.job.enable_network,
                        vm.job.network_bridged_mode,
                        vm.job.enable_shared_directory,
                        vm.job.enable_floppyio,
                        vm.job.enable_cache_disk,
                        vm.job.enable_isocontextualization,
                        vm.job.enable_remotedesktop,
                        vm.names.register_only,
                        vm.is_live,
                        vm.is_paused,
                        vm.is_saving,
                        vm.is_restoring,
                        vm.has_crashed,
                        vm.network_cut_off};
  for (bool flag : flags) EXPECT_FALSE(flag);
  EXPECT_EQ(vm.job.pf_guest_port, 0);
  EXPECT_EQ(vm.job.pf_host_port, 0);
  EXPECT_EQ(vm.desktop_port, 0);
  EXPECT_EQ(vm.vm_process_id, 0);
  EXPECT_TRUE(vm.job.port_mappings.empty());
  EXPECT_TRUE(vm.machine_ref.empty());
  EXPECT_EQ(vm.floppy, nullptr);
  // Before any job is taken the effective values are the job defaults.
  EXPECT_EQ(vm.effective_controller_type, "ide");
  EXPECT_EQ(vm.effective_controller_model, "PIIX4");
  EXPECT_EQ(vm.effective_pf_host_port, 0);
  EXPECT_TRUE(vm.effective_port_mappings.empty());
}

TEST(VboxMachineTest, TakenJobSetsTheEffectiveControllerAndPorts) {
  VBOX_MACHINE vm;
  // What an earlier build chose does not outlive a new job.
  vm.effective_controller_type = "sata";
  vm.effective_pf_host_port = 50123;
  // One stale mapping against two in the job: the size check below shows that the list is
  // replaced, since appending would give three.
  vm.effective_port_mappings = {{50123, 80, false}};
  JOB_DESCRIPTION job;
  job.os_name = "Linux26";
  job.vm_disk_controller_type = "scsi";
  job.vm_disk_controller_model = "LsiLogic";
  job.pf_host_port = 8080;
  job.port_mappings = {{2222, 22, false}, {8000, 8000, true}};
  vm.take_job(job);
  EXPECT_EQ(vm.job.os_name, "Linux26");
  EXPECT_EQ(vm.effective_controller_type, "scsi");
  EXPECT_EQ(vm.effective_controller_model, "LsiLogic");
  EXPECT_EQ(vm.effective_pf_host_port, 8080);
  ASSERT_EQ(vm.effective_port_mappings.size(), 2u);
  EXPECT_EQ(vm.effective_port_mappings[1].host_port, 8000);
  EXPECT_TRUE(vm.effective_port_mappings[1].is_remote);
}

// A field counts only when all fields before it are equal. Several pairs have a lower field
// pointing the other way: second 6 with fraction 0 is later than second 5 with fraction 999999.
TEST(LogStampOrderTest, LaterThanComparesFieldByFieldInOrder) {
  struct Case {
    LOG_STAMP a;
    LOG_STAMP b;
    bool later;
  };
  const Case cases[] = {
      {{0, 0, 5, 123456}, {0, 0, 5, 123456}, false},  // equal is not later
      {{0, 0, 5, 123457}, {0, 0, 5, 123456}, true},  {{0, 0, 6, 0}, {0, 0, 5, 999999}, true},
      {{0, 1, 0, 0}, {0, 0, 59, 999999}, true},      {{1, 0, 0, 0}, {0, 59, 59, 999999}, true},
      {{0, 59, 59, 999999}, {1, 0, 0, 0}, false},    {{2, 0, 0, 0}, {2, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.a.hours << ":" << c.a.minutes << ":" << c.a.seconds << "." << c.a.fraction);
    EXPECT_EQ(c.a.later_than(c.b), c.later);
  }
}

class WorkingDirTest : public ::testing::Test {
 protected:
  // The tests move the working directory; the scope brings it back.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(working_dir_.enter(root_));
  }
  void TearDown() override {
    // Leaving comes first because the temporary directory is the current one until then; if it
    // fails, the ASSERT returns and the removal is not tried.
    ASSERT_TRUE(working_dir_.leave());
    EXPECT_TRUE(temp_.remove());
  }
  // Declared before root_, whose initialiser reads temp_.path: members are initialised in
  // declaration order.
  TEMP_DIR temp_{"vbox_machine_test"};
  const std::string root_ = temp_.path;
  WORKING_DIR_SCOPE working_dir_;
};

TEST_F(WorkingDirTest, ReadsPathsLongerThanAnyFixedBuffer) {
  std::string deep = root_;
  // Each level adds a slash and 60 characters, so twelve add 732 to the root's length, past the
  // 700 checked below, while each single name stays short.
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(60, 'a' + i);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  ASSERT_GT(deep.size(), 700u);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  std::string path = "stale";
  EXPECT_TRUE(working_dir_path(path));
  EXPECT_EQ(path, deep);
}

TEST_F(WorkingDirTest, RemovedDirectoryGivesFalseAndAnEmptyPath) {
  const std::string gone = root_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // The process is still inside the directory when its name goes away, so there is no path left to
  // report.
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  std::string path = "stale";
  EXPECT_FALSE(working_dir_path(path));
  EXPECT_EQ(path, "");
}

// Without a slot directory of its own the VM's slot is the environment's
// working directory, read each time: the process's by default, a test's
// when one is handed over.
TEST(SlotPathTest, ComesFromTheContextElseTheEnvironmentsWorkingDirectory) {
  // The context keeps a plain pointer to this object, so it is declared before the machine and
  // outlives it.
  FAKE_ENVIRONMENT environment;
  environment.working_dir = "/slots/slot_3";
  VM_CONTEXT context;
  context.environment = &environment;
  VBOX_MACHINE vm(context);
  EXPECT_EQ(vm.slot_path(), "/slots/slot_3");
  EXPECT_EQ(vm.slot_file("vbox_trace.txt"), "/slots/slot_3/vbox_trace.txt");
  environment.working_dir = "/slots/slot_4";
  EXPECT_EQ(vm.slot_path(), "/slots/slot_4");
  // The environment still says slot_4 here, so the result shows that a slot_dir that is set takes
  // precedence.
  vm.context.slot_dir = "/slot";
  EXPECT_EQ(vm.slot_file("VBox.log"), "/slot/VBox.log");

  VBOX_MACHINE system;
  std::string cwd;
  ASSERT_TRUE(working_dir_path(cwd));
  EXPECT_EQ(system.slot_path(), cwd);
}

}  // namespace
