// Requests to stop that no long wait may sit out.
//
// SIGTERM, SIGINT and SIGHUP only set a flag here (the handler does nothing
// else); the job driver reads it and ends the run as it ends one for a quit
// from the client. stop_requested() is the process's one stop check: the
// flag or the check the driver installs (the client quitting, aborting or
// gone). The VM code asks it through its context (vm/vm_context.h) during
// the waits that can last (a VBoxManage command, the VM coming online).
//
// The process group of the VBoxManage command that runs at the moment is
// kept here too, so that every end of the process can take it down.
#ifndef VMPILOT_SYS_STOP_REQUEST_H_
#define VMPILOT_SYS_STOP_REQUEST_H_

#include <sys/types.h>

#include "codes/error_codes.h"

// Installs the flag-setting handler for SIGTERM, SIGINT and SIGHUP
// (interrupted calls are restarted). 0, or kErrSignalOp when sigaction fails.
int install_stop_signal_handlers();
// The number of the first such signal received, 0 when none.
int stop_signal_received();
// Clears the received signal (tests only need this between cases).
void clear_stop_signal();

// Installs `check` (nullptr: none) as the further source of stop requests.
void set_stop_check(bool (*check)());
// A stop signal arrived, or the installed check says stop.
bool stop_requested();

// The process group of the command running now (0: none).
void set_running_command_group(pid_t group);
// Sends SIGKILL to that group, if any. Async-signal-safe.
void kill_running_command();

#endif  // VMPILOT_SYS_STOP_REQUEST_H_
