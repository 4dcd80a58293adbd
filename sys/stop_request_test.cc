/*
 * Raises real signals and kills a real child process to exercise the stop flag, the installed
 * check and the group kill. Because that state is process-wide, the fixture clears it around each
 * test and puts the default signal handling back afterwards. A raised signal is handled before
 * raise returns, so the flag can be checked at once without waiting.
 */
#include "sys/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> client_says_stop{false};
bool client_check() { return client_says_stop.load(); }

class StopRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_stop_signal();
    client_says_stop = false;
    set_stop_check(nullptr);
  }
  void TearDown() override {
    clear_stop_signal();
    set_stop_check(nullptr);
    set_running_command_group(0);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
  }
};

TEST_F(StopRequestTest, EachStopSignalOnlySetsTheFlag) {
  ASSERT_EQ(install_stop_signal_handlers(), 0);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    clear_stop_signal();
    EXPECT_FALSE(stop_requested());
    ASSERT_EQ(raise(signal), 0);  // the process lives on
    EXPECT_EQ(stop_signal_received(), signal);
    EXPECT_TRUE(stop_requested());
  }
  // The first signal is the one named.
  clear_stop_signal();
  raise(SIGHUP);
  raise(SIGTERM);
  EXPECT_EQ(stop_signal_received(), SIGHUP);
}

TEST_F(StopRequestTest, TheInstalledCheckIsAsked) {
  EXPECT_FALSE(stop_requested());
  set_stop_check(client_check);
  EXPECT_FALSE(stop_requested());
  client_says_stop = true;
  EXPECT_TRUE(stop_requested());
  // A yes from the check does not pass for a signal.
  EXPECT_EQ(stop_signal_received(), 0);
}

TEST_F(StopRequestTest, RunningCommandGroupIsKilled) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  // Parent and child both set the group, so it exists whichever of them runs first; otherwise the
  // kill could come before there is such a group.
  setpgid(child, child);
  kill_running_command();  // none registered: nothing happens
  set_running_command_group(child);
  kill_running_command();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
