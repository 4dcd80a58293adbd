// The closing line of every end of the run loop: one "Job ended:" line with
// the reason, the restart delay of a temporary exit, the exit status, the
// job's run and CPU time and the checkpoints of the run. The ends exit the
// process, so each runs in a death test whose output must hold the line.
#include "api/end_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "api/api_state.h"
#include "api/zoren_api.h"
#include "driver/job_sim_testutil.h"
#include "driver/run_loop.h"

namespace {

enum END_SETUP {
  kQuit,
  kHeartbeatLost,
  kAbort,
  kDurationReached,
  kVmExited,
  kPrematureShutdown,
  kGuestOutOfMemory,
  kHostOutOfMemory,
  kCheckpointFailed,
  kPauseLocked,
  kQuitAfterCheckpoint,
  kCompletionTrigger,
  kNotOnline,
};

struct END_CASE {
  const char* name;
  END_SETUP setup;
  int exit_status;
  const char* closing_line;  // extended regular expression
};

class EndLineTest : public JobSimTest, public testing::WithParamInterface<END_CASE> {
 protected:
  void SetUp() override {
    JobSimTest::SetUp();
    zoren_watch_job_times(&state.run_seconds, &state.cpu_seconds);
  }
  void TearDown() override {
    zoren_watch_job_times(nullptr, nullptr);
    JobSimTest::TearDown();
  }
  bool online() {
    if (!start_vm()) return false;
    testing::internal::CaptureStderr();
    come_online(state, vm, init_data);
    testing::internal::GetCapturedStderr();
    return vm.is_live;
  }
  std::string quiet_passes(int count) {
    testing::internal::CaptureStderr();
    run_passes(count);
    return testing::internal::GetCapturedStderr();
  }
  void run_passes(int count) {
    for (int i = 0; i < count; ++i) run_loop_pass(state, vm, init_data);
  }
  bool power_off() {
    std::string output;
    return sim.run_vboxmanage({"controlvm", vm.names.machine_name, "poweroff"}, output) == 0;
  }

  // Brings the job to the edge of its end; the passes that follow end it.
  bool arrange(END_SETUP setup) {
    switch (setup) {
      case kQuit:
        if (!online()) return false;
        client_status.quit_requested = 1;
        return true;
      case kHeartbeatLost:
        if (!online()) return false;
        client_status.heartbeat_lost = 1;
        return true;
      case kAbort:
        if (!online()) return false;
        client_status.abort_requested = 1;
        return true;
      case kDurationReached:
        vm.job.job_duration = 3;
        if (!online()) return false;
        quiet_passes(4);
        return true;
      case kVmExited:
        return online() && power_off();
      case kPrematureShutdown:
        vm.job.job_duration = 3600;
        state.run_seconds = 100;
        return online() && power_off();
      case kGuestOutOfMemory:
        if (!online()) return false;
        append_vm_log("00:00:09.000000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY");
        return true;
      case kHostOutOfMemory:
        if (!online() || !power_off()) return false;
        append_vm_log("00:00:09.000000 VERR_NO_MEMORY");
        return true;
      case kCheckpointFailed:
        if (!sim.write_scenario("fault fail times=0 snapshot take\n")) return false;
        vm.job.minimum_checkpoint_interval = 1;
        if (!online()) return false;
        api_state.ready_to_checkpoint = true;
        quiet_passes(1);
        return true;
      case kPauseLocked:
        if (!sim.write_scenario("fault fail code=0x80bb0007 times=0 controlvm pause\n")) {
          return false;
        }
        if (!online()) return false;
        client_status.is_suspended = 1;
        return true;
      case kQuitAfterCheckpoint:
        vm.job.minimum_checkpoint_interval = 1;
        state.checkpoint_offset = 0;
        if (!online()) return false;
        api_state.ready_to_checkpoint = true;
        quiet_passes(2);
        client_status.quit_requested = 1;
        return true;
      case kCompletionTrigger:
        vm.job.completion_trigger_file = "done";
        if (mkdir("shared", 0755) != 0) return false;
        write_slot_file("shared/done", "");
        if (!online()) return false;
        quiet_passes(70);
        return true;
      case kNotOnline:
        return start_vm() &&
               sim.write_scenario("fault print times=0 showvminfo : VMState=\"restoring\"\\n\n");
    }
    return false;
  }

  void end(END_SETUP setup) {
    if (setup != kNotOnline) {
      run_passes(setup == kCompletionTrigger ? 10 : 1);
      return;
    }
    // 300 seconds of polls in a few dozen real ones.
    std::thread([this] {
      for (;;) {
        usleep(5000);
        clock.advance(10);
      }
    }).detach();
    come_online(state, vm, init_data);
  }
};

TEST_P(EndLineTest, EveryEndWritesItsClosingLine) {
  const END_CASE& c = GetParam();
  ASSERT_TRUE(arrange(c.setup));
  EXPECT_EXIT(end(c.setup), testing::ExitedWithCode(c.exit_status), c.closing_line);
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

INSTANTIATE_TEST_SUITE_P(Ends, EndLineTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<END_CASE>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
