// The start-up steps of the job driver, one function per step, called in
// order by main(). Steps that reach the client API or VirtualBox live with
// those subsystems and are called from main() between these.
#ifndef VMPILOT_DRIVER_STARTUP_H_
#define VMPILOT_DRIVER_STARTUP_H_

#include <ctime>

#include "codes/job_end.h"
#include "driver/driver_state.h"
#include "vm/vbox_machine.h"

// "%s vmpilot (7.5.26103): starting".
void print_banner();

// Seed of the random generator: the modification time of "vm_image.vdi"
// times `now` (wrapping 32-bit product), or `now` when the file is missing.
unsigned int random_seed(std::time_t now);
void seed_random_generator();

// A random 0 to 599 seconds added to the first checkpoint interval, so the
// tasks of one host do not all checkpoint at once; printed.
void choose_checkpoint_offset(DRIVER_STATE& state);

// Prints the trickle-up interval when --trickle enabled them.
void announce_trickle_ups(const DRIVER_STATE& state);

// Reads vbox_job.xml and hands the job to the VM; on failure prints "can't parse job file" with the
// code and returns it (the task then ends with that status). A job without
// a memory size is refused so, with kErrXmlParse (check_job_description).
int read_job_description(VBOX_MACHINE& vm);

// What a job read without error must give before anything is built: a
// memory size (without one every build fails at modifyvm --memory, after
// retries). Prints why and returns kErrXmlParse when it is missing or
// empty; 0 otherwise.
int check_job_description(const JOB_DESCRIPTION& job);

// Prints the job's minimum checkpoint interval.
void announce_checkpoint_interval(const VBOX_MACHINE& vm);

// Sets the VM's virtual CPU count from the client's ncpus and --nthreads,
// limited to the host's processors (as VirtualBox counted them) and to
// VirtualBox's limit; a limited count is noted.
void choose_cpu_count(VBOX_MACHINE& vm, double ncpus, double nthreads);

// Restores run and CPU time from vbox_checkpoint.txt and bases the CPU
// accounting and the checkpoint interval on the restored CPU time.
void restore_progress(DRIVER_STATE& state, VBOX_MACHINE& vm);

// The saved progress says the job has run (run or CPU time behind it).
bool task_has_run(const DRIVER_STATE& state);
// The VM lost its checkpoint: the job starts over, its guest given the whole
// duration. The CPU time stays: it was spent and reported.
void start_job_over(DRIVER_STATE& state);

// True when the job has a duration and the restored run time exceeds it.
bool job_already_complete(const DRIVER_STATE& state, const VBOX_MACHINE& vm);
// Its end: main returns kExitAlreadyComplete, naming both times.
JOB_END already_complete_end(const DRIVER_STATE& state, const VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_STARTUP_H_
