/*
 * Finds host faults in VirtualBox's text by plain, case-sensitive substring search. One table maps
 * markers to a kind of fault, and that kind is the key to a second table with the note and reason
 * to give. The checks for processor virtualization switched off or absent keep their own marker
 * lists, outside both tables. Everything here is constant data, so calls may come in any order.
 */
#include "vm/host_markers.h"

namespace {

// Row order decides which fault is reported when a text holds several markers. Names match as
// substrings, yet VERR_EM_NO_MEMORY does not contain VERR_NO_MEMORY, so each needs its own row.
const HOST_MARKER kHostMarkers[] = {
    {kHostFaultHypervisorInUse, "VERR_VMX_IN_VMX_ROOT_MODE",
     "VirtualBox can't operate in VMX root mode."},
    {kHostFaultHypervisorInUse, "VERR_SVM_IN_USE", "VirtualBox can't enable the AMD-V extension."},
    // 7.2.10 and later, when KVM is loaded but has not switched AMD-V on.
    {kHostFaultHypervisorInUse, "VERR_SVM_HOST_SVME_NOT_ENABLED",
     "Host API has not enabled SVME bit in EFER MSR."},
    // Followed by whatever code ring-0 gave; VERR_NOT_AVAILABLE alone says
    // nothing about the host.
    {kHostFaultHypervisorInUse, nullptr, "HM ring-0 init failed:"},
    {kHostFaultMemory, "VERR_EM_NO_MEMORY", nullptr},
    {kHostFaultMemory, "VERR_NO_MEMORY", nullptr},
    {kHostFaultMemory, "VERR_NO_LOW_MEMORY",
     "Out of memory condition when allocating memory with low physical backing."},
    {kHostFaultMemory, "VERR_NO_PHYS_MEMORY", nullptr},
    {kHostFaultMemory, "VERR_NO_CONT_MEMORY", nullptr},
    {kHostFaultMemory, "VERR_NO_PAGE_MEMORY", nullptr},
    {kHostFaultDriverAccess, "VERR_VM_DRIVER_NOT_ACCESSIBLE", "not accessible to the current user"},
    {kHostFaultDriver, "VERR_VM_DRIVER_LOAD_ERROR", nullptr},
    {kHostFaultDriver, "VERR_VM_DRIVER_OPEN_ERROR", nullptr},
    {kHostFaultDriver, "VERR_VM_DRIVER_NOT_INSTALLED", "Kernel driver not installed"},
    {kHostFaultDriver, "VERR_VM_DRIVER_VERSION_MISMATCH",
     "The VirtualBox kernel modules do not match this version of VirtualBox"},
    {kHostFaultDriver, "VERR_VMM_R0_VERSION_MISMATCH",
     "The VMMR0.r0 module version does not match"},
    {kHostFaultDriver, "VERR_SUP_DRIVERLESS", "Driverless mode"},
};

// Looked up by the fault field, not by position. The first row doubles as the fallback, so a new
// HOST_FAULT without a row here would get the note about another hypervisor.
const HOST_FAULT_ADVICE kAdvice[] = {
    {kHostFaultHypervisorInUse,
     "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration\n"
     "    for virtual machines feature in exclusive mode.\n",
     "Forign VM Hypervisor locked hardware acceleration features."},
    {kHostFaultMemory,
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     "VM Hypervisor was unable to allocate enough memory to start VM."},
    {kHostFaultDriver,
     "   NOTE: VirtualBox cannot use its kernel driver: it is not installed, not loaded, or was "
     "built for\n"
     "    another kernel or another version of VirtualBox.\n"
     "    Please rebuild the VirtualBox kernel modules (sudo /sbin/vboxconfig) and reboot.\n"
     "    This job will be rescheduled for another time.\n",
     "VirtualBox kernel driver unusable; rebuild the kernel modules (/sbin/vboxconfig) and "
     "reboot."},
    {kHostFaultDriverAccess,
     "   NOTE: The VirtualBox kernel driver is not accessible to the user that runs ZOREN.\n"
     "    Please add that user to the vboxusers group, then log in again or reboot.\n"
     "    This job will be rescheduled for another time.\n",
     "VirtualBox kernel driver not accessible; add the user to the vboxusers group."},
};

// A null part matches nothing, which lets a row leave out its name or text. An empty string would
// match every text, so rows must use nullptr instead.
bool holds(const std::string& text, const char* part) {
  return part && text.find(part) != std::string::npos;
}

}  // namespace

// The result points into the constant table: it stays valid for the whole run and is not to be
// freed.
const HOST_MARKER* find_host_marker(const std::string& text) {
  for (const HOST_MARKER& m : kHostMarkers) {
    if (holds(text, m.name) || holds(text, m.text)) return &m;
  }
  return nullptr;
}

// Looks past rows of other faults, so it can be true for a fault that find_host_marker does not
// return. For "HM ring-0 init failed: VERR_NO_MEMORY" that one returns the hypervisor row, while
// this is true for kHostFaultMemory as well.
bool shows_host_fault(const std::string& text, HOST_FAULT fault) {
  for (const HOST_MARKER& m : kHostMarkers) {
    if (m.fault == fault && (holds(text, m.name) || holds(text, m.text))) return true;
  }
  return false;
}

const HOST_FAULT_ADVICE& host_fault_advice(HOST_FAULT fault) {
  for (const HOST_FAULT_ADVICE& a : kAdvice) {
    if (a.fault == fault) return a;
  }
  return kAdvice[0];
}

// None of these names is in kHostMarkers, so a text with only these gives nullptr from
// find_host_marker and has to be tested here.
bool shows_virtualization_disabled(const std::string& text) {
  for (const char* marker : {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                             "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                             // The names of VirtualBox 5 and later.
                             "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED"}) {
    if (holds(text, marker)) return true;
  }
  return false;
}

bool shows_virtualization_missing(const std::string& text) {
  return holds(text, "VERR_VMX_NO_VMX") || holds(text, "VERR_SVM_NO_SVM");
}
