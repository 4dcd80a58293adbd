/*
 * Resets two signal dispositions first and then unblocks the handled signals, folding failures of
 * either step into one result.
 */
#include "sys/signal_state.h"

#include <signal.h>

#include <initializer_list>

namespace {

constexpr int kHandledSignals[] = {SIGTERM, SIGINT,  SIGHUP, SIGALRM, SIGCHLD, SIGPIPE,
                                   SIGILL,  SIGABRT, SIGBUS, SIGSEGV, SIGSYS};

}  // namespace

int take_signal_state() {
  int result = 0;
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (int signal : {SIGCHLD, SIGPIPE}) {
    // A failure is only remembered, so the later signals and the unblocking are still tried.
    if (sigaction(signal, &by_default, nullptr) != 0) result = kErrSignalOp;
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : kHandledSignals) sigaddset(&handled, signal);
  if (sigprocmask(SIG_UNBLOCK, &handled, nullptr) != 0) result = kErrSignalOp;
  return result;
}
