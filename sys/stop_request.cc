/*
 * Holds three atomics that connect signal handlers with the code that polls for a stop: the first
 * signal, an optional check and the running group.
 */
#include "sys/stop_request.h"

#include <signal.h>

#include <atomic>

#include "codes/error_codes.h"

namespace {

// Lock-free atomics: safe to store from a signal handler.
std::atomic<int> received_signal{0};
std::atomic<bool (*)()> stop_check{nullptr};
std::atomic<pid_t> running_group{0};

void note_stop_signal(int signal) {
  int none = 0;
  // Swaps only while the value is 0, so SIGINT after SIGTERM leaves SIGTERM recorded.
  received_signal.compare_exchange_strong(none, signal);
}

}  // namespace

int install_stop_signal_handlers() {
  struct sigaction action = {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(signal, &action, nullptr) != 0) return kErrSignalOp;
  }
  return 0;
}

int stop_signal_received() { return received_signal.load(); }

void clear_stop_signal() { received_signal.store(0); }

void set_stop_check(bool (*check)()) { stop_check.store(check); }

bool stop_requested() {
  if (received_signal.load() != 0) return true;
  bool (*check)() = stop_check.load();
  return check && check();
}

void set_running_command_group(pid_t group) { running_group.store(group); }

void kill_running_command() {
  pid_t group = running_group.load();
  // A negative pid addresses the whole group; with 0, kill would hit the caller's own group.
  if (group > 0) kill(-group, SIGKILL);
}
