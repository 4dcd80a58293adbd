// The ends a stop brings about: the client's quit, abort or loss, a stop
// signal, VirtualBox's service lost, the client API missing. Each decider
// returns a JOB_END (codes/job_end.h) for driver/end_job.h to carry out.
#ifndef VMPILOT_DRIVER_TASK_END_H_
#define VMPILOT_DRIVER_TASK_END_H_

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"

// The end `requests` ask for: a stop signal (which counts as a quit), a quit
// or a lost client powers the VM off and exits to be restarted later
// (kRetryLater); an abort tears the VM down and finishes with kExitAborted.
// Without a VM (`has_vm` false: the checks of VirtualBox and the host,
// whose commands such a stop cuts) no VirtualBox command runs, an abort
// finishes at once. No end when none of these holds.
JOB_END client_stop_end(const CLIENT_REQUESTS& requests, bool has_vm);

// VirtualBox's service did not answer `item` through all its retries: a
// temporary exit of kRetryLater seconds, "VirtualBox not answering".
JOB_END service_lost_end(const char* item);
[[noreturn]] void end_service_lost(const char* item);

// The runtime did not start (stderr.txt cannot be opened, the timer cannot be
// set up): nothing of the job may run. Ends with a temporary exit, or, when
// not even its marker can be written, with a failure status.
JOB_END no_runtime_end(int result);
[[noreturn]] void end_without_runtime(int result);

// The client is gone, quitting or aborting (what the command runner's
// stop check asks besides the stop signals).
bool client_stops();

#endif  // VMPILOT_DRIVER_TASK_END_H_
