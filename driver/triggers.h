// Trickle-ups and the completion trigger: periodic "cpu_time" trickle-ups,
// trigger files the guest drops into "shared", and the guest's request to
// end the job.
#ifndef VMPILOT_DRIVER_TRIGGERS_H_
#define VMPILOT_DRIVER_TRIGGERS_H_

#include <cstddef>
#include <string>

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/driver_state.h"
#include "vm/vbox_machine.h"

// Largest trigger file sent as a trickle-up; trickle-ups are small
// messages, and the guest must not be able to make the host read an
// unbounded file.
constexpr size_t kMaxTriggerBytes = 64 * 1024;

// Sends "<cpu_time>run seconds</cpu_time>" once another trickle_interval of
// run time has passed since the last one.
void emit_periodic_trickle(DRIVER_STATE& state);

// Reads a trigger file the guest controls: only a regular file with no
// other name (no hard link), reached without a link in any component of
// `path`, without blocking on a FIFO, at most kMaxTriggerBytes. 0; kErrFopen
// when it cannot be opened or is not such a file; kErrFread read failure; kErrMalloc
// larger than the limit.
int read_trigger_file(const char* path, std::string& content);

// Sends each trickle trigger file present in "shared" as a trickle-up of
// its name's variety, then removes it; failures are reported, not retried,
// except a full trickle-up queue: that trigger stays for a later scan (said
// once). Nothing happens while "shared" is a link or not a directory.
void scan_trickle_triggers(const VBOX_MACHINE& vm);

// Notes when the completion trigger file first appears in "shared" (a real
// directory, never a link to one); more than 60 seconds later returns
// completion_end(). No end before.
JOB_END watch_completion_trigger(DRIVER_STATE& state, const VBOX_MACHINE& vm);

// The guest said it is done: the VM torn down, its logs printed, a finish with 0.
JOB_END completion_end();

#endif  // VMPILOT_DRIVER_TRIGGERS_H_
