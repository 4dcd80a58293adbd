// VMs of the same name from different slots: standalone tasks get names of
// their own, and a VM whose settings file lies outside the slot is never
// powered off, changed or removed; the task says so and tries again later,
// and finishes after three such runs in a row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "codes/error_codes.h"
#include "e2e/e2e_testutil.h"
#include "xml/strings.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class VmClashTest : public E2ETest {
 protected:
  bool logged(const std::string& line, double seconds = 60) {
    return wait_until([&] { return read_slot_file("stderr.txt").find(line) != std::string::npos; },
                      seconds);
  }
  // The job's VM name under the test client's default result name.
  static std::string job_vm_name() { return "zoren_" + md5_hex("testclient_result").substr(0, 16); }
  // Registers and starts a VM of `name` whose settings lie outside the slot.
  std::string start_foreign_vm(const std::string& name) {
    std::string base = sim.root + "/elsewhere";
    mkdir(base.c_str(), 0755);
    std::string output;
    EXPECT_EQ(sim.run_vboxmanage({"createvm", "--name", name, "--basefolder", base, "--ostype",
                                  "Linux26", "--register"},
                                 output),
              0)
        << output;
    EXPECT_EQ(sim.run_vboxmanage({"startvm", name, "--type", "headless"}, output), 0) << output;
    sim.clear_calls();
    return base + "/" + name + "/" + name + ".vbox";
  }
  // No call of this run changed or removed the VM `name`.
  void expect_untouched(const std::string& name) {
    EXPECT_EQ(sim.vm_state(name), "running");
    for (const char* verb : {"controlvm", "modifyvm", "unregistervm", "snapshot", "startvm",
                             "storagectl", "storageattach", "bandwidthctl", "sharedfolder"}) {
      EXPECT_EQ(count_calls(verb), 0) << verb;
    }
  }
};

// Two standalone tasks (init_data.xml unreadable) on one host used to share
// "zoren_standalone": the second powered the first one's VM off and ran it
// as its own.
TEST_F(VmClashTest, StandaloneTasksOfTwoSlotsRunVmsOfTheirOwn) {
  std::string broken_init = sim.root + "/broken_init_data.xml";
  std::ofstream(broken_init) << "<app_init_data><slot>0</slo";
  client_options = {"--init-file", broken_init};
  write_job(job_xml(600));
  pid_t first = start_session({}, {}, 90);
  ASSERT_TRUE(logged("Preference change detected"));
  pid_t first_vmpilot = vmpilot_pid();
  const std::string first_slot = slot_dir;
  const std::string first_transcript = transcript_path;

  slot_dir = sim.root + "/second_slot";
  transcript_path = sim.root + "/second_transcript.txt";
  ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
  write_slot_file("vm_image.vdi", std::string(4096, '\0'));
  write_job(job_xml(600));
  pid_t second = start_session({}, {}, 90);
  ASSERT_TRUE(logged("Preference change detected"));
  std::vector<std::string> vms = registered_vms();
  EXPECT_EQ(vms.size(), 2u);
  for (const std::string& vm : vms) EXPECT_EQ(sim.vm_state(vm), "running") << vm;
  EXPECT_EQ(count_calls("controlvm poweroff"), 0) << "a task powered the other's VM off";
  EXPECT_EQ(count_calls("startvm"), 2);

  kill(vmpilot_pid(), SIGTERM);
  JOB_RESULT second_result = wait_session(second);
  EXPECT_THAT(second_result.log, HasSubstr("Received signal 15"));
  slot_dir = first_slot;
  transcript_path = first_transcript;
  kill(first_vmpilot, SIGTERM);
  JOB_RESULT first_result = wait_session(first);
  EXPECT_THAT(first_result.log, HasSubstr("Received signal 15"));
  EXPECT_THAT(first_result.log, Not(HasSubstr("clashes")));
}

// Another slot's (or a user's) VM of the job's name: left running and
// registered; two runs end to be retried, the third finishes with an error
// that names the clash. The count is kept in a slot file that is never
// followed through a link.
TEST_F(VmClashTest, ThreeClashesInARowFinish) {
  const std::string name = job_vm_name();
  const std::string foreign = start_foreign_vm(name);
  write_job(job_xml(600));
  std::string outside = sim.root + "/outside_count.txt";
  std::ofstream(outside) << "2\n";
  ASSERT_EQ(symlink(outside.c_str(), (slot_dir + "/vbox_vm_clash.txt").c_str()), 0);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    clear_markers();
    sim.clear_calls();
    unlink((slot_dir + "/stderr.txt").c_str());
    JOB_RESULT result = run_job();
    EXPECT_FALSE(result.killed_on_timeout) << result.log;
    EXPECT_THAT(result.log, HasSubstr("clashes with a VM whose settings file '" + foreign +
                                      "' is outside this slot"));
    EXPECT_THAT(result.log, HasSubstr(" Job ended: VM of another slot in the way (" + foreign));
    expect_untouched(name);
    EXPECT_EQ(count_calls("createvm"), 0);
    if (run < 3) {
      EXPECT_EQ(result.exit_status, 0) << result.log;
      EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
                "86400\nVM name in use by a VM outside this slot.\n");
      EXPECT_EQ(read_slot_file("vbox_vm_clash.txt"), std::to_string(run) + "\n");
    } else {
      EXPECT_EQ(result.exit_status, (256 + kErrVmNotOurs) & 0xff) << result.log;
      EXPECT_THAT(result.log, HasSubstr("for the 3. run in a row"));
      EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "<missing>");
      EXPECT_FALSE(slot_file_exists("vbox_vm_clash.txt"));
    }
  }
  std::ifstream kept(outside);
  std::string outside_text((std::istreambuf_iterator<char>(kept)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(outside_text, "2\n") << "the count was written through a link";
}

// The clashes are counted in a row: a run that finds the way clear forgets
// them, and runs the job.
TEST_F(VmClashTest, ARunWithTheWayClearForgetsTheClashes) {
  const std::string name = job_vm_name();
  start_foreign_vm(name);
  write_job(job_xml(3));
  JOB_RESULT clashed = run_job();
  EXPECT_EQ(read_slot_file("vbox_vm_clash.txt"), "1\n") << clashed.log;
  std::string output;
  sim.run_vboxmanage({"controlvm", name, "poweroff"}, output);
  sim.run_vboxmanage({"unregistervm", name, "--delete"}, output);
  clear_markers();
  JOB_RESULT result = run_job();
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "");
  EXPECT_FALSE(slot_file_exists("vbox_vm_clash.txt"));
  EXPECT_TRUE(registered_vms().empty());
}

}  // namespace
