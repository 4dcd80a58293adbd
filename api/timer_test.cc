// The timer thread's ticks, driven one by one on the test thread over a
// block in ordinary memory, so that 30 seconds of ticks take microseconds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "api/api_state.h"
#include "api/api_testutil.h"

namespace {

// Each test starts at tick 0 with a heartbeat deadline of 300 and no client pid, so the heartbeat
// rule applies unless a test sets client_pid.
class TimerTickTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_api_state(driver_api_options(), &block_); }
  // Detaches the global state from block_ before the fixture is destroyed.
  void TearDown() override { reset_api_state(driver_api_options(), nullptr); }

  // What the client would find in `slot`, or "" when it is empty.
  static std::string client_takes(MESSAGE_CHANNEL& slot) {
    char text[kMsgBufferSize];
    return take(slot, text) ? std::string(text) : std::string();
  }

  CLIENT_SHM block_{};
};

// The client counts as lost only when the tick is greater than the deadline. Tick 300 equals it
// and passes; the next check comes a second later, at tick 310.
TEST_F(TimerTickTest, NoHeartbeatFor30SecondsSetsHeartbeatLost) {
  testing::internal::CaptureStderr();
  run_ticks(300);
  EXPECT_EQ(client_status.heartbeat_lost, 0);
  run_ticks(10);
  EXPECT_EQ(client_status.heartbeat_lost, 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos);
  EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos);
  // Nothing else changes: the driver decides what to do.
  EXPECT_FALSE(api_state.exit_requested);
  EXPECT_EQ(client_status.quit_requested, 0);
}

// Each heartbeat is read on the first tick after it was posted and moves the deadline to 300 ticks
// from there: the first one, read at tick 1, gives 301. Over 1200 ticks the client would be lost
// without them.
TEST_F(TimerTickTest, HeartbeatEveryTenSecondsKeepsTheClientAlive) {
  for (int second = 0; second < 120; second += 10) {
    ASSERT_TRUE(post(block_.heartbeat_in, "<heartbeat/>"));
    run_ticks(100);
    ASSERT_EQ(client_status.heartbeat_lost, 0) << "at second " << second;
  }
}

TEST_F(TimerTickTest, HeartbeatFieldsAreRecorded) {
  client_status.suspend_network = 1;
  client_status.max_wss = 7;
  // No heartbeat and no suspend_network element: the size is recorded and the network flag drops
  // to 0, but the deadline stays where the reset put it.
  ASSERT_TRUE(post(block_.heartbeat_in, "<wss>1e9</wss>"));
  run_ticks(1);
  EXPECT_EQ(client_status.wss, 1e9);
  EXPECT_EQ(client_status.max_wss, 7);  // absent: kept
  EXPECT_EQ(client_status.suspend_network, 0);
  EXPECT_EQ(api_state.heartbeat_deadline, 300);  // no <heartbeat/>: not extended

  // An infinite size is not accepted, so the earlier 1e9 stays, while the rest of the message
  // still counts. It is read at tick 2, hence the deadline of 302.
  ASSERT_TRUE(post(block_.heartbeat_in, "<heartbeat/><wss>inf</wss><suspend_network/>"));
  run_ticks(1);
  EXPECT_EQ(client_status.wss, 1e9);
  EXPECT_EQ(client_status.suspend_network, 1);
  EXPECT_EQ(api_state.heartbeat_deadline, 302);
}

TEST_F(TimerTickTest, EndedClientProcessIsNoticedWithinTenSeconds) {
  pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or be flushed twice.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped. Until then it is a zombie whose pid still exists, and the probe
  // would find it alive.
  waitpid(child, nullptr, 0);
  api_state.client_pid = child;

  testing::internal::CaptureStderr();
  // The pid is probed only on ticks divisible by 100, so 99 ticks do not notice the end and the
  // next one does.
  run_ticks(99);
  EXPECT_EQ(client_status.heartbeat_lost, 0);
  run_ticks(1);
  EXPECT_EQ(client_status.heartbeat_lost, 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" ZOREN client no longer exists - exiting\n"), std::string::npos);
}

// 1000 ticks are 100 s without a heartbeat, more than three times the limit, but a known pid
// replaces that rule.
TEST_F(TimerTickTest, LiveClientProcessNeedsNoHeartbeat) {
  api_state.client_pid = getpid();
  run_ticks(1000);
  EXPECT_EQ(client_status.heartbeat_lost, 0);
}

// The deadline passes at tick 300 and is ignored for as long as the depth is above 0. It is not
// forgotten: the first full second after leaving, at tick 1010, reports the loss.
TEST_F(TimerTickTest, ClientIsNeverDeclaredDeadInsideACriticalSection) {
  enter_critical_section();
  run_ticks(1000);
  EXPECT_EQ(client_status.heartbeat_lost, 0);
  leave_critical_section();
  testing::internal::CaptureStderr();
  run_ticks(10);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(client_status.heartbeat_lost, 1);
}

