// Names of the VM and its image files, and the virtual CPU count.
#ifndef VMPILOT_DRIVER_NAMING_H_
#define VMPILOT_DRIVER_NAMING_H_

#include <string>

#include "vm/vbox_machine.h"

// Sets machine_name, vm_description, disk_image_file and, when `job`
// enables them, floppy_image_file, cache_disk_file and context_iso_file.
// Standalone: "zoren_standalone_" and the first 16 hex digits of the MD5
// of `slot_path`, "vm_image.vdi", "vm_floppy.img".
// With a client: "zoren_" and the first 16 hex digits of the MD5 of
// `result_name`; "vm_image_<index>.vdi" when `vm_image_index` is not 0;
// "vm_floppy_<slot>.img".
void name_images(const JOB_DESCRIPTION& job, bool standalone, const std::string& slot_path,
                 const std::string& result_name, int slot, int vm_image_index, VM_NAMES& names);
// name_images for the VM's job and names, standalone with its slot path.
void name_vm_and_images(VBOX_MACHINE& vm, bool standalone, const std::string& result_name, int slot,
                        int vm_image_index);

// VirtualBox's own limit of virtual CPUs for one VM.
constexpr int kMaxVirtualCpus = 64;

// Number of virtual CPUs asked for: ceil(nthreads) when it was given, else
// ceil(ncpus), when either is above 1; otherwise 1. NaN gives 1, a value
// beyond int the nearest int.
int cpu_count_asked(double ncpus, double nthreads);
// `asked`, at most the host's processor count (when known: above 0) and
// kMaxVirtualCpus.
int cpu_count_allowed(int asked, int host_processors);
// cpu_count_allowed(cpu_count_asked(...)) as decimal text.
std::string cpu_count_text(double ncpus, double nthreads, int host_processors = 0);

#endif  // VMPILOT_DRIVER_NAMING_H_
