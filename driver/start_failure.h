// What a failed start of the VM means, and how the task then ends.
#ifndef VMPILOT_DRIVER_START_FAILURE_H_
#define VMPILOT_DRIVER_START_FAILURE_H_

#include <string>

#include "codes/job_end.h"
#include "vm/vbox_machine.h"

// Printed for a host whose hardware virtualization is off in the BIOS.
constexpr const char kVirtualizationArticle[] = "https://en.wikipedia.org/wiki/X86_virtualization";

// The rules of classify_start_failure are numbered 1 to this.
constexpr int kStartFailureRowCount = 15;

struct START_FAILURE {
  // The deciding rule, 1 to kStartFailureRowCount (11: start timed out; 12: no process id;
  // 13: the kernel driver cannot be used; 14: it is not accessible to this
  // user; 15: the registration probe failed).
  int row = 10;
  std::string text;    // explanation printed before the end; may be empty
  bool finish = true;  // finish with `status`, else a temporary exit
  int status = 0;
  const char* reason = nullptr;  // of the temporary exit
  bool tear_down = true;         // finish only
  bool print_logs = false;       // finish only
};

// Decides from the bring_up result, then from the markers in what startvm
// printed (start_output), then from those in the VM log text in vm_log_tail.
START_FAILURE classify_start_failure(const VBOX_MACHINE& vm, int code);

// The end a classified failure gives: its reason and detail, a finish
// (after the tear-down, unless the failure forbids it, and with the
// progress saved) or a temporary exit of kRetryLater (after the VM's
// process is reported, a VM that may run powered off, and 5 seconds);
// the explanation printed last, with the logs where the failure says.
JOB_END start_failure_end(const START_FAILURE& failure, const VBOX_MACHINE& vm, int code);

// Re-reads the VM log tail, so the markers the failed start wrote are seen,
// classifies, and returns the end (or, for a start cut short by a stop, the
// stop's end).
JOB_END handle_start_failure(int code, VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_START_FAILURE_H_
