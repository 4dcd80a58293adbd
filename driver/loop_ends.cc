/*
 * Turns what the run loop found into a JOB_END value. Each function starts from temporary_end(),
 * for a job to be tried again later, or finish_end(), for a job that is over, and then fills in
 * messages, logs and tear-down. Nothing here touches the VM: the caller carries the end out.
 * Temporary ends power the VM off and finishes remove it, except the guest's lack of memory, a
 * finish that only powers off.
 */
#include "driver/loop_ends.h"

#include <stdio.h>

#include "codes/error_codes.h"

namespace {

constexpr const char kUnmanageable[] = "VM job unmanageable, restarting later.";
constexpr const char kRescheduled[] =
    "  This might be a temporary problem and so this job will be rescheduled for another time.\n";

}  // namespace

// The comparison is strict: off at 100 s of 100 s is not premature. A duration of 0 exceeds no run
// time, so a job without one is premature only by a crash.
bool premature_stop(const VM_STOP& stop) {
  return stop.crashed || stop.job_duration > stop.run_seconds;
}

JOB_END vm_stopped_end(const VM_STOP& stop) {
  // Tested first, since such a stop may also be flagged as a crash, which would finish the job
  // instead of retrying it.
  if (stop.host_memory_exhausted) {
    JOB_END end = temporary_end(kJobEndHostOutOfMemory, "while the VM was running", kRetryLater,
                                "VM Hypervisor was unable to allocate enough memory.");
    end.message = {"NOTE: VirtualBox has failed to allocate enough memory to continue.\n",
                   kRescheduled};
    end.restore_priority = true;
    end.tear_down = kTearDownPowerOff;
    return end;
  }
  if (premature_stop(stop)) {
    char detail[160];
    snprintf(detail, sizeof detail, "the %s at %.0f s of %.0f s",
             stop.crashed ? "VM crashed" : "guest powered off", stop.run_seconds,
             stop.job_duration);
    // An exit status of 0 means unknown here and would read as success, so kExitAborted takes its
    // place.
    JOB_END end = finish_end(kJobEndPrematureShutdown, detail,
                             stop.exit_status != 0 ? stop.exit_status : kExitAborted);
    end.tear_down = kTearDownRemove;
    end.message_after = {"VM Premature Shutdown Detected.\n"};
    end.logs = kEndLogsAll;
    return end;
  }
  JOB_END end = finish_end(kJobEndVmExited, "the guest powered off; the job has no duration left",
                           kExitSuccess);
  end.tear_down = kTearDownRemove;
  end.message_after = {"Virtual machine exited.\n"};
  end.logs = kEndLogsExitCode;
  return end;
}

JOB_END guest_out_of_memory_end() {
  JOB_END end = finish_end(kJobEndGuestOutOfMemory, "", kExitGuestOutOfMemory);
  end.message = {"ERROR: VM reports there is not enough memory to finish the task.\n"};
  end.restore_priority = true;
  end.logs = kEndLogsAll;
  end.logs_before_tear_down = true;
  end.tear_down = kTearDownPowerOff;
  return end;
}

JOB_END session_lock_end(bool pausing) {
  JOB_END end = temporary_end(
      kJobEndUnmanageable,
      pausing ? "pausing the VM met a session lock" : "resuming the VM met a session lock",
      kRetryLater, kUnmanageable);
  // The std::string is needed because two character pointers cannot be added.
  end.message = {std::string("ERROR: VM task failed to ") + (pausing ? "pause" : "resume") +
                 ", rescheduling task for a later time.\n"};
  end.tear_down = kTearDownPowerOff;
  return end;
}

JOB_END job_duration_end(double job_duration, bool write_output) {
  char detail[96];
  snprintf(detail, sizeof detail, "the job duration of %.0f s was reached", job_duration);
  JOB_END end = finish_end(kJobEndComplete, detail, kExitSuccess);
  end.tear_down = kTearDownRemove;
  end.write_output = write_output;
  return end;
}

// The 300 s is fixed text, not measured here; it has to match the wait that leads to this end.
JOB_END not_online_end() {
  JOB_END end = temporary_end(kJobEndNotOnline, "not running 300 s after its start", kRetryLater,
                              "VM Hypervisor failed to enter an online state in a timely fashion.");
  end.message = {"NOTE: VM failed to enter an online state within the timeout period.\n",
                 kRescheduled};
  end.restore_priority = true;
  end.tear_down = kTearDownPowerOff;
  return end;
}
