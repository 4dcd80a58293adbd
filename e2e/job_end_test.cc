// Whole jobs and every way the run loop ends them, as the client sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class JobEndTest : public E2ETest {
 protected:
  // Every end: the lock is released and vmpilot exited by itself.
  void expect_clean_end(const JOB_RESULT& result) {
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released")) << result.transcript;
    EXPECT_FALSE(result.killed_on_timeout) << result.log;
  }
  void expect_finish(const JOB_RESULT& result, int status) {
    expect_clean_end(result);
    EXPECT_EQ(result.exit_status, status & 0xff) << result.transcript << result.log;
    // Only a successful finish leaves the marker.
    EXPECT_THAT(result.transcript, HasSubstr(status == 0 ? "zoren_finish_called present"
                                                         : "zoren_finish_called absent"));
    EXPECT_THAT(result.transcript, HasSubstr("zoren_temporary_exit absent"));
    EXPECT_THAT(result.log, HasSubstr("called zoren_finish(" + std::to_string(status) + ")"));
  }
  // A temporary exit of 86400 s with `reason` ("" for none).
  void expect_temporary_exit(const JOB_RESULT& result, const std::string& reason) {
    expect_clean_end(result);
    EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
    EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>");
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
              reason.empty() ? "86400\n" : "86400\n" + reason + "\n")
        << result.log;
  }
  // A finish tears the VM down and leaves nothing registered.
  void expect_torn_down() {
    EXPECT_TRUE(registered_vms().empty());
    EXPECT_TRUE(sim.registered_media().empty());
  }
  // A temporary exit powers the VM off and keeps it for the next run.
  void expect_kept_powered_off() {
    std::string vm = job_vm();
    ASSERT_NE(vm, "");
    EXPECT_EQ(sim.vm_state(vm), "poweroff");
  }
};

TEST_F(JobEndTest, JobRunsToItsDurationAndFinishesWithTheVmTornDown) {
  write_job(job_xml(3));
  JOB_RESULT result = run_job();
  expect_finish(result, 0);
  expect_torn_down();
  EXPECT_EQ(count_calls("startvm"), 1);
  EXPECT_EQ(count_calls("unregistervm"), 1);
  // Progress reached the client, ending at 1.
  EXPECT_THAT(result.transcript, HasSubstr("<fraction_done>1.000000e+00</fraction_done>"));
  EXPECT_THAT(result.transcript, HasSubstr("<other_pid>"));
  EXPECT_FALSE(slot_file_exists("output"));
}

TEST_F(JobEndTest, KelmDataFormatWritesTheOutputFile) {
  write_job(job_xml(2, "  <enable_kelm_dataformat/>\n"));
  JOB_RESULT result = run_job();
  expect_finish(result, 0);
  EXPECT_EQ(read_slot_file("output"), "Work Unit completed!\n");
  expect_torn_down();
}

TEST_F(JobEndTest, QuitPowersOffAndKeepsTheVmRegistered) {
  write_job(job_xml(600));
  JOB_RESULT result = run_job({"3 quit"});
  expect_temporary_exit(result, "");
  expect_kept_powered_off();
  EXPECT_EQ(count_calls("unregistervm"), 0);
  EXPECT_EQ(count_lines_with(result.log, " Client asked to quit."), 1) << result.log;
  EXPECT_EQ(count_lines_with(result.log, " Job ended: quit by the client; restart in 86400 s;"), 1);
}

TEST_F(JobEndTest, AbortTearsDownAndFinishes194) {
  write_job(job_xml(600));
  JOB_RESULT result = run_job({"3 abort"});
  expect_finish(result, 194);
  expect_torn_down();
  EXPECT_EQ(count_lines_with(result.log, " Client asked to abort the task."), 1) << result.log;
  EXPECT_EQ(count_lines_with(result.log, " Job ended: aborted by the client; exit status 194;"), 1);
}

