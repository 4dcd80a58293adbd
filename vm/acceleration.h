// Whether a VM may use the CPU's hardware virtualization extensions.
#ifndef VMPILOT_VM_ACCELERATION_H_
#define VMPILOT_VM_ACCELERATION_H_

#include <string>
#include <vector>

struct TASK_INIT_DATA;

// One message as its parts, without the log prefix: printed in one write,
// each part after the prefix and a blank.
using MESSAGE = std::vector<std::string>;

struct ACCELERATION_VERDICT {
  bool allowed = true;
  std::vector<MESSAGE> reasons;  // why it is turned off, one message each
};

// Decides from the host's CPU features, the client version and the task's
// CPU count. Clients after 7.2.16 report a failed earlier attempt in
// vm_extensions_disabled; older ones are trusted only with several CPUs.
ACCELERATION_VERDICT decide_acceleration(const TASK_INIT_DATA& init_data,
                                         const std::string& cpu_count_text);

#endif  // VMPILOT_VM_ACCELERATION_H_
