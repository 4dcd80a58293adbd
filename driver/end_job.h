// The one place where the job ends: carries out a JOB_END (codes/job_end.h)
// that a decider returned. Every end of the driver leaves through here.
#ifndef VMPILOT_DRIVER_END_JOB_H_
#define VMPILOT_DRIVER_END_JOB_H_

#include "codes/job_end.h"
#include "driver/driver_state.h"
#include "vm/vbox_machine.h"

// Prints the end's messages, acts on the VM as the end says (in the order
// JOB_END gives), names the reason of the closing line and leaves: through
// zoren_finish, a temporary exit or, for a return from main, the closing
// line and exit(). `vm` is null before there is one (the end then touches
// no VM), `state` where no progress is kept (the end then reports and saves
// none). A tear-down that is cut short or leaves the VM registered carries
// out its own end instead (driver/end_record.h). A temporary exit that
// cannot be recorded still ends the process, with `end.status`.
[[noreturn]] void carry_out(const JOB_END& end, VBOX_MACHINE* vm, const DRIVER_STATE* state);

#endif  // VMPILOT_DRIVER_END_JOB_H_