// A quit or abort that arrives while a checkpoint's snapshot is taken (the
// client's checkpoint is then still open) is acted on as soon as the
// snapshot is done, as in any other pass: the VM must not be left running.
class EndDuringCheckpointTest : public JobEndTest {
 protected:
  JOB_RESULT run_with_event_during_snapshot(const std::string& event) {
    client_options = {"--init", "checkpoint_period=1"};
    EXPECT_TRUE(prepare_snapshotted_vm(job_xml(1200, "", 1), 600));
    // The first snapshot takes 15 s, from the first running pass on; the
    // event comes well inside it, even for slow (sanitizer) start-ups.
    write_scenario("fault hang seconds=15 times=1 snapshot take\n");
    JOB_RESULT result = run_job({"9 " + event}, {}, 200);
    EXPECT_EQ(count_calls("snapshot take"), 1) << "the event came outside the snapshot";
    return result;
  }
};

TEST_F(EndDuringCheckpointTest, QuitPowersOffTheVm) {
  JOB_RESULT result = run_with_event_during_snapshot("quit");
  expect_temporary_exit(result, "");
  expect_kept_powered_off();
  // The checkpoint was recorded before the exit.
  EXPECT_EQ(read_slot_file("vbox_checkpoint.txt").rfind("60", 0), 0u);
}

TEST_F(EndDuringCheckpointTest, AbortTearsDownAndFinishes194) {
  JOB_RESULT result = run_with_event_during_snapshot("abort");
  expect_finish(result, 194);
  expect_torn_down();
}

TEST_F(JobEndTest, LostHeartbeatEndsLikeAQuit) {
  write_job(job_xml(600));
  JOB_RESULT result = run_job({"2 heartbeat stop"});
  expect_temporary_exit(result, "");
  expect_kept_powered_off();
  EXPECT_EQ(count_lines_with(result.log, " Job ended: client lost; restart in 86400 s;"), 1);
}

TEST_F(JobEndTest, EndedClientProcessEndsLikeAQuit) {
  client_options = {"--client-pid", "self"};
  write_job(job_xml(600));
  JOB_RESULT result = run_job({"3 die"});
  expect_temporary_exit(result, "");
  expect_kept_powered_off();
}

TEST_F(JobEndTest, VmPoweringOffEarlyIsAPrematureShutdown) {
  write_job(job_xml(600));
  write_scenario("poweroff_after 3\n");
  JOB_RESULT result = run_job();
  EXPECT_THAT(result.log, HasSubstr(" VM Premature Shutdown Detected.\n"));
  expect_finish(result, 194);
  expect_torn_down();
}

TEST_F(JobEndTest, VmPoweringOffWithoutDurationIsANormalExit) {
  write_job(job_xml(0));
  write_scenario("poweroff_after 3\n");
  JOB_RESULT result = run_job();
  EXPECT_THAT(result.log, HasSubstr(" Virtual machine exited.\n"));
  EXPECT_THAT(result.log, Not(HasSubstr("Premature")));
  expect_finish(result, 0);
  expect_torn_down();
}

TEST_F(JobEndTest, CrashedVmIsAPrematureShutdown) {
  write_job(job_xml(600));
  write_scenario("crash_after 3\n");
  JOB_RESULT result = run_job();
  EXPECT_THAT(result.log, HasSubstr(" VM Premature Shutdown Detected.\n"));
  EXPECT_THAT(result.log,
              HasSubstr("VM state change detected. (old = 'running', new = 'aborted')"));
  expect_finish(result, 194);
  expect_torn_down();
}

TEST_F(JobEndTest, GuestOutOfMemoryFinishes205) {
  write_job(job_xml(600));
  write_scenario("vm_log 3 EXIT_OUT_OF_MEMORY\n");
  JOB_RESULT result = run_job();
  EXPECT_THAT(result.log,
              HasSubstr(" ERROR: VM reports there is not enough memory to finish the task.\n"));
  expect_finish(result, 205);
}

TEST_F(JobEndTest, HostOutOfMemoryWhileRunningIsRetriedLater) {
  write_job(job_xml(600));
  write_scenario("vm_log 2 VERR_NO_MEMORY\ncrash_after 3\n");
  JOB_RESULT result = run_job();
  EXPECT_THAT(result.log,
              HasSubstr(" NOTE: VirtualBox has failed to allocate enough memory to continue.\n"));
  expect_temporary_exit(result, "VM Hypervisor was unable to allocate enough memory.");
  EXPECT_NE(job_vm(), "");
}

}  // namespace
