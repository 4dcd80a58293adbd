// Faults of VirtualBox, of the VM process and of the client during whole
// jobs. Every row checks its outcome and what must hold after any end: the
// slot lock released, vbox_checkpoint.txt readable and not older than the
// last snapshot, nothing registered after a finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;

class FaultMatrixTest : public E2ETest {
 protected:
  // Run time of the last "snapshot take" call (the snapshot is named after
  // it); -1 when none was taken.
  double last_snapshot_seconds() const {
    double seconds = -1;
    for (const auto& call : sim.calls()) {
      if (call.size() > 5 && call[2] == "snapshot" && call[4] == "take") {
        seconds = atof(call[5].c_str() + call[5].find('_') + 1);
      }
    }
    return seconds;
  }
  void expect_invariants(const JOB_RESULT& result) {
    EXPECT_FALSE(result.killed_on_timeout) << result.log;
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
    if (result.exit_status != 0 || read_slot_file("zoren_finish_called") != "<missing>") {
      EXPECT_TRUE(registered_vms().empty()) << "a finish leaves nothing registered";
    }
    EXPECT_LE(registered_vms().size(), 1u);
    std::string checkpoint = read_slot_file("vbox_checkpoint.txt");
    if (checkpoint != "<missing>") {
      double run = 0, cpu = 0;
      int port = 0, desktop = 0;
      ASSERT_EQ(sscanf(checkpoint.c_str(), "%lf %lf %d %d", &run, &cpu, &port, &desktop), 4)
          << checkpoint;
      EXPECT_GE(run + 1, last_snapshot_seconds()) << checkpoint;
    }
  }
  void expect_finished_ok(const JOB_RESULT& result) {
    EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
    EXPECT_THAT(result.transcript, HasSubstr("zoren_finish_called present"));
    expect_invariants(result);
    EXPECT_TRUE(registered_vms().empty());
  }
  // A job that checkpoints every second from its first pass on.
  bool checkpointing_job(double duration) {
    client_options = {"--init", "checkpoint_period=1"};
    return prepare_snapshotted_vm(job_xml(duration, "", 1), 600);
  }
};

// A query or quick change that hangs is ended at its 45-second limit; the
// poll is simply repeated, a build step retried, a pause tried again.
TEST_F(FaultMatrixTest, HangingStatePollIsCutOffAndTheJobGoesOn) {
  write_job(job_xml(5));
  write_scenario("fault hang at=6 times=1 showvminfo\n");
  JOB_RESULT result = run_job({}, {}, 200);
  expect_finished_ok(result);
}

TEST_F(FaultMatrixTest, HangingBuildChangeIsCutOffAndRetried) {
  write_job(job_xml(3));
  write_scenario("fault hang times=1 modifyvm --memory\n");
  JOB_RESULT result = run_job({}, {}, 200);
  expect_finished_ok(result);
  EXPECT_EQ(count_calls("modifyvm --memory"), 2);
}

TEST_F(FaultMatrixTest, HangingPauseIsCutOffAndTriedAgain) {
  write_job(job_xml(6));
  write_scenario("fault hang times=1 controlvm pause\n");
  JOB_RESULT result = run_job({"6 suspend", "8 resume"}, {}, 200);
  expect_finished_ok(result);
  EXPECT_GE(count_calls("controlvm pause"), 2);
}

TEST_F(FaultMatrixTest, HangingPowerOffAtTheEndIsCutOffAndTheVmTerminated) {
  write_job(job_xml(3));
  write_scenario("fault hang times=1 controlvm poweroff\n");
  JOB_RESULT result = run_job({}, {}, 200);
  EXPECT_THAT(result.log, HasSubstr("Error in poweroff VM for VM: -182"));
  EXPECT_THAT(result.log, HasSubstr(" VM did not power off when requested.\n"));
  expect_finished_ok(result);
}

