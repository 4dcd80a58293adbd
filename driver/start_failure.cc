#include "driver/start_failure.h"

#include <stdio.h>

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/task_end.h"
#include "sys/result_codes.h"
#include "sys/stop_request.h"
#include "vm/host_markers.h"
#include "vm/vbm_runner.h"

namespace {

constexpr const char kCleanUp[] = "VM environment needed to be cleaned up.";

// Leaves status, tear_down and print_logs at their defaults, since handle_start_failure reads them
// only when finishing.
START_FAILURE temporary(int row, std::string text, const char* reason) {
  START_FAILURE failure;
  failure.row = row;
  failure.text = std::move(text);
  failure.finish = false;
  failure.reason = reason;
  return failure;
}

// Relies on the defaults finish = true, tear_down = true and print_logs = false; rows 4 and 10
// change one of these on the returned value.
START_FAILURE finish(int row, std::string text, int status) {
  START_FAILURE failure;
  failure.row = row;
  failure.text = std::move(text);
  failure.status = status;
  return failure;
}

// Ends in a newline because the text is printed as it stands, with nothing added after it.
std::string bios_text() {
  return std::string(
             "   NOTE: ZOREN has detected that your computer's processor supports hardware "
             "acceleration for\n"
             "    virtual machines but the hypervisor failed to successfully launch with this "
             "feature enabled.\n"
             "    This means that the hardware acceleration feature has been disabled in the "
             "computer's BIOS.\n"
             "    Please enable this feature in your computer's BIOS.\n"
             "    Intel calls it 'VT-x'\n"
             "    AMD calls it 'AMD-V'\n"
             "    More information can be found here: ") +
         kVirtualizationArticle + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
}

// The closing line's reason for each row of the classification; a finish
// with the code of a failed build step is the build's own end.
int end_reason_of_row(int row, const VBOX_MACHINE& vm) {
  switch (row) {
    case 1:
    case 2:
    case 9:
      return kJobEndEnvironmentCleanup;
    case 3:
      return kJobEndNoAcceleration64Bit;
    case 4:
      return kJobEndServiceCrashed;
    case 5:
      return kJobEndVtDisabled;
    case 6:
      return kJobEndVtUnsupported;
    case 7:
      return kJobEndVtInUse;
    case 8:
      return kJobEndHostOutOfMemory;
    case 12:
      return kJobEndProcessIdNotFound;
    case 13:
    case 14:
      return kJobEndHostDriver;
    case 15:
      return kJobEndHypervisorSilent;
    default:
      return vm.failed_build_step.empty() ? kJobEndStartFailed : kJobEndBuildFailed;
  }
}

std::string end_detail(const START_FAILURE& failure, const VBOX_MACHINE& vm, int code) {
  if (failure.row == 10 && !vm.failed_build_step.empty()) {
    return vm.failed_build_step + " failed with result " + result_code_text(code);
  }
  return "start result " + result_code_text(code);
}

int row_of_host_fault(HOST_FAULT fault) {
  switch (fault) {
    case kHostFaultHypervisorInUse:
      return 7;
    case kHostFaultMemory:
      return 8;
    case kHostFaultDriver:
      return 13;
    case kHostFaultDriverAccess:
      return 14;
  }
  return 8;
}

// The row the markers in `text` decide (the firmware, the processor, then
// the host's table), false when it holds none.
bool classify_markers(const std::string& text, int code, START_FAILURE& failure) {
  if (shows_virtualization_disabled(text)) {
    failure = finish(5, bios_text(), kExitHypervisorFailure);
    return true;
  }
  if (shows_virtualization_missing(text)) {
    failure = finish(6,
                     "   NOTE: VirtualBox has reported an improperly configured virtual machine. "
                     "It was configured to require\n"
                     "    hardware acceleration for virtual machines, but your processor does "
                     "not support the required feature.\n"
                     "    Please report this issue to the project so that it can be "
                     "addresssed.\n",
                     code);
    return true;
  }
  if (const HOST_MARKER* marker = find_host_marker(text)) {
    const HOST_FAULT_ADVICE& advice = host_fault_advice(marker->fault);
    failure = temporary(row_of_host_fault(marker->fault), advice.advice, advice.reason);
    return true;
  }
  return false;
}

}  // namespace

