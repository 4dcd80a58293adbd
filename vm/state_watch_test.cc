#include "vm/state_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testsupport/fixture.h"

namespace {

std::string fixture(const std::string& name) { return read_fixture("vm/testdata/" + name); }

TEST(StateLineTest, RealLogsCountTheirConsoleLines) {
  // A 7.0.18 head (Starting, PoweredOff) and a 6.1 start that failed
  // (PoweredOff), as posted from real hosts.
  EXPECT_EQ(count_vm_state_lines(fixture("vbox_log_head_7_0_18.txt")), 2);
  EXPECT_EQ(count_vm_state_lines(fixture("vbox_log_vmx_no_vmx_6_1.txt")), 1);
  // The simulated log's head has no state line: nothing there counts.
  EXPECT_EQ(count_vm_state_lines(fixture("vbox_log_sample.txt")), 0);
}

TEST(StateLineTest, LineCases) {
  struct Case {
    const char* line;
    bool state_line;
  } cases[] = {
      {"00:00:01.263848 Console: Machine state changed to 'Starting'", true},
      {"00:00:05.104211 Console: Machine state changed to 'Paused'\r", true},
      {"00:00:05.104100 Changing the VM state from 'RUNNING' to 'SUSPENDING'", true},
      {"00:00:01.181 Changing the VM state from 'CREATING' to 'CREATED'.", true},  // 4.x
      {"00:00:01.181\tChanging the VM state from 'OFF' to 'DESTROYING'", true},
      {"00:00:05.1 Guest Log: Changing the VM state from 'RUNNING' to 'OFF'", false},
      {"00:00:05.1 Guest Log: Console: Machine state changed to 'Running'", false},
      {"Console: Machine state changed to 'Running'", false},  // no stamp
      {"00:00:05 Console: Machine state changed to 'Running'", false},
      {"00:00:05.1Console: Machine state changed to 'Running'", false},
      {"00:00:05.1 Console: Machine state changed to 'Run", false},  // cut off
      {"00:00:05.1 Changing the VM state from '", false},
      {"00:00:05.1 GUI: Machine-state changed to 'Running'", false},
      {"00:00:05.1 Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_vm_state_line(c.line), c.state_line) << c.line;
}

TEST(StateLineTest, OnlyCompleteLinesCount) {
  std::string text =
      "00:00:05.1 Console: Machine state changed to 'Paused'\n"
      "00:00:05.2 Guest Log: hello\n"
      "00:00:05.3 Changing the VM state from 'SUSPENDED' to 'RESUMING'";
  EXPECT_EQ(count_vm_state_lines(text), 1);
  EXPECT_EQ(count_vm_state_lines(text + "\n"), 2);
}

// A watch that sees every sign: a process watched, the log followed, a
// state line seen, polled at time 100.
STATE_WATCH seeing_watch() {
  STATE_WATCH watch;
  watch.process_fd = 99;  // only compared with -1 by the decision
  watch.log_followed = true;
  watch.state_line_seen = true;
  watch.last_poll = 100;
  return watch;
}

TEST(StatePollDueTest, Cases) {
  struct Case {
    const char* what;
    void (*change)(STATE_WATCH&);
    bool ended;
    double now;
    bool due;
  } cases[] = {
      {"nothing new", [](STATE_WATCH&) {}, false, 101, false},
      {"nothing new just before the safety net", [](STATE_WATCH&) {}, false, 129.9, false},
      {"the safety net", [](STATE_WATCH&) {}, false, 130, true},
      {"never polled", [](STATE_WATCH& w) { w.last_poll = -1; }, false, 101, true},
      {"the process ended", [](STATE_WATCH&) {}, true, 101, true},
      {"a state line", [](STATE_WATCH& w) { note_vm_log_news(w, true, 1); }, false, 101, true},
      {"log news without a state line", [](STATE_WATCH& w) { note_vm_log_news(w, true, 0); }, false,
       101, false},
      {"log news not all read", [](STATE_WATCH& w) { note_vm_log_news(w, false, 0); }, false, 101,
       true},
      {"an own change", [](STATE_WATCH& w) { note_own_state_change(w); }, false, 101, true},
      {"no pidfd", [](STATE_WATCH& w) { w.process_fd = -1; }, false, 101, true},
      {"no state line since the start", [](STATE_WATCH& w) { w.state_line_seen = false; }, false,
       101, true},
      {"log not followed", [](STATE_WATCH& w) { w.log_followed = false; }, false, 101, true},
  };
  for (const Case& c : cases) {
    STATE_WATCH watch = seeing_watch();
    c.change(watch);
    EXPECT_EQ(state_poll_due(watch, c.ended, c.now), c.due) << c.what;
  }
}

// Passes one a second from time 100: which of them ask, with `sign` given
// before the pass of that number (-1: none). A poll is noted when one is due.
std::string passes_that_poll(STATE_WATCH watch, int passes, int sign_at) {
  std::string polled;
  for (int k = 0; k < passes; ++k) {
    double now = 100 + k;
    if (k == sign_at) note_vm_log_news(watch, true, 3);
    bool due = state_poll_due(watch, false, now);
    if (due) note_state_polled(watch, now);
    polled += due ? 'P' : '.';
  }
  return polled;
}

TEST(StatePollDueTest, ASignAsksOnItsPassAndTheNext) {
  STATE_WATCH watch = seeing_watch();
  watch.last_poll = 99;
  EXPECT_EQ(passes_that_poll(watch, 8, 3), "...PP...");
  // A sign on the first pass, and the safety net counted from the last poll.
  EXPECT_EQ(passes_that_poll(watch, 3, 0), "PP.");
}

TEST(StatePollDueTest, ASteadyHourAsksOnceEverySafetyPeriod) {
  STATE_WATCH watch = seeing_watch();
  watch.last_poll = -1;
  std::string polled = passes_that_poll(watch, 3600, -1);
  int polls = 0;
  for (char c : polled) polls += c == 'P';
  EXPECT_EQ(polls, static_cast<int>(3600 / kStatePollSafetySeconds));
  EXPECT_LE(polls, 360);  // a tenth of one a second
}

TEST(StatePollDueTest, WithoutSignsEveryPassAsks) {
  STATE_WATCH watch;  // no pidfd, nothing read
  EXPECT_EQ(passes_that_poll(watch, 5, -1), "PPPPP");
  // A state line alone is not enough without a pidfd.
  EXPECT_EQ(passes_that_poll(watch, 5, 1), "PPPPP");
}

TEST(ProcessWatchTest, SeesTheProcessEndWithoutWaiting) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  STATE_WATCH watch;
  if (!watch_vm_process(watch, child)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "no pidfd on this system";
  }
  EXPECT_GE(watch.process_fd, 0);
  EXPECT_EQ(watch.process_id, child);
  EXPECT_FALSE(vm_process_ended(watch));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(vm_process_ended(watch));
  reset_state_watch(watch);
  EXPECT_EQ(watch.process_fd, -1);
  EXPECT_FALSE(vm_process_ended(watch));
}

TEST(ProcessWatchTest, NoProcessNoWatch) {
  STATE_WATCH watch;
  EXPECT_FALSE(watch_vm_process(watch, 0));
  EXPECT_FALSE(watch_vm_process(watch, -1));
  EXPECT_EQ(watch.process_fd, -1);
  EXPECT_FALSE(vm_process_ended(watch));
}

}  // namespace

namespace {

// A log file of its own, appended to piece by piece.
struct SCRATCH_LOG {
  SCRATCH_LOG() {
    char name[] = "/tmp/vmpilot_state_scan_XXXXXX";
    fd = mkstemp(name);
    path = name;
  }
  ~SCRATCH_LOG() {
    close(fd);
    unlink(path.c_str());
  }
  void append(const std::string& text) const {
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int fd = -1;
  std::string path;
};

TEST(StateLineScanTest, FindsTheStartsLineFarAboveTheTail) {
  SCRATCH_LOG log;
  log.append(
      "00:00:00.1 Process ID: 4242\n00:00:00.2 Console: Machine state changed to 'Starting'\n");
  log.append(std::string(300000, 'x') + "\n");  // device dumps, far more than a tail
  STATE_WATCH watch;
  scan_for_state_line(watch, log.fd);
  EXPECT_TRUE(watch.state_line_seen);
}

TEST(StateLineScanTest, ReadsOnWhereItStoppedAndSkipsWhatIsNoStateLine) {
  SCRATCH_LOG log;
  log.append("00:00:00.1 VMMDev: Guest Log: Console: Machine state changed to 'Running'\n");
  log.append("00:00:00.2 " + std::string(100000, 'y') + " Changing the VM state from 'A' to 'B'\n");
  STATE_WATCH watch;
  scan_for_state_line(watch, log.fd);
  EXPECT_FALSE(watch.state_line_seen) << "a guest's line and an overlong line are no state lines";
  off_t read_to = watch.scan_offset;
  EXPECT_EQ(read_to, lseek(log.fd, 0, SEEK_END));
  // A line written in two pieces, seen when complete.
  log.append("00:00:01.0 Changing the VM state from 'RUNNING' ");
  scan_for_state_line(watch, log.fd);
  EXPECT_FALSE(watch.state_line_seen);
  log.append("to 'SUSPENDING'\n");
  scan_for_state_line(watch, log.fd);
  EXPECT_TRUE(watch.state_line_seen);
}

TEST(StateLineScanTest, AnotherFileIsReadFromItsStart) {
  SCRATCH_LOG first, second;
  first.append(std::string(5000, 'z') + "\n");
  second.append("00:00:00.2 Console: Machine state changed to 'Starting'\n" +
                std::string(6000, 'z') + "\n");
  STATE_WATCH watch;
  scan_for_state_line(watch, first.fd);
  EXPECT_FALSE(watch.state_line_seen);
  // The second file is longer than where the first one's scan stopped.
  scan_for_state_line(watch, second.fd);
  EXPECT_TRUE(watch.state_line_seen);
}

}  // namespace