// Snapshots have no time limit: a slow one only delays the checkpoint.
TEST_F(FaultMatrixTest, SlowSnapshotStillCompletesTheCheckpoint) {
  ASSERT_TRUE(checkpointing_job(606));
  write_scenario("fault hang seconds=4 times=1 snapshot take\n");
  JOB_RESULT result = run_job({}, {}, 200);
  expect_finished_ok(result);
  EXPECT_GE(count_calls("snapshot take"), 2);
  EXPECT_GE(last_snapshot_seconds(), 601);
}

TEST_F(FaultMatrixTest, MissingVBoxManageIsRetriedLater) {
  write_job(job_xml(600));
  session_env = {{"PATH", "/usr/bin:/bin"}};
  JOB_RESULT result = run_job();
  EXPECT_EQ(count_lines_with(result.log, "vbm_popen popen failed! errno = 2"), 6) << result.log;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
  expect_invariants(result);
}

// Codes that the runner retries, printed k times and then not.
struct RETRY_ROW {
  const char* name;
  const char* fault;
  const char* call;  // words of the faulty call
  int attempts;      // k + 1
};

void PrintTo(const RETRY_ROW& row, std::ostream* out) { *out << row.name; }

class RetriedCodeTest : public FaultMatrixTest, public ::testing::WithParamInterface<RETRY_ROW> {};

TEST_P(RetriedCodeTest, SucceedsAfterTheRetries) {
  const RETRY_ROW& row = GetParam();
  // Suspended well after start-up, also in slow (sanitizer) builds.
  write_job(job_xml(6));
  write_scenario(std::string(row.fault) + "\n");
  JOB_RESULT result = run_job({"6 suspend", "7 resume"}, {}, 200);
  expect_finished_ok(result);
  EXPECT_EQ(count_calls(row.call), row.attempts) << result.log;
  EXPECT_EQ(result.log.find("Error in"), std::string::npos) << result.log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetriedCodeTest,
    ::testing::Values(
        RETRY_ROW{"SessionLockOnPause", "fault fail code=0x80bb0007 times=3 controlvm pause",
                  "controlvm pause", 4},
        RETRY_ROW{"ServiceOnStart", "fault fail code=0x80080005 times=2 startvm", "startvm", 3},
        RETRY_ROW{"OtherCodeOnBuild", "fault fail times=5 modifyvm --memory", "modifyvm --memory",
                  6}),
    [](const ::testing::TestParamInfo<RETRY_ROW>& info) { return std::string(info.param.name); });

TEST_F(FaultMatrixTest, VmProcessKilledFromOutsideIsAPrematureShutdown) {
  write_job(job_xml(600));
  pid_t session = start_session();
  ASSERT_TRUE(wait_until(
      [&] { return read_slot_file("stderr.txt").find("Preference change") != std::string::npos; },
      30));
  int vm_pid = sim.vm_pid(job_vm());
  ASSERT_GT(vm_pid, 0);
  kill(vm_pid, SIGKILL);
  JOB_RESULT result = wait_session(session);
  EXPECT_THAT(result.log, HasSubstr(" VM Premature Shutdown Detected.\n"));
  EXPECT_EQ(result.exit_status, 194) << result.log;
  expect_invariants(result);
  EXPECT_TRUE(registered_vms().empty());
}

// Without its client vmpilot notices the missing heartbeats, powers the VM
// off and leaves for a later restart.
TEST_F(FaultMatrixTest, KilledClientLeavesTheTaskForLater) {
  write_job(job_xml(600));
  pid_t session = start_session();
  ASSERT_TRUE(wait_until(
      [&] { return read_slot_file("stderr.txt").find("Preference change") != std::string::npos; },
      30));
  pid_t app = vmpilot_pid();
  ASSERT_GT(app, 0);
  kill(session, SIGKILL);
  wait_session(session);
  EXPECT_TRUE(wait_until([&] { return kill(app, 0) != 0; }, 90)) << "vmpilot stays";
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\n");
  EXPECT_FALSE(slot_file_exists("zoren_lockfile"));
  ASSERT_EQ(registered_vms().size(), 1u);
  EXPECT_EQ(sim.vm_state(job_vm()), "poweroff");
}

}  // namespace
