// The run loop's bookkeeping steps: CPU time, progress, the status report
// block, checkpoints, network byte totals and the one-second pacing.
#ifndef VMPILOT_DRIVER_PROGRESS_STEPS_H_
#define VMPILOT_DRIVER_PROGRESS_STEPS_H_

#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/driver_state.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

// Run seconds between two status report blocks.
constexpr double kStatusBlockInterval = 6000;
// Counted loop passes between two polls of the byte counters.
constexpr double kBytePollPasses = 600;

// Sets `fraction` from the last line beginning with a number in the last 32
// bytes of the job's fraction-done file (fraction_done_filename), clamped to [0, 1] (0 when no line
// does); leaves it unchanged when the file cannot be opened, is reached
// through a link, or is not a regular file with a single name.
void poll_fraction_file(double& fraction, const JOB_DESCRIPTION& job);

// cpu_seconds = the VM's CPU time plus what earlier runs used.
void update_cpu_time(DRIVER_STATE& state, VBOX_MACHINE& vm);

// fraction_done from the job duration or the fraction-done file, then a
// basic status report to the client.
void report_progress(DRIVER_STATE& state, const VBOX_MACHINE& vm);

// Every 6000 run seconds: job duration, elapsed time, CPU time and (with a
// daily transfer limit) the byte totals.
void print_status_block(DRIVER_STATE& state, const VBOX_MACHINE& vm,
                        const TASK_INIT_DATA& init_data);

// The checkpoint is due at minimum_checkpoint_interval + checkpoint_mark +
// checkpoint_offset run seconds.
bool checkpoint_due(const DRIVER_STATE& state, const VBOX_MACHINE& vm);

// When due and the client agrees: snapshot, save vbox_checkpoint.txt, tell
// the client. Returns the end of a failed snapshot (checkpoint_failure_end),
// or of a stop that came while it was taken (the client's requests are read
// afresh for it); no end otherwise.
JOB_END checkpoint_step(DRIVER_STATE& state, VBOX_MACHINE& vm);

// A snapshot that failed with `result`: the VM powered off, a temporary exit.
JOB_END checkpoint_failure_end(int result);

// With a daily transfer limit and network on, polls the byte counters every
// 600 counted passes (not while paused) and reports changed totals until
// the client takes them.
void byte_counter_step(DRIVER_STATE& state, VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data);

// Ends the pass begun at state.pass_start (set on the first pass) and
// schedules the next. Passes keep to absolute deadlines on the monotonic
// clock: a short pass sleeps until pass_start + 1, so the k-th pass of a
// run of short passes ends at the first one's start + k however late each
// sleep woke. A pass longer than a second counts its measured time up to
// 60 seconds and the schedule starts again from its end; a longer one, or
// a clock that went back, counts one second after a one-second sleep.
// Unless the task (as the pass's `requests` say) or the VM is suspended the
// counted seconds are added to run_seconds. Returns the seconds counted.
double pacing_step(DRIVER_STATE& state, const VBOX_MACHINE& vm, const CLIENT_REQUESTS& requests);

#endif  // VMPILOT_DRIVER_PROGRESS_STEPS_H_
