// The ends the run loop decides, each a pure function of what the loop
// found: the VM stopped, the guest out of memory, a session lock refusing a
// pause or a resume, the job's duration reached, the VM not online in time.
#ifndef VMPILOT_DRIVER_LOOP_ENDS_H_
#define VMPILOT_DRIVER_LOOP_ENDS_H_

#include "codes/job_end.h"

// What the loop knows when the VM is no longer in a running state.
struct VM_STOP {
  bool host_memory_exhausted = false;  // the VM log says the host ran out of memory
  bool crashed = false;
  double job_duration = 0;  // 0: none
  double run_seconds = 0;
  int exit_status = 0;  // the VM process's, when premature_stop() (0: unknown)
};

// The VM crashed or stopped before its duration was reached (the VM
// process's exit status is then asked for).
bool premature_stop(const VM_STOP& stop);

// Host memory: powered off, a temporary exit. Premature: torn down, a finish
// with the VM's exit status (kExitAborted when it has none). Otherwise the
// guest ended the job: torn down, a finish with 0.
JOB_END vm_stopped_end(const VM_STOP& stop);
// The guest said it has too little memory: kExitGuestOutOfMemory.
JOB_END guest_out_of_memory_end();
// A session lock refused the pause (`pausing`) or the resume.
JOB_END session_lock_end(bool pausing);
// The job's duration is reached: torn down ("output" written when
// `write_output`), a finish with 0.
JOB_END job_duration_end(double job_duration, bool write_output);
// The VM did not reach a running state in time.
JOB_END not_online_end();

#endif  // VMPILOT_DRIVER_LOOP_ENDS_H_
