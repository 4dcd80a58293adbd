// The closing line of every end of the run loop: one "Job ended:" line with
// the reason, the restart delay of a temporary exit, the exit status, the
// job's run and CPU time and the checkpoints of the run. Carrying the end
// out exits the process, so each runs in a death test whose output must
// hold the line.
#include "api/end_line.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/end_job.h"
#include "driver/loop_end_testutil.h"

namespace {

// The closing line is searched for within the child's stderr and need not match all of it, so a
// case may stop early, as HeartbeatLost does after the exit status. Literal parentheses need a
// backslash.
struct END_CASE {
  const char* name;
  END_SETUP setup;
  int exit_status;
  const char* closing_line;  // extended regular expression
};

class EndLineTest : public LoopEndTest, public testing::WithParamInterface<END_CASE> {
 protected:
  void SetUp() override {
    LoopEndTest::SetUp();
    zoren_watch_job_times(&state.run_seconds, &state.cpu_seconds);
  }
  void TearDown() override {
    zoren_watch_job_times(nullptr, nullptr);
    LoopEndTest::TearDown();
  }
};

TEST_P(EndLineTest, EveryEndWritesItsClosingLine) {
  const END_CASE& c = GetParam();
  ASSERT_TRUE(arrange(c.setup));
  EXPECT_EXIT(carry_out(end_after(c.setup), &vm, &state), testing::ExitedWithCode(c.exit_status),
              c.closing_line);
}

// Times: the run time is the job's (passes count whole seconds on the
// simulated clock), the CPU time the job's sample, 0 here.
const END_CASE kEndCases[] = {
    {"Quit", kQuit, 0,
     "Job ended: quit by the client; restart in 86400 s; exit status 0; run time [0-9.]+ s; "
     "CPU time 0.0 s; 0 checkpoints\n"},
    {"HeartbeatLost", kHeartbeatLost, 0,
     "Job ended: client lost; restart in 86400 s; exit status 0; "},
    {"Abort", kAbort, 194, "Job ended: aborted by the client; exit status 194; "},
    {"DurationReached", kDurationReached, 0,
     "Job ended: job complete \\(the job duration of 3 s was reached\\); exit status 0; "
     "run time 4.0 s; CPU time 0.0 s; 0 checkpoints\n"},
    {"VmExited", kVmExited, 0,
     "Job ended: virtual machine exited \\(the guest powered off; the job has no duration "
     "left\\); exit status 0; "},
    {"PrematureShutdown", kPrematureShutdown, 194,
     "Job ended: premature shutdown \\(the guest powered off at 100 s of 3600 s\\); exit "
     "status 194; run time 100 s; "},
    {"GuestOutOfMemory", kGuestOutOfMemory, 205,
     "Job ended: guest out of memory; exit status 205; "},
    {"HostOutOfMemory", kHostOutOfMemory, 0,
     "Job ended: host out of memory \\(while the VM was running\\); restart in 86400 s; "
     "exit status 0; "},
    {"CheckpointFailed", kCheckpointFailed, 0,
     "Job ended: checkpoint failed \\(snapshot result -2147467259 = 0x80004005 "
     "NS_ERROR_FAILURE\\); restart in 86400 s; exit status 0; "},
    {"PauseLocked", kPauseLocked, 0,
     "Job ended: VM unmanageable \\(pausing the VM met a session lock\\); restart in 86400 s; "
     "exit status 0; "},
    {"ResumeLocked", kResumeLocked, 0,
     "Job ended: VM unmanageable \\(resuming the VM met a session lock\\); restart in 86400 s; "
     "exit status 0; "},
    {"QuitAfterCheckpoint", kQuitAfterCheckpoint, 0,
     "Job ended: quit by the client; restart in 86400 s; exit status 0; run time 2.0 s; "
     "CPU time 0.0 s; 1 checkpoint\n"},
    {"CompletionTrigger", kCompletionTrigger, 0,
     "Job ended: job complete \\(the guest wrote the completion trigger file\\); exit status "
     "0; "},
    {"NotOnline", kNotOnline, 0,
     "Job ended: VM not online in time \\(not running 300 s after its start\\); restart in "
     "86400 s; exit status 0; "},
};

// These names become part of the gtest test names, so each must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ends, EndLineTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<END_CASE>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
