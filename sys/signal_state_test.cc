#include "sys/signal_state.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

void note(int) {}

// A parent may leave any of these; each comes back to what vmpilot needs,
// and a handler vmpilot installed itself is not touched by the reset of
// the others.
TEST(SignalState, UndoesWhatAParentLeft) {
  struct sigaction saved_child, saved_pipe, saved_term;
  sigaction(SIGCHLD, nullptr, &saved_child);
  sigaction(SIGPIPE, nullptr, &saved_pipe);
  sigaction(SIGTERM, nullptr, &saved_term);
  sigset_t saved_mask;
  sigprocmask(SIG_SETMASK, nullptr, &saved_mask);

  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, note);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGCHLD, SIGSEGV, SIGUSR1}) {
    sigaddset(&blocked, number);
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  EXPECT_EQ(take_signal_state(), 0);

  struct sigaction now;
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, note);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGCHLD, SIGSEGV}) {
    EXPECT_FALSE(sigismember(&mask, number)) << number;
  }
  EXPECT_TRUE(sigismember(&mask, SIGUSR1)) << "a signal vmpilot does not handle stays as it was";

  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGCHLD, &saved_child, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