TEST_F(TimerTickTest, ControlMessagesReachClientStatus) {
  ASSERT_TRUE(post(block_.control_in, "<suspend/>"));
  run_ticks(1);
  EXPECT_EQ(client_status.is_suspended, 1);
  ASSERT_TRUE(post(block_.control_in, "<suspend/>\n<resume/>\n"));
  run_ticks(1);
  EXPECT_EQ(client_status.is_suspended, 0);
  ASSERT_TRUE(post(block_.control_in, "<reread_app_info/>"));
  run_ticks(1);
  EXPECT_EQ(client_status.app_info_changes, 1u);
  // Each request is counted: one that comes while the driver acts on the
  // first is not lost in it.
  ASSERT_TRUE(post(block_.control_in, "<reread_app_info/>"));
  run_ticks(1);
  EXPECT_EQ(client_status.app_info_changes, 2u);
  ASSERT_TRUE(post(block_.control_in, "<quit/>"));
  run_ticks(1);
  EXPECT_EQ(client_status.quit_requested, 1);
  EXPECT_EQ(client_status.abort_requested, 0);
  // With the driver's options the runtime never ends the process itself.
  EXPECT_FALSE(api_state.exit_requested);
  EXPECT_TRUE(timer_tick());
}

TEST_F(TimerTickTest, OverlongAndCombinedMessages) {
  // The slot keeps the first 1022 characters: the suspend is inside them,
  // the quit is cut off.
  std::string text(2000, ' ');
  text.replace(1000, 10, "<suspend/>");
  text.replace(1500, 7, "<quit/>");
  ASSERT_TRUE(post(block_.control_in, text.c_str()));
  run_ticks(1);
  EXPECT_EQ(client_status.is_suspended, 1);
  EXPECT_EQ(client_status.quit_requested, 0);

  ASSERT_TRUE(post(block_.control_in, "<resume/><abort/><reread_app_info/><quit/>"));
  run_ticks(1);
  EXPECT_EQ(client_status.is_suspended, 0);
  EXPECT_EQ(client_status.quit_requested, 1);
  EXPECT_EQ(client_status.abort_requested, 1);
  EXPECT_EQ(client_status.app_info_changes, 1u);

  std::string heartbeat(1015, 'x');
  heartbeat += "<heartbeat/>";  // ends past character 1022
  ASSERT_TRUE(post(block_.heartbeat_in, heartbeat.c_str()));
  run_ticks(1);
  EXPECT_EQ(api_state.heartbeat_deadline, 300);
}

// 400 ticks pass the 30 s limit, yet no loss is reported because heartbeats are not watched. Both
// messages are still in their slots afterwards, so the timer did not read and discard them.
TEST_F(TimerTickTest, SlotsAreLeftAloneWhenTheOptionsSaySo) {
  API_OPTIONS options;  // neither heartbeats nor control
  reset_api_state(options, &block_);
  ASSERT_TRUE(post(block_.control_in, "<quit/>"));
  ASSERT_TRUE(post(block_.heartbeat_in, "<heartbeat/>"));
  run_ticks(400);
  EXPECT_EQ(client_status.quit_requested, 0);
  EXPECT_EQ(client_status.heartbeat_lost, 0);
  EXPECT_EQ(client_takes(block_.control_in), "<quit/>");
  EXPECT_EQ(client_takes(block_.heartbeat_in), "<heartbeat/>");
}

// With self_suspend set, an abort makes the tick return false and leaves status and flag for the
// worker. The process ends only in the signal handler, which does not run here, so the test can
// look at the result.
TEST_F(TimerTickTest, SelfSuspendQuitIsCarriedOutThroughTheWorker) {
  API_OPTIONS options = driver_api_options();
  options.self_suspend = 1;
  reset_api_state(options, &block_);
  ASSERT_TRUE(post(block_.control_in, "<abort/>"));
  EXPECT_FALSE(timer_tick());
  EXPECT_TRUE(api_state.exit_requested);
  EXPECT_EQ(api_state.exit_status, 194);
}