START_FAILURE classify_start_failure(const VBOX_MACHINE& vm, int code) {
  if (code == kErrRegistrationProbeTimeout) {
    return temporary(1,
                     "    ZOREN will be notified that it needs to clean up the environment.\n"
                     "    This is a temporary problem and so this job will be rescheduled for "
                     "another time.\n",
                     kCleanUp);
  }
  if (code == kErrRegistrationProbeFailed) {
    return temporary(15,
                     "   NOTE: VirtualBox could not say whether the VM is registered.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n",
                     "VirtualBox not answering");
  }
  if (code == kErrStartTimeout) {
    return temporary(11,
                     "   NOTE: VirtualBox did not start the VM within the time limit.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n",
                     "VM Hypervisor failed to start the VM in a timely fashion.");
  }
  if (code == kErrProcessIdNotFound) {
    return temporary(12,
                     "   NOTE: VirtualBox started the VM, but the VM log did not name its "
                     "process.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n",
                     "VM Hypervisor started the VM, but its process could not be found.");
  }
  if (code == kErrProcessNotExited) {
    return temporary(2,
                     "   NOTE: VM was already running.\n"
                     "    ZOREN will be notified that it needs to clean up the environment.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n",
                     kCleanUp);
  }
  if (code == kErrInvalidParameter) {
    return temporary(3, "", "Please upgrade ZOREN to the latest version.");
  }
  if (code == kVbmServiceUnavailable) {
    START_FAILURE failure = finish(4,
                                   "    VboxSvc crashed while attempting to restore the current "
                                   "snapshot.  This is a critical\n"
                                   "    operation and this job cannot be recovered.\n",
                                   kExitHypervisorFailure);
    failure.tear_down = false;
    return failure;
  }
  // What startvm printed tells first; the VM log only when it has no marker.
  START_FAILURE failure;
  if (classify_markers(vm.start_output, code, failure)) return failure;
  if (classify_markers(vm.vm_log_tail, code, failure)) return failure;
  if (VBOX_MACHINE::is_session_lock_error(code)) {
    return temporary(9,
                     "   NOTE: VM session lock error encountered.\n"
                     "    ZOREN will be notified that it needs to clean up the environment.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n",
                     kCleanUp);
  }
  failure = finish(10, "", code);
  failure.print_logs = true;
  return failure;
}

JOB_END start_failure_end(const START_FAILURE& failure, const VBOX_MACHINE& vm, int code) {
  int reason = end_reason_of_row(failure.row, vm);
  std::string detail = end_detail(failure, vm, code);
  JOB_END end;
  if (failure.finish) {
    end = finish_end(reason, detail, failure.status);
    if (failure.tear_down) {
      // The flags of the last poll predate the start: whether the VM runs
      // now decides whether the power-off is sent.
      end.refresh_first = true;
      end.tear_down = kTearDownRemove;
    }
    end.save_progress = true;
    if (failure.print_logs) end.logs = kEndLogsAll;
  } else {
    end = temporary_end(reason, detail, kRetryLater, failure.reason);
    end.report_process_id = true;
    if (failure.row == 11 || failure.row == 12) {
      // The VM may be half started, or running: it must not run on until
      // the next try.
      end.refresh_first = true;
      end.tear_down = kTearDownPowerOff;
    }
    end.pause_seconds = 5;
  }
  end.explanation = failure.text;
  return end;
}

JOB_END handle_start_failure(int code, VBOX_MACHINE& vm) {
  // A start cut short by a quit, an abort, a lost client or a stop signal
  // ends as these do, after a look at what the start left running.
  if (stop_requested()) {
    vm.refresh_state(false);
    JOB_END stop = client_stop_end(read_client_requests(), true);
    if (stop.ends) return stop;
  }
  // The tail the last state poll left predates the failed start; the
  // markers that start wrote into the VM log are only in a fresh read, and
  // a log this start did not write (an earlier run's) tells nothing.
  std::string tail;
  if (vm.vm_log_written_by_start() && vm.read_vm_log(tail, true) == 0) {
    vm.vm_log_tail = tail;
  } else {
    vm.vm_log_tail.clear();
  }
  return start_failure_end(classify_start_failure(vm, code), vm, code);
}
