// Whether a VM may use the CPU's hardware virtualization extensions.
#ifndef VMPILOT_VM_ACCELERATION_H_
#define VMPILOT_VM_ACCELERATION_H_

#include <string>

#include "vm/message_sink.h"

struct TASK_INIT_DATA;

// Decides from the host's CPU features, the client version and the task's
// CPU count; every reason to turn acceleration off is printed to `messages`. Clients after 7.2.16
// report a failed earlier attempt in vm_extensions_disabled; older ones are trusted only with
// several CPUs.
bool hardware_acceleration_allowed(const TASK_INIT_DATA& init_data,
                                   const std::string& cpu_count_text, MESSAGE_SINK& messages);

#endif  // VMPILOT_VM_ACCELERATION_H_
