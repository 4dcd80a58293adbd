// Host faults that VirtualBox names when a VM cannot start or run: one
// table, a row per marker, each with the VERR_ name and the message text
// VirtualBox prints for it (it sometimes prints only one of the two), and
// the advice and reason the task's temporary exit gives. A fault of the
// host never ends the task as the job's fault.
#ifndef VMPILOT_VM_HOST_MARKERS_H_
#define VMPILOT_VM_HOST_MARKERS_H_

#include <string>

enum HOST_FAULT {
  kHostFaultHypervisorInUse,  // another hypervisor holds VT-x/AMD-V
  kHostFaultMemory,           // the host could not give VirtualBox memory
  kHostFaultDriver,           // the kernel driver is missing, stale or unloadable
  kHostFaultDriverAccess,     // the kernel driver is there but not for this user
};

struct HOST_MARKER {
  HOST_FAULT fault;
  const char* name;  // the VERR_ name; nullptr: VirtualBox prints only the text
  const char* text;  // the message text (a prefix of it); nullptr: only the name
};

struct HOST_FAULT_ADVICE {
  HOST_FAULT fault;
  const char* advice;  // printed before the temporary exit
  const char* reason;  // of the temporary exit
};

// The first row, in table order, whose name or text `text` holds; nullptr
// when none does.
const HOST_MARKER* find_host_marker(const std::string& text);
// True when `text` holds a marker of `fault`.
bool shows_host_fault(const std::string& text, HOST_FAULT fault);
const HOST_FAULT_ADVICE& host_fault_advice(HOST_FAULT fault);

// The markers of the two virtualization faults that finish the task: VT-x or
// AMD-V switched off in the firmware, and a processor without either.
bool shows_virtualization_disabled(const std::string& text);
bool shows_virtualization_missing(const std::string& text);

#endif  // VMPILOT_VM_HOST_MARKERS_H_
