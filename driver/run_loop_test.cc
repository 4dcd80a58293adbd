// The run loop in this process on a simulated clock, its VirtualBox
// commands going to the simulated VirtualBox. A pass that ends the task
// returns the end; carrying it out is driver/end_job's (end_job_test.cc).
#include "driver/run_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/api_state.h"
#include "api/zoren_api.h"
#include "driver/loop_end_testutil.h"
#include "driver/slot_dir_testutil.h"

namespace {

int count_logged(const std::string& log, const std::string& line) {
  int count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

class RunLoopTest : public LoopEndTest {
 protected:
  // Starts the VM and brings it online; false when that failed.
  bool online() {
    if (!start_vm()) return false;
    testing::internal::CaptureStderr();
    JOB_END end = come_online(state, vm, init_data);
    online_log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(end.ends);
    return vm.is_live;
  }
  // Runs `count` passes, none of which may end the job; returns what they printed.
  std::string passes(int count) { return quiet_passes(count); }
  bool registered() const {
    std::vector<std::string> vms = sim.registered_vms();
    return std::find(vms.begin(), vms.end(), vm.names.machine_name) != vms.end();
  }
  std::string sim_state() const { return sim.vm_state(vm.names.machine_name); }

  std::string online_log;
};

TEST_F(RunLoopTest, ComingOnlineReportsPublishesAndSaves) {
  vm.job.enable_remotedesktop = true;
  vm.desktop_port = 5901;
  state.run_seconds = 12;
  ASSERT_TRUE(online());
  EXPECT_NE(find_logged_line(online_log, "Reporting VM Process ID to ZOREN."), "") << online_log;
  EXPECT_EQ(read_slot_file("vbox_checkpoint.txt").substr(0, 20), "12.000000 0.000000 0");
  EXPECT_NE(read_slot_file("vbox_remote_desktop.xml"), "<missing>");
  EXPECT_TRUE(state.preferences_due);
  EXPECT_EQ(sim_state(), "running");
}

TEST_F(RunLoopTest, FirstPassAppliesThePreferences) {
  ASSERT_TRUE(online());
  std::string log = passes(1);
  EXPECT_NE(find_logged_line(log, "Preference change detected"), "") << log;
  EXPECT_NE(find_logged_line(log, "Checkpoint Interval is now 300 seconds."), "") << log;
  EXPECT_EQ(count_calls("controlvm cpuexecutioncap 100"), 1);
  EXPECT_FALSE(state.preferences_due);
  EXPECT_EQ(find_logged_line(passes(1), "Preference change detected"), "");
}

// The client's re-reads are counted by the API's timer thread alone: each
// one the driver has not yet acted on gives one re-read, also when it came
// while the task was suspended, and none is taken twice.
TEST_F(RunLoopTest, EveryPreferenceRereadOfTheClientIsActedOnOnce) {
  ASSERT_TRUE(online());
  passes(1);  // the driver's own
  client_status.app_info_changes = 1;
  std::string log = passes(2);
  EXPECT_EQ(count_logged(log, "Client asked to re-read the preferences."), 1) << log;
  client_status.is_suspended = 1;
  client_status.app_info_changes = 2;
  log = passes(2);
  EXPECT_EQ(find_logged_line(log, "Preference change detected"), "") << log;
  client_status.is_suspended = 0;
  log = passes(2);
  EXPECT_EQ(count_logged(log, "Client asked to re-read the preferences."), 1) << log;
  EXPECT_EQ(client_status.app_info_changes, 2u) << "the driver does not write the count";
}

TEST_F(RunLoopTest, CheckpointsAtIntervalPlusOffsetThenEachInterval) {
  vm.job.minimum_checkpoint_interval = 5;
  state.checkpoint_offset = 3;
  ASSERT_TRUE(online());
  std::vector<double> taken_at;
  for (int pass = 0; pass < 19; ++pass) {
    // The client would allow a checkpoint at any time.
    api_state.ready_to_checkpoint = true;
    double run_seconds = state.run_seconds;
    int before = count_calls("snapshot take");
    passes(1);
    if (count_calls("snapshot take") > before) taken_at.push_back(run_seconds);
    EXPECT_EQ(api_state.critical_depth, 0) << pass;
  }
  EXPECT_EQ(taken_at, (std::vector<double>{8, 13, 18}));
  EXPECT_EQ(state.checkpoint_offset, 0);
  EXPECT_EQ(state.checkpoint_mark, 18);
  EXPECT_EQ(read_slot_file("vbox_checkpoint.txt").substr(0, 10), "18.000000 ");
  EXPECT_EQ(sim.snapshot_count(vm.names.machine_name), 1);
  EXPECT_EQ(sim_state(), "running");
}

TEST_F(RunLoopTest, NoCheckpointUntilTheClientAllowsIt) {
  vm.job.minimum_checkpoint_interval = 2;
  ASSERT_TRUE(online());
  passes(5);
  EXPECT_EQ(count_calls("snapshot take"), 0);
  api_state.ready_to_checkpoint = true;
  passes(1);
  EXPECT_EQ(count_calls("snapshot take"), 1);
  EXPECT_EQ(state.checkpoint_mark, 5);
}

TEST_F(RunLoopTest, StatusBlockWhenRunTimeReaches6000) {
  state.run_seconds = 5997;
  ASSERT_TRUE(online());
  std::string log = passes(3);  // 5997, 5998, 5999
  EXPECT_EQ(log.find("Status Report: Elapsed Time"), std::string::npos) << log;
  // The fourth pass is the first to see 6000.
  log = passes(1);
  EXPECT_NE(find_logged_line(log, "Status Report: Elapsed Time: '6000.000000'"), "") << log;
}

// A clock whose every sleep wakes a little late, as on a loaded host.
struct LATE_WAKING_CLOCK : SIMULATED_CLOCK {
  explicit LATE_WAKING_CLOCK(double start) : SIMULATED_CLOCK(start) {}
  void sleep(double seconds) override { SIMULATED_CLOCK::sleep(seconds + kLateness); }
  static constexpr double kLateness = 0.004;
};

// Each pass counts one second, so the passes must keep to a schedule of
// absolute deadlines: late wake-ups may delay a pass's end, never the ones
// after it (relative sleeps ran 0.4 % slow here, and 1 % fast when the
// sleep itself woke early).
TEST_F(RunLoopTest, PassDeadlinesAreAbsolute) {
  ASSERT_TRUE(online());
  LATE_WAKING_CLOCK late(clock.now());
  CLOCK* fixture_clock = set_clock(&late);
  double start = late.monotonic();
  double run_seconds = state.run_seconds;
  for (int pass = 1; pass <= 40; ++pass) {
    passes(1);
    SCOPED_TRACE(pass);
    EXPECT_GE(late.monotonic() - start, pass);
    EXPECT_LE(late.monotonic() - start, pass + 2 * LATE_WAKING_CLOCK::kLateness);
    EXPECT_EQ(state.run_seconds, run_seconds + pass);
  }
  set_clock(fixture_clock);
}

TEST_F(RunLoopTest, SuspendedTaskPausesTheVmAndCountsNoTime) {
  ASSERT_TRUE(online());
  passes(2);
  double run_seconds = state.run_seconds;
  double fraction = state.fraction_done;
  client_status.is_suspended = 1;
  passes(3);
  EXPECT_EQ(sim_state(), "paused");
  EXPECT_TRUE(vm.is_paused);
  EXPECT_EQ(state.run_seconds, run_seconds);
  EXPECT_EQ(state.fraction_done, fraction);
  // Three suspended passes give one pause command: once is_paused is set, the later passes leave
  // the VM alone.
  EXPECT_EQ(count_calls("controlvm pause"), 1);
  client_status.is_suspended = 0;
  passes(2);
  EXPECT_EQ(sim_state(), "running");
  // The pass that resumes the VM already counts its second, so two passes add 2.
  EXPECT_EQ(state.run_seconds, run_seconds + 2);
}

TEST_F(RunLoopTest, FailedPauseIsTriedAgainNextPass) {
  // All six attempts of the first pause call fail.
  ASSERT_TRUE(sim.write_scenario("fault fail times=6 controlvm pause\n"));
  ASSERT_TRUE(online());
  client_status.is_suspended = 1;
  // The failure is not a session lock, so the pass returns and leaves the VM running. The second
  // pass finds is_paused still unset and pauses it.
  passes(1);
  EXPECT_EQ(sim_state(), "running");
  passes(1);
  EXPECT_EQ(sim_state(), "paused");
}

TEST_F(RunLoopTest, NetworkFollowsTheClientsNetworkSuspension) {
  vm.job.enable_network = true;
  ASSERT_TRUE(online());
  sim.clear_calls();  // the build connects the cable too
  client_status.suspend_network = 1;
  passes(2);
  EXPECT_TRUE(vm.network_cut_off);
  // The settings of the running VM are locked: its link is switched.
  EXPECT_EQ(count_calls("controlvm setlinkstate1 off"), 1);

  // Suspended (paused) tasks still follow it.
  client_status.is_suspended = 1;
  client_status.suspend_network = 0;
  passes(2);
  EXPECT_FALSE(vm.network_cut_off);
  EXPECT_EQ(count_calls("controlvm setlinkstate1 on"), 1);
  EXPECT_EQ(count_calls("modifyvm"), 0);
}

TEST_F(RunLoopTest, ComingOnlineSetsTheLinkTheLoopWants) {
  struct Case {
    const char* name;
    const char* link_before;  // as an earlier run or a snapshot left it
    bool suspend_network;
  };
  const Case cases[] = {
      {"left cut, network allowed", "off", false},
      {"left connected, network suspended", "on", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vm.job.enable_network = true;
    client_status.suspend_network = c.suspend_network;
    ASSERT_TRUE(start_vm());
    std::string out;
    ASSERT_EQ(sim.run_vboxmanage(
                  {"controlvm", vm.names.machine_name, "setlinkstate1", c.link_before}, out),
              0)
        << out;
    testing::internal::CaptureStderr();
    come_online(state, vm, init_data);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(sim.run_vboxmanage({"showvminfo", vm.names.machine_name, "--machinereadable"}, out),
              0);
    const std::string wanted = c.suspend_network ? "off" : "on";
    EXPECT_NE(out.find("cableconnected1=\"" + wanted + "\""), std::string::npos) << out;
    EXPECT_EQ(vm.network_cut_off, c.suspend_network);
    testing::internal::CaptureStderr();
    vm.power_off();
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(RunLoopTest, TriggersAndCpuTimeEveryTenthPass) {
  vm.job.enable_shared_directory = true;
  vm.job.trickle_triggers = {"results"};
  state.cpu_seconds_at_start = 100;
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_TRUE(online());
  write_slot_file("shared/results", "abc");
  passes(9);
  EXPECT_EQ(read_slot_file("trickle_up.xml"), "<missing>");
  EXPECT_EQ(state.cpu_seconds, 0);
  std::string log = passes(1);
  EXPECT_NE(find_logged_line(log, "queued trickle-up of variety results"), "") << log;
  EXPECT_EQ(read_slot_file("trickle_up.xml"), "<variety>results</variety>\nabc");
  EXPECT_GE(state.cpu_seconds, 100);
}

TEST_F(RunLoopTest, PeriodicTrickleUpsCarryTheRunTime) {
  state.trickle_interval = 3;
  ASSERT_TRUE(online());
  // The three passes see run times 0, 1 and 2. The fourth sees 3, which completes the interval and
  // is the time written into the message.
  passes(3);
  EXPECT_EQ(read_slot_file("trickle_up.xml"), "<missing>");
  std::string log = passes(1);
  EXPECT_NE(find_logged_line(log, "Status Report: Trickle-Up Event."), "") << log;
  EXPECT_EQ(read_slot_file("trickle_up.xml"),
            "<variety>cpu_time</variety>\n<cpu_time>3.000000</cpu_time>");
}

// --- Ends of the task -------------------------------------------------------

// Each end a pass (or the wait for the VM) decides, from the facts that
// lead to it: the reason, the way out and what is done to the VM.
struct PASS_END_CASE {
  const char* name;
  END_SETUP setup;
  int reason;
  int kind;
  int status;                  // a finish's
  const char* restart_reason;  // a temporary exit's; nullptr: none given
  int tear_down;
  int logs;
  bool write_output;
  const char* line;  // printed by the end (before or after the tear-down)
};

void PrintTo(const PASS_END_CASE& c, std::ostream* os) { *os << c.name; }

class PassEndTest : public RunLoopTest, public ::testing::WithParamInterface<PASS_END_CASE> {};

bool holds_line(const std::vector<std::string>& pieces, const std::string& line) {
  for (const std::string& piece : pieces) {
    if (piece.find(line) != std::string::npos) return true;
  }
  return false;
}

TEST_P(PassEndTest, EachEndIsDecidedFromItsFacts) {
  const PASS_END_CASE& c = GetParam();
  ASSERT_TRUE(arrange(c.setup));
  testing::internal::CaptureStderr();
  JOB_END end = end_after(c.setup);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end.ends) << log;
  EXPECT_EQ(end.reason, c.reason) << job_end_words(end.reason);
  EXPECT_EQ(end.kind, c.kind);
  if (c.kind == kJobEndKindFinish) {
    EXPECT_EQ(end.status, c.status);
  } else {
    EXPECT_EQ(end.delay_seconds, kRetryLater);
    EXPECT_EQ(end.has_restart_reason, c.restart_reason != nullptr);
    EXPECT_EQ(end.restart_reason, c.restart_reason ? c.restart_reason : "");
  }
  EXPECT_EQ(end.tear_down, c.tear_down);
  EXPECT_EQ(end.logs, c.logs);
  EXPECT_EQ(end.write_output, c.write_output);
  if (*c.line == '\0') {
    EXPECT_TRUE(end.message.empty() && end.message_after.empty());
  } else {
    EXPECT_TRUE(holds_line(end.message, c.line) || holds_line(end.message_after, c.line)) << c.line;
    EXPECT_EQ(log.find(c.line), std::string::npos) << "printed before it was carried out";
  }
  // Deciding does nothing to the VM: the end's tear-down is still to come.
  EXPECT_TRUE(registered());
}

constexpr const char kUnmanageable[] = "VM job unmanageable, restarting later.";

INSTANTIATE_TEST_SUITE_P(
    Ends, PassEndTest,
    ::testing::Values(
        PASS_END_CASE{"Quit", kQuit, kJobEndQuit, kJobEndKindTemporary, 0, nullptr,
                      kTearDownPowerOff, kEndLogsNone, false, "Client asked to quit."},
        PASS_END_CASE{"HeartbeatLost", kHeartbeatLost, kJobEndClientLost, kJobEndKindTemporary, 0,
                      nullptr, kTearDownPowerOff, kEndLogsNone, false, "Client lost"},
        PASS_END_CASE{"Abort", kAbort, kJobEndAborted, kJobEndKindFinish, 194, nullptr,
                      kTearDownRemove, kEndLogsAll, false, "Client asked to abort the task."},
        PASS_END_CASE{"DurationReached", kDurationReached, kJobEndComplete, kJobEndKindFinish, 0,
                      nullptr, kTearDownRemove, kEndLogsNone, true, ""},
        PASS_END_CASE{"VmExited", kVmExited, kJobEndVmExited, kJobEndKindFinish, 0, nullptr,
                      kTearDownRemove, kEndLogsExitCode, false, "Virtual machine exited."},
        // No wait status of a VM process that is not our child: 194.
        PASS_END_CASE{"PrematureShutdown", kPrematureShutdown, kJobEndPrematureShutdown,
                      kJobEndKindFinish, 194, nullptr, kTearDownRemove, kEndLogsAll, false,
                      "VM Premature Shutdown Detected."},
        PASS_END_CASE{"GuestOutOfMemory", kGuestOutOfMemory, kJobEndGuestOutOfMemory,
                      kJobEndKindFinish, 205, nullptr, kTearDownPowerOff, kEndLogsAll, false,
                      "ERROR: VM reports there is not enough memory to finish the task."},
        PASS_END_CASE{
            "HostOutOfMemory", kHostOutOfMemory, kJobEndHostOutOfMemory, kJobEndKindTemporary, 0,
            "VM Hypervisor was unable to allocate enough memory.", kTearDownPowerOff, kEndLogsNone,
            false, "NOTE: VirtualBox has failed to allocate enough memory to continue."},
        PASS_END_CASE{"CheckpointFailed", kCheckpointFailed, kJobEndCheckpointFailed,
                      kJobEndKindTemporary, 0, kUnmanageable, kTearDownPowerOff, kEndLogsNone,
                      false, "ERROR: Checkpoint maintenance failed"},
        PASS_END_CASE{"PauseLocked", kPauseLocked, kJobEndUnmanageable, kJobEndKindTemporary, 0,
                      kUnmanageable, kTearDownPowerOff, kEndLogsNone, false,
                      "ERROR: VM task failed to pause, rescheduling task for a later time."},
        PASS_END_CASE{"ResumeLocked", kResumeLocked, kJobEndUnmanageable, kJobEndKindTemporary, 0,
                      kUnmanageable, kTearDownPowerOff, kEndLogsNone, false,
                      "ERROR: VM task failed to resume, rescheduling task for a later time."},
        PASS_END_CASE{"QuitAfterCheckpoint", kQuitAfterCheckpoint, kJobEndQuit,
                      kJobEndKindTemporary, 0, nullptr, kTearDownPowerOff, kEndLogsNone, false,
                      "Client asked to quit."},
        PASS_END_CASE{"CompletionTrigger", kCompletionTrigger, kJobEndComplete, kJobEndKindFinish,
                      0, nullptr, kTearDownRemove, kEndLogsAll, false, ""},
        PASS_END_CASE{"NotOnline", kNotOnline, kJobEndNotOnline, kJobEndKindTemporary, 0,
                      "VM Hypervisor failed to enter an online state in a timely fashion.",
                      kTearDownPowerOff, kEndLogsNone, false,
                      "NOTE: VM failed to enter an online state within the timeout period."}),
    [](const testing::TestParamInfo<PASS_END_CASE>& info) { return std::string(info.param.name); });

// What was left of each end's checks beside its decision.
TEST_F(RunLoopTest, JobDurationEndsOnlyAfterTheDurationIsPassed) {
  vm.job.job_duration = 3;
  ASSERT_TRUE(online());
  passes(4);  // the fourth counts run seconds 3 to 4
  EXPECT_DOUBLE_EQ(state.fraction_done, 1);
  testing::internal::CaptureStderr();
  JOB_END end = run_loop_pass(state, vm, init_data);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(end.ends);
  EXPECT_EQ(end.detail, "the job duration of 3 s was reached");
}

TEST_F(RunLoopTest, WholeJobRunsToItsDuration) {
  vm.job.job_duration = 3;
  ASSERT_EQ(vm.prepare_environment(), 0);
  testing::internal::CaptureStderr();
  JOB_END end = run_job(state, vm, init_data);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(end.reason, kJobEndComplete);
  EXPECT_EQ(end.tear_down, kTearDownRemove);
  EXPECT_EQ(count_calls("startvm"), 1);
  EXPECT_EQ(count_calls("snapshot restorecurrent"), 0);
}

// A restart reverts when VirtualBox has a snapshot of the VM, whatever CPU
// time was saved; without one the saved progress is gone with the guest's
// state, and the job starts over (its CPU time kept: it was spent).
struct RESTART_CASE {
  const char* name;
  bool snapshot;       // the VM has its checkpoint's snapshot
  double cpu_seconds;  // saved with 5 s of run time
  bool reverts;
  const char* saved_when_online;  // vbox_checkpoint.txt after coming online
};

void PrintTo(const RESTART_CASE& c, std::ostream* os) { *os << c.name; }

class RestartTest : public RunLoopTest, public ::testing::WithParamInterface<RESTART_CASE> {};

TEST_P(RestartTest, RevertsExactlyWhenTheVmHasASnapshot) {
  const RESTART_CASE& c = GetParam();
  ASSERT_TRUE(online());
  testing::internal::CaptureStderr();
  if (c.snapshot) {
    ASSERT_EQ(vm.take_snapshot(5), 0);
  }
  ASSERT_EQ(vm.power_off(), 0);
  testing::internal::GetCapturedStderr();
  sim.clear_calls();
  state.run_seconds = 5;
  state.cpu_seconds = c.cpu_seconds;
  state.checkpoint_mark = c.cpu_seconds;
  vm.job.job_duration = 7;
  testing::internal::CaptureStderr();
  JOB_END end = run_job(state, vm, init_data);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(end.reason, kJobEndComplete);
  EXPECT_NE(log.find(c.reverts ? "Restore completed."
                               : "the checkpoint was lost, and the job starts over"),
            std::string::npos)
      << log;
  EXPECT_EQ(count_calls("snapshot restorecurrent"), c.reverts ? 1 : 0);
  EXPECT_EQ(count_calls("createvm"), 0);
  EXPECT_EQ(read_slot_file("vbox_checkpoint.txt").substr(0, 19), c.saved_when_online);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartTest,
    ::testing::Values(
        RESTART_CASE{"snapshot and CPU time", true, 2, true, "5.000000 2.000000 0"},
        RESTART_CASE{"snapshot without CPU time", true, 0, true, "5.000000 0.000000 0"},
        RESTART_CASE{"snapshot gone", false, 2, false, "0.000000 2.000000 0"},
        RESTART_CASE{"snapshot gone, no CPU time", false, 0, false, "0.000000 0.000000 0"}));

TEST_F(RunLoopTest, CompletionTriggerEndsTheJobAMinuteLater) {
  vm.job.completion_trigger_file = "done";
  ASSERT_EQ(mkdir("shared", 0755), 0);
  write_slot_file("shared/done", "");
  ASSERT_TRUE(online());
  passes(10);
  double seen = state.completion_seen_at;
  ASSERT_NE(seen, 0);
  passes(60);  // the sixth check is exactly 60 seconds later: not yet
  JOB_END end = end_after(kCompletionTrigger);
  EXPECT_EQ(end.detail, "the guest wrote the completion trigger file");
  EXPECT_EQ(state.tick_count, 80);
}

// A VM restoring its snapshot, or still starting, for 300 s is not online;
// a VM still starting counts as live otherwise (it is to be powered off).
TEST_F(RunLoopTest, VmNotOnlineInTimeIsRetriedLater) {
  ASSERT_TRUE(start_vm());
  for (const char* stuck : {"restoring", "starting"}) {
    SCOPED_TRACE(stuck);
    double started = clock.monotonic();
    // From now on the VM reads as in that state, forever.
    ASSERT_TRUE(sim.write_scenario(std::string("fault print times=0 showvminfo : VMState=\"") +
                                   stuck + "\"\\n\n"));
    testing::internal::CaptureStderr();
    JOB_END end = end_after(kNotOnline);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(end.reason, kJobEndNotOnline);
    EXPECT_EQ(end.tear_down, kTearDownPowerOff);
    EXPECT_GE(clock.monotonic() - started, kOnlineTimeout);
    EXPECT_TRUE(vm.is_live) << "the power-off must reach it";
  }
}

// The wall clock stepping back (NTP, a resumed laptop) in the middle of the
// wait for the VM must not stretch it: the 300 seconds are monotonic.
TEST_F(RunLoopTest, WallClockStepDoesNotStretchTheOnlineWait) {
  ASSERT_TRUE(start_vm());
  ASSERT_TRUE(sim.write_scenario("fault print times=0 showvminfo : VMState=\"restoring\"\\n\n"));
  std::atomic<bool> waiting{true};
  std::thread mover([this, &waiting] {
    for (int tick = 0; waiting; ++tick) {
      usleep(5000);
      clock.advance(10);
      // A step back of 30 years after the wait began.
      if (tick == 2) clock.step_wall(-1e9);
    }
  });
  testing::internal::CaptureStderr();
  JOB_END end = come_online(state, vm, init_data);
  std::string log = testing::internal::GetCapturedStderr();
  waiting = false;
  mover.join();
  EXPECT_EQ(end.reason, kJobEndNotOnline) << log;
}

}  // namespace
