#include "driver/loop_end_testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/api_state.h"
#include "api/zoren_api.h"
#include "driver/run_loop.h"

bool LoopEndTest::online() {
  if (!start_vm()) return false;
  testing::internal::CaptureStderr();
  JOB_END end = come_online(state, vm, init_data);
  testing::internal::GetCapturedStderr();
  return !end.ends && vm.is_live;
}

std::string LoopEndTest::quiet_passes(int count) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < count; ++i) {
    EXPECT_FALSE(run_loop_pass(state, vm, init_data).ends) << "pass " << i;
  }
  return testing::internal::GetCapturedStderr();
}

bool LoopEndTest::power_off() {
  std::string output;
  return sim.run_vboxmanage({"controlvm", vm.names.machine_name, "poweroff"}, output) == 0;
}

bool LoopEndTest::arrange(END_SETUP setup) {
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
      vm.job.enable_kelm_dataformat = true;
      if (!online()) return false;
      quiet_passes(4);  // the fourth counts run seconds 3 to 4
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
    case kResumeLocked:
      if (!sim.write_scenario("fault fail code=0x80bb0007 times=0 controlvm resume\n")) {
        return false;
      }
      if (!online()) return false;
      client_status.is_suspended = 1;
      quiet_passes(1);
      if (!vm.is_paused) return false;
      client_status.is_suspended = 0;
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
      quiet_passes(70);  // seen at the 10th, 60 s later is not yet more than a minute
      return true;
    case kNotOnline:
      return start_vm() &&
             sim.write_scenario("fault print times=0 showvminfo : VMState=\"restoring\"\\n\n");
  }
  return false;
}

JOB_END LoopEndTest::end_after(END_SETUP setup) {
  if (setup != kNotOnline) {
    for (int pass = 0; pass < 10; ++pass) {
      JOB_END end = run_loop_pass(state, vm, init_data);
      if (end.ends) return end;
    }
    return JOB_END();
  }
  // Each poll is a real VBoxManage run: the simulated clock is moved on
  // meanwhile, so that the 300 seconds pass in a few dozen polls.
  std::atomic<bool> waiting{true};
  std::thread mover([this, &waiting] {
    while (waiting) {
      usleep(5000);
      clock.advance(10);
    }
  });
  JOB_END end = come_online(state, vm, init_data);
  waiting = false;
  mover.join();
  return end;
}
