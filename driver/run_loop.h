// Running the job: bring the VM up, wait for it to come online, hand the
// guest its context, then one pass about every second until the task ends.
// Every end leaves the process through zoren_finish or a temporary exit.
#ifndef VMPILOT_DRIVER_RUN_LOOP_H_
#define VMPILOT_DRIVER_RUN_LOOP_H_

#include "driver/driver_state.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

// Seconds the VM gets to reach a running state after its start.
constexpr double kOnlineTimeout = 300;

// Starts the VM (reverting to its snapshot when earlier runs left CPU
// time), waits for it, and runs the loop. Never returns.
[[noreturn]] void run_job(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data);

// Reports the VM's process id, waits up to 300 seconds for the VM to run,
// lowers its priority, writes the guest context, publishes the addresses
// and saves vbox_checkpoint.txt. A VM that does not come up in time is
// powered off and the task ends with a temporary exit.
void come_online(DRIVER_STATE& state, VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data);

// One pass of the loop; returns unless the pass ended the task.
void run_loop_pass(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data);

#endif  // VMPILOT_DRIVER_RUN_LOOP_H_
