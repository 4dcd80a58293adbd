/*
 * Checks the loop's ends field by field, with no VM or clock, since each is computed from its
 * arguments alone. A table drives vm_stopped_end() through its three outcomes and their borders;
 * the remaining functions are called directly and checked for the fields that set them apart.
 */
#include "driver/loop_ends.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A stopped VM: the facts and the end each gives.
TEST(VmStoppedEndTest, EachStopGivesItsEnd) {
  struct CASE {
    const char* name;
    VM_STOP stop;
    int reason;
    int kind;
    int status;
    int tear_down;
    int logs;
    const char* detail;
  };
  auto stopped = [](bool memory, bool crashed, double duration, double run, int exit_status) {
    VM_STOP stop;
    stop.host_memory_exhausted = memory;
    stop.crashed = crashed;
    stop.job_duration = duration;
    stop.run_seconds = run;
    stop.exit_status = exit_status;
    return stop;
  };
  // Each row isolates one rule. The first sets the crash flag as well, to show that host memory
  // takes precedence. The second runs 100 s of 60 s, so only the crash can make it premature. The
  // fourth stops exactly at its duration, which the strict comparison counts as a normal exit, and
  // the last has a duration of 0.
  const CASE cases[] = {
      {"host memory, even when crashed", stopped(true, true, 3600, 100, 1), kJobEndHostOutOfMemory,
       kJobEndKindTemporary, 0, kTearDownPowerOff, kEndLogsNone, "while the VM was running"},
      {"crash past the duration", stopped(false, true, 60, 100, 0), kJobEndPrematureShutdown,
       kJobEndKindFinish, kExitAborted, kTearDownRemove, kEndLogsAll,
       "the VM crashed at 100 s of 60 s"},
      {"guest off before the duration, with an exit status", stopped(false, false, 3600, 100, 3),
       kJobEndPrematureShutdown, kJobEndKindFinish, 3, kTearDownRemove, kEndLogsAll,
       "the guest powered off at 100 s of 3600 s"},
      {"guest off at the duration", stopped(false, false, 100, 100, 0), kJobEndVmExited,
       kJobEndKindFinish, 0, kTearDownRemove, kEndLogsExitCode,
       "the guest powered off; the job has no duration left"},
      {"guest off without a duration", stopped(false, false, 0, 100, 0), kJobEndVmExited,
       kJobEndKindFinish, 0, kTearDownRemove, kEndLogsExitCode,
       "the guest powered off; the job has no duration left"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    JOB_END end = vm_stopped_end(c.stop);
    EXPECT_TRUE(end.ends);
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_EQ(end.kind, c.kind);
    // A temporary end has no exit status to compare, so the 0 in the host memory row is only a
    // filler.
    if (c.kind == kJobEndKindFinish) {
      EXPECT_EQ(end.status, c.status);
    }
    EXPECT_EQ(end.tear_down, c.tear_down);
    EXPECT_EQ(end.logs, c.logs);
    EXPECT_EQ(end.detail, c.detail);
  }
}

// The other ends of the loop.
TEST(LoopEndsTest, EachGivesItsEnd) {
  JOB_END oom = guest_out_of_memory_end();
  EXPECT_EQ(oom.status, kExitGuestOutOfMemory);
  EXPECT_TRUE(oom.logs_before_tear_down) << "the logs as the guest left them";
  EXPECT_EQ(oom.tear_down, kTearDownPowerOff);

  // Both calls share all but the wording, so the restart reason and the priority are checked on
  // one of them.
  JOB_END pause = session_lock_end(true);
  JOB_END resume = session_lock_end(false);
  EXPECT_EQ(pause.detail, "pausing the VM met a session lock");
  EXPECT_EQ(resume.detail, "resuming the VM met a session lock");
  EXPECT_EQ(resume.restart_reason, "VM job unmanageable, restarting later.");
  EXPECT_FALSE(resume.restore_priority);

  JOB_END done = job_duration_end(3600, true);
  EXPECT_EQ(done.detail, "the job duration of 3600 s was reached");
  EXPECT_TRUE(done.write_output);
  EXPECT_FALSE(job_duration_end(3600, false).write_output);

  JOB_END late = not_online_end();
  EXPECT_EQ(late.kind, kJobEndKindTemporary);
  EXPECT_TRUE(late.restore_priority);
  // Two entries: the note itself and the sentence about rescheduling that the host memory end also
  // uses.
  EXPECT_EQ(late.message.size(), 2u);
}

}  // namespace
