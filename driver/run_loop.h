// Running the job: bring the VM up, wait for it to come online, hand the
// guest its context, then one pass about every second until a decision
// ends the task. Each returns that end (a JOB_END) for driver/end_job.h to
// carry out.
#ifndef VMPILOT_DRIVER_RUN_LOOP_H_
#define VMPILOT_DRIVER_RUN_LOOP_H_

#include "codes/job_end.h"
#include "driver/driver_state.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

// Seconds the VM gets to reach a running state after its start.
constexpr double kOnlineTimeout = 300;

// Starts the VM (reverting to its snapshot when earlier runs left CPU
// time), waits for it, and runs the loop until it ends; returns the end
// (a clash, a failed start, a stop, or a pass's).
JOB_END run_job(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data);

// Reports the VM's process id, waits up to 300 seconds for the VM to run,
// lowers its priority, writes the guest context, publishes the addresses
// and saves vbox_checkpoint.txt; the first pass is to re-read the
// preferences. Returns the end of a stop, or of a VM that does not come up
// in time (not_online_end); no end when the VM is online.
JOB_END come_online(DRIVER_STATE& state, VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data);

// One pass of the loop, acting on the client's requests as read at its
// top; returns the end it decided, or no end.
JOB_END run_loop_pass(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data);

#endif  // VMPILOT_DRIVER_RUN_LOOP_H_
