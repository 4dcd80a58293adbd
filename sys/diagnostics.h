// Diagnostics: standard error into stderr.txt and the fatal-signal handler.
//
// start_diagnostics() reopens standard error onto stderr.txt in the current
// (slot) directory, appending and unbuffered, and installs zoren_catch_signal
// for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE. The handler names
// the signal, writes a stack trace with async-signal-safe calls only and ends
// the process with crash_exit_code (kExitFatalSignal unless the exit path set another);
// SIGPIPE is only reported.
#ifndef VMPILOT_SYS_DIAGNOSTICS_H_
#define VMPILOT_SYS_DIAGNOSTICS_H_

#include "codes/error_codes.h"

// Flag bits of start_diagnostics. Only LOG_APPEND_STDERR has an effect.
constexpr int LOG_APPEND_STDERR = 0x20;
// The flag word the client API passes.
constexpr int kApiDiagnosticsFlags = 551;

// 0, or kErrFopen when standard error cannot be reopened (it stays marked as
// started even then).
int start_diagnostics(int flags);
bool diagnostics_active();
void end_diagnostics();
// The status the fatal-signal handler exits with; initially kExitFatalSignal.
void set_crash_exit_code(int status);
int crash_exit_code();

extern "C" void zoren_catch_signal(int signal);

#endif  // VMPILOT_SYS_DIAGNOSTICS_H_