// The worker is signalled only for what the timer thread decided it must
// carry out; whatever else the client sends is only recorded, and no tick
// by itself interrupts the worker.
TEST_F(TimerTickTest, TheWorkerIsSignalledOnlyForADecision) {
  struct CASE {
    const char* name;
    int self_suspend;
    const char* control;  // posted at the first tick
    int signals;          // after 100 ticks
    bool exit_requested;
  };
  const CASE cases[] = {
      {"ticks alone", 0, nullptr, 0, false},
      {"the driver's suspend", 0, "<suspend/>", 0, false},
      {"the driver's quit", 0, "<quit/>", 0, false},
      {"the driver's abort", 0, "<abort/>", 0, false},
      {"reread", 0, "<reread_app_info/>", 0, false},
      {"self-suspending ticks alone", 1, nullptr, 0, false},
      {"self-suspending resume", 1, "<resume/>", 0, false},
      {"self-suspending reread", 1, "<reread_app_info/>", 0, false},
      // One signal, not one per tick, while the worker has not taken it.
      {"self-suspending suspend", 1, "<suspend/>", 1, false},
      {"self-suspending quit", 1, "<quit/>", 1, true},
      {"self-suspending abort", 1, "<abort/>", 1, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    API_OPTIONS options = driver_api_options();
    options.self_suspend = c.self_suspend;
    reset_api_state(options, &block_);
    api_state.client_pid = getpid();
    if (c.control) {
      ASSERT_TRUE(post(block_.control_in, c.control));
    }
    // Heartbeats too (a timer thread that ended leaves them in the slot).
    for (int second = 0; second < 10; ++second) {
      post(block_.heartbeat_in, "<heartbeat/><wss>1e6</wss>");
      run_ticks(10);
    }
    EXPECT_EQ(api_state.worker_signals, c.signals);
    EXPECT_EQ(api_state.exit_requested, c.exit_requested);
  }
}

TEST_F(TimerTickTest, ASuspensionIsSignalledAgainOnlyWhenTheWorkerCouldNotHold) {
  API_OPTIONS options = driver_api_options();
  options.self_suspend = 1;
  reset_api_state(options, &block_);
  api_state.client_pid = getpid();
  ASSERT_TRUE(post(block_.control_in, "<suspend/>"));
  run_ticks(1);
  EXPECT_EQ(api_state.worker_signals, 1);
  // The worker took the signal and holds still: nothing more to send.
  api_state.worker_signalled = false;
  api_state.worker_held = true;
  run_ticks(20);
  EXPECT_EQ(api_state.worker_signals, 1);
  // It was inside a critical section instead and went on: the hold waits
  // for the section's end, then is signalled once more.
  api_state.worker_held = false;
  enter_critical_section();
  run_ticks(20);
  EXPECT_EQ(api_state.worker_signals, 1);
  api_state.critical_depth = 0;  // as leave_critical_section leaves it
  run_ticks(1);
  EXPECT_EQ(api_state.worker_signals, 2);
  // Resumed: nothing to hold for.
  api_state.worker_signalled = false;
  ASSERT_TRUE(post(block_.control_in, "<resume/>"));
  run_ticks(20);
  EXPECT_EQ(api_state.worker_signals, 2);
}

// The countdown loses one per full second, so 3 reaches 0 at tick 30 and tick 29 is still too
// early. A reset without a block also turns off the heartbeat watch, since nobody could send one.
TEST_F(TimerTickTest, StandaloneStillCountsTheCheckpointIntervalDown) {
  reset_api_state(driver_api_options(), nullptr);
  api_state.seconds_to_checkpoint = 3;
  run_ticks(29);
  EXPECT_FALSE(zoren_should_checkpoint());
  run_ticks(1);
  EXPECT_TRUE(zoren_should_checkpoint());
  EXPECT_EQ(api_state.options.watch_heartbeat, 0);
  EXPECT_EQ(client_status.heartbeat_lost, 0);
}

TEST_F(TimerTickTest, CheckpointHandshakeOpensAndClosesCriticalSections) {
  api_state.api_init_data.checkpoint_period = 59.9;
  // One second is left, so the checkpoint is due at tick 10.
  api_state.seconds_to_checkpoint = 1;
  client_status.is_suspended = 1;  // the countdown runs while suspended too
  run_ticks(10);
  ASSERT_TRUE(zoren_should_checkpoint());
  // Each successful call opens another critical section, so two calls give depth 2, and a single
  // zoren_checkpoint_done leaves 1.
  ASSERT_TRUE(zoren_should_checkpoint());
  EXPECT_EQ(api_state.critical_depth, 2);
  EXPECT_EQ(zoren_checkpoint_done(), 0);
  EXPECT_EQ(api_state.critical_depth, 1);
  EXPECT_FALSE(zoren_should_checkpoint());
  // The new interval is 59.9 cut to 59. The 580 ticks below bring it down to 1, and the last 10
  // bring it to 0.
  EXPECT_EQ(api_state.seconds_to_checkpoint, 59);
  // Depth 1 still keeps the liveness test off.
  run_ticks(580);
  // Tick 590 is long past the deadline of 300, so only the open section keeps the loss from being
  // reported.
  EXPECT_EQ(client_status.heartbeat_lost, 0);
  EXPECT_FALSE(zoren_should_checkpoint());
  run_ticks(10);
  EXPECT_TRUE(zoren_should_checkpoint());
}

TEST_F(TimerTickTest, TrickleUpNoticeWaitsForAnEmptySlot) {
  api_state.client_pid = getpid();
  // Occupies the slot with a message the client has not read. The notice must wait behind it and
  // not overwrite it, and its flag is cleared only once it has been posted.
  ASSERT_TRUE(post(block_.trickle_up_out, "earlier"));
  api_state.trickle_up_notice = true;
  run_ticks(20);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "earlier");
  EXPECT_TRUE(api_state.trickle_up_notice);
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "<have_new_trickle_up/>\n");
  EXPECT_FALSE(api_state.trickle_up_notice);
  // One notice is sent per request, so the slot stays empty from here on.
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "");
}

