// The driver's way out of a run that is to be restarted later.
#ifndef VMPILOT_DRIVER_TASK_END_H_
#define VMPILOT_DRIVER_TASK_END_H_

#include "codes/error_codes.h"
#include "vm/vbox_machine.h"

// The delay after which the client restarts a task that ended to be retried.
constexpr int kRetryLater = 86400;

// zoren_temporary_exit(), and if that cannot record the exit (the slot
// directory is not writable) an exit through the API anyway: carrying on
// would run a job whose VM was just powered off.
[[noreturn]] void end_temporarily(int delay_seconds, const char* reason, bool notice);

// The runtime did not start (stderr.txt cannot be opened, the timer cannot be
// set up): nothing of the job may run. Ends with a temporary exit, or, when
// not even its marker can be written, with a failure status.
[[noreturn]] void end_without_runtime(int result);

// VirtualBox's service did not answer `item` through all its retries: a
// temporary exit of 86400 seconds, "VirtualBox not answering".
[[noreturn]] void end_service_lost(const char* item);

// The client is gone, quitting or aborting (what the command runner's
// stop check asks besides the stop signals).
bool client_stops();

// Acts on a client that is gone, quitting or aborting, or on a stop signal
// (SIGTERM, SIGINT, SIGHUP, which count as a quit), and returns only when
// none of these holds: a quit or lost client powers the VM off and exits to
// be restarted later, an abort tears the VM down and finishes with kExitAborted.
void end_if_client_stops(VBOX_MACHINE& vm);

// The same before there is a VM (the checks of VirtualBox and the host,
// whose commands such a stop cuts): no VirtualBox command runs, an abort
// finishes at once.
void end_if_stopped_before_the_vm();

#endif  // VMPILOT_DRIVER_TASK_END_H_
