#include "sys/diagnostics.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "sys/signal_safe_write.h"
#include "sys/stop_request.h"

namespace {

struct DIAGNOSTICS_STATE {
  bool started = false;
  int flags = 0;
  char stderr_file[4096] = "";
  char stderr_archive[4096] = "";
  char stdout_file[4096] = "";
  char stdout_archive[4096] = "";
};

DIAGNOSTICS_STATE diagnostics;
// Read by the signal handler on whatever thread faults.
std::atomic<int> exit_code_after_crash{kExitFatalSignal};

constexpr int kMaxFrames = 64;
const int kFatalSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "a fatal signal";
  }
}

// The closing line after a fatal signal: fixed words and the status, as no
// time or figures can be formatted here.
void write_crash_end_line(int signal, int status) {
  write_stderr_text(kJobEndedMarker);
  write_stderr_text(job_end_words(kJobEndCrash));
  write_stderr_text(" (");
  write_stderr_text(signal_name(signal));
  write_stderr_text("); exit status ");
  write_stderr_decimal(status);
  write_stderr_text("\n");
}

const char* signal_message(int signal) {
  switch (signal) {
    case SIGILL:
      return "SIGILL: illegal instruction\n";
    case SIGABRT:
      return "SIGABRT: abort called\n";
    case SIGBUS:
      return "SIGBUS: bus error\n";
    case SIGSEGV:
      return "SIGSEGV: segmentation violation\n";
    case SIGPIPE:
      return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS:
      return "SIGSYS: system call given invalid argument\n";
    default:
      return nullptr;
  }
}

void install_fatal_signal_handler(int signal) {
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0) return;
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return;
  // Keep the mask and flags; the handler takes one argument only.
  current.sa_flags &= ~SA_SIGINFO;
  current.sa_handler = zoren_catch_signal;
  sigaction(signal, &current, nullptr);
}

}  // namespace

extern "C" void zoren_catch_signal(int signal) {
  const char* message = signal_message(signal);
  if (message) write_stderr_text(message);
  if (signal == SIGPIPE) return;

  // The VBoxManage command of the moment must not outlive the process.
  kill_running_command();
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  write_stderr_text("Stack trace (");
  write_stderr_decimal(count);
  write_stderr_text(" frames):\n");
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  write_stderr_text("\nExiting...\n");
  int status = exit_code_after_crash.load();
  write_crash_end_line(signal, status);
  _exit(status);
}

int start_diagnostics(int flags) {
  diagnostics.started = true;
  diagnostics.flags = flags;
  snprintf(diagnostics.stdout_file, sizeof diagnostics.stdout_file, "%s.txt", "stdout");
  snprintf(diagnostics.stdout_archive, sizeof diagnostics.stdout_archive, "%s.old", "stdout");
  snprintf(diagnostics.stderr_file, sizeof diagnostics.stderr_file, "%s.txt", "stderr");
  snprintf(diagnostics.stderr_archive, sizeof diagnostics.stderr_archive, "%s.old", "stderr");

  if (flags & LOG_APPEND_STDERR) {
    if (!freopen(diagnostics.stderr_file, "a", stderr)) return kErrFopen;
    setvbuf(stderr, nullptr, _IONBF, 0);
  }

  // The first backtrace() may load its unwinder, which allocates; do it now
  // so that the handler itself only walks the stack.
  void* warm_up[1];
  backtrace(warm_up, 1);

  for (int signal : kFatalSignals) install_fatal_signal_handler(signal);
  return 0;
}

bool diagnostics_active() { return diagnostics.started; }

void end_diagnostics() { diagnostics.started = false; }

void set_crash_exit_code(int status) { exit_code_after_crash.store(status); }

int crash_exit_code() { return exit_code_after_crash.load(); }
