// Whole jobs whose course follows what VirtualBox answers rather than what
// the slot's files say: a restart goes back to a snapshot only when
// VirtualBox lists one, and the VM gets no more CPUs than the host has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostAnswersTest : public E2ETest {
 protected:
  void expect_finished_ok(const JOB_RESULT& result) {
    EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
    EXPECT_THAT(result.transcript, HasSubstr("zoren_finish_called present"));
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
    EXPECT_TRUE(registered_vms().empty());
  }
  // The first non-zero fraction done the client was told.
  static double first_fraction(const std::string& transcript) {
    size_t at = 0;
    double fraction = 0;
    while (fraction == 0 && (at = transcript.find("<fraction_done>", at)) != std::string::npos) {
      at += 15;
      fraction = atof(transcript.c_str() + at);
    }
    return fraction;
  }
};

// How the volunteer took the checkpoint away.
enum LOSS { kSnapshotDeleted, kVmRemoved };

class LostCheckpointTest : public HostAnswersTest, public ::testing::WithParamInterface<LOSS> {};

// The progress file says 4 of 5 s ran with 42.5 s of CPU time, but the
// snapshot that goes with it is gone: the fresh guest gets the whole
// duration, and the CPU time already reported stays.
TEST_P(LostCheckpointTest, RestartStartsTheJobOverFromTheImage) {
  ASSERT_TRUE(prepare_checkpointed_vm(1710));
  std::string vm = job_vm();
  std::string output;
  if (GetParam() == kSnapshotDeleted) {
    ASSERT_EQ(sim.run_vboxmanage({"snapshot", vm, "delete", "zoren_1610"}, output), 0) << output;
    ASSERT_EQ(sim.snapshot_count(vm), 0);
  } else {
    // Removed from VirtualBox with its folder; the disk image stays.
    ASSERT_EQ(sim.run_vboxmanage({"snapshot", vm, "delete", "zoren_1610"}, output), 0) << output;
    ASSERT_EQ(sim.run_vboxmanage({"unregistervm", vm}, output), 0) << output;
    std::filesystem::remove_all(slot_dir + "/" + vm);
    ASSERT_TRUE(registered_vms().empty());
  }
  sim.clear_calls();
  write_job(job_xml(5));
  write_slot_file("vbox_checkpoint.txt", "4.000000 42.500000 0 0\n");

  JOB_RESULT result = run_job();
  expect_finished_ok(result);
  EXPECT_THAT(result.log, HasSubstr(" NOTE: The VM has no snapshot to resume from: the checkpoint "
                                    "was lost, and the job starts over.\n"));
  EXPECT_EQ(count_calls("snapshot restorecurrent"), 0) << result.log;
  EXPECT_EQ(count_calls("createvm"), GetParam() == kVmRemoved ? 1 : 0);
  EXPECT_GT(first_fraction(result.transcript), 0) << result.transcript;
  EXPECT_LE(first_fraction(result.transcript), 0.4) << result.transcript;
  EXPECT_THAT(result.transcript, HasSubstr("<checkpoint_cpu_time>0.000000e+00"));
  EXPECT_THAT(result.transcript, Not(HasSubstr("<current_cpu_time>0.000000e+00")));
  EXPECT_THAT(result.transcript, HasSubstr("<current_cpu_time>4.250000e+01"));
  EXPECT_THAT(result.log, HasSubstr(" Job ended: job complete "));
}

INSTANTIATE_TEST_SUITE_P(Losses, LostCheckpointTest,
                         ::testing::Values(kSnapshotDeleted, kVmRemoved),
                         [](const ::testing::TestParamInfo<LOSS>& info) {
                           return info.param == kSnapshotDeleted ? "SnapshotDeleted" : "VmRemoved";
                         });

// A snapshot taken before any CPU time was counted is still the job's
// checkpoint: the restart goes back to it and goes on from 4 of 5 s.
TEST_F(HostAnswersTest, SnapshotIsRevertedToEvenWithoutCpuTime) {
  ASSERT_TRUE(prepare_checkpointed_vm(1710));
  write_job(job_xml(5));
  write_slot_file("vbox_checkpoint.txt", "4.000000 0.000000 0 0\n");
  JOB_RESULT result = run_job();
  expect_finished_ok(result);
  EXPECT_EQ(count_calls("snapshot restorecurrent"), 1) << result.log;
  EXPECT_EQ(count_calls("createvm"), 0);
  EXPECT_THAT(result.log, Not(HasSubstr("the checkpoint was lost")));
  EXPECT_GE(first_fraction(result.transcript), 0.8 - 1e-6) << result.transcript;
}

// The client may ask for more CPUs than the host has (ncpus 2147483647 has
// been seen) and --nthreads for more than VirtualBox allows: the VM gets
// what the host and VirtualBox allow, and the log says so.
TEST_F(HostAnswersTest, CpuCountIsLimitedToTheHostAndToVirtualBox) {
  struct CASE {
    const char* scenario;
    const char* ncpus;
    std::vector<std::string> args;
    const char* cpus;
    const char* note;
  } cases[] = {
      {"processor_count 3\n",
       "ncpus=2147483647",
       {},
       "3",
       " NOTE: 2147483647 virtual CPUs were asked for; the host has 3 processors and VirtualBox "
       "allows 64: the VM gets 3.\n"},
      {"processor_count 128\n",
       "ncpus=2",
       {"--nthreads", "100"},
       "64",
       " NOTE: 100 virtual CPUs were asked for; the host has 128 processors and VirtualBox "
       "allows 64: the VM gets 64.\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.ncpus);
    // A fresh task in the same slot.
    for (const char* file : {"stderr.txt", "vbox_job_end.txt", "vbox_checkpoint.txt"}) {
      unlink((slot_dir + "/" + file).c_str());
    }
    clear_markers();
    sim.clear_calls();
    sim.make_slot_file("vm_image.vdi");
    client_options = {"--init", c.ncpus};
    write_scenario(c.scenario);
    write_job(job_xml(3));
    JOB_RESULT result = run_job({}, c.args);
    expect_finished_ok(result);
    EXPECT_EQ(count_calls(std::string("modifyvm --cpus ") + c.cpus), 1) << result.log;
    EXPECT_THAT(result.log, HasSubstr(c.note));
  }
}

}  // namespace