TEST_F(TimerTickTest, PublicationsShareTheGraphicsSlotUrlFirst) {
  api_state.client_pid = getpid();
  // The address is published first on purpose: the order in the slot is fixed, with the URL ahead,
  // and does not follow the order of the calls.
  zoren_publish_desktop_addr("localhost:5901");
  zoren_publish_graphics_url("http://localhost:8080");
  run_ticks(9);
  EXPECT_EQ(client_takes(block_.graphics_out), "");  // posted once a second
  run_ticks(1);
  EXPECT_EQ(client_takes(block_.graphics_out),
            "<web_graphics_url>http://localhost:8080</web_graphics_url>");
  // The address waited for the slot; it follows a second later.
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.graphics_out),
            "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");

  // While the client leaves the slot full, a publication waits; a second one
  // replaces its text.
  ASSERT_TRUE(post(block_.graphics_out, "unread"));
  zoren_publish_graphics_url("http://localhost:1");
  // Only the latest text is kept while waiting, so port 2 is sent and port 1 is lost.
  zoren_publish_graphics_url("http://localhost:2");
  run_ticks(30);
  EXPECT_EQ(client_takes(block_.graphics_out), "unread");
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.graphics_out),
            "<web_graphics_url>http://localhost:2</web_graphics_url>");
}

TEST_F(TimerTickTest, PeriodicStatusOnlyWhenAskedAndNotSuspended) {
  API_OPTIONS options = driver_api_options();
  options.post_status = 1;
  reset_api_state(options, &block_);
  api_state.client_pid = getpid();
  api_state.start_cpu_base = 100;
  api_state.last_checkpoint_cpu_time = 50;
  run_ticks(9);
  double before = process_cpu_seconds();
  run_ticks(1);
  double after = process_cpu_seconds();
  std::string status = client_takes(block_.status_out);
  const std::string kCpuTag = "<current_cpu_time>";
  ASSERT_EQ(status.rfind(kCpuTag, 0), 0u) << status;
  // The process's CPU time when the status was built, on the start base;
  // %e keeps six decimals of the mantissa.
  double reported = strtod(status.c_str() + kCpuTag.size(), nullptr);
  EXPECT_GE(reported, 100 + before - 1e-4) << status;
  EXPECT_LE(reported, 100 + after + 1e-4) << status;
  EXPECT_NEAR(api_state.last_cpu_time, reported, 1e-4);
  EXPECT_NE(status.find("\n<checkpoint_cpu_time>5.000000e+01</checkpoint_cpu_time>\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("fraction_done"), std::string::npos);

  client_status.is_suspended = 1;
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.status_out), "");
}

// One tick is enough, since the final status does not wait for a full second. The fraction is
// scaled into the range: 0.25 + 1 * (0.75 - 0.25) = 0.75.
TEST_F(TimerTickTest, FinishingPostsOneLastStatusThenGoesIdle) {
  API_OPTIONS options = driver_api_options();
  options.post_status = 1;
  reset_api_state(options, &block_);
  api_state.fraction_done_start = 0.25;
  api_state.fraction_done_end = 0.75;
  api_state.fraction_done = 1;
  api_state.finishing = true;
  run_ticks(1);
  std::string status = client_takes(block_.status_out);
  EXPECT_NE(status.find("<fraction_done>7.500000e-01</fraction_done>\n"), std::string::npos)
      << status;
  EXPECT_TRUE(api_state.timer_idle);
  // From here tick_count must stand still. The quit posted next is not read, and no second status
  // follows.
  int ticks = api_state.tick_count;
  ASSERT_TRUE(post(block_.control_in, "<quit/>"));
  run_ticks(50);
  EXPECT_EQ(api_state.tick_count, ticks);
  EXPECT_EQ(client_status.quit_requested, 0);
  EXPECT_EQ(client_takes(block_.status_out), "");
}

}  // namespace
