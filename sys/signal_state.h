// The signal state vmpilot relies on, whatever its parent left behind.
//
// Dispositions and the blocked mask survive exec, so a parent can start
// vmpilot with SIGCHLD ignored (the kernel then reaps every child itself:
// waitpid fails with ECHILD and a command's end is never seen) or with the
// stop signals blocked (a stop request is never delivered). At start-up,
// before the slot lock and the first command, vmpilot sets SIGCHLD and
// SIGPIPE to their defaults (diagnostics then installs its SIGPIPE report,
// so a write to a closed pipe fails with EPIPE) and unblocks every signal
// it handles: the stop signals, SIGALRM (by which the API's timer thread
// hands the main thread an exit it decided), SIGCHLD and the fatal signals.
#ifndef VMPILOT_SYS_SIGNAL_STATE_H_
#define VMPILOT_SYS_SIGNAL_STATE_H_

#include "codes/error_codes.h"

// Called by the only thread. 0, or kErrSignalOp when a call fails.
int take_signal_state();

#endif  // VMPILOT_SYS_SIGNAL_STATE_H_
