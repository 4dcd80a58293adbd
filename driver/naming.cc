/*
 * Derives the VM's name, its image file names and its CPU count from the job, the client's data
 * and the options. name_vm_and_images() feeds name_images() from the VM object and stores the
 * result there. The CPU count is worked out in two steps, the number asked for and then the limit,
 * which cpu_count_text() joins.
 */
#include "driver/naming.h"

#include <math.h>
#include <stdio.h>

#include <climits>

#include "xml/strings.h"

void name_images(const JOB_DESCRIPTION& job, bool standalone, const std::string& slot_path,
                 const std::string& result_name, int slot, int vm_image_index, VM_NAMES& names) {
  // Assigned, not appended, so that naming the same VM twice starts afresh before the += below.
  names.machine_name = "zoren_";
  names.disk_image_file = "vm_image.vdi";
  char name[256];
  if (standalone) {
    // Two standalone tasks on one host must not share a VM: the slot's
    // path tells them apart.
    names.machine_name += "standalone_" + md5_hex(slot_path).substr(0, 16);
    names.vm_description = "standalone";
    if (job.enable_floppyio) {
      snprintf(name, sizeof(name), "%s.%s", "vm_floppy", "img");
      names.floppy_image_file = name;
    }
  } else {
    names.machine_name += md5_hex(result_name).substr(0, 16);
    names.vm_description = result_name;
    // Index 0 keeps the plain name; any other, even a negative one, is put in: 3 gives
    // vm_image_3.vdi.
    if (vm_image_index != 0) {
      snprintf(name, sizeof(name), "%s_%d.%s", "vm_image", vm_image_index, "vdi");
      names.disk_image_file = name;
    }
    if (job.enable_floppyio) {
      snprintf(name, sizeof(name), "%s_%d.%s", "vm_floppy", slot, "img");
      names.floppy_image_file = name;
    }
  }
  if (job.enable_cache_disk) names.cache_disk_file = "vm_cache.vdi";
  if (job.enable_isocontextualization) names.context_iso_file = "vm_isocontext.iso";
}

void name_vm_and_images(VBOX_MACHINE& vm, bool standalone, const std::string& result_name, int slot,
                        int vm_image_index) {
  name_images(vm.job, standalone, standalone ? vm.slot_path() : std::string(), result_name, slot,
              vm_image_index, vm.names);
}

int cpu_count_asked(double ncpus, double nthreads) {
  if (!(ncpus > 1 || nthreads > 1)) return 1;
  // A given nthreads wins even when smaller: ncpus 8 with nthreads 1 gives 1, and ncpus 4 with
  // nthreads 2.5 gives 3.
  double wanted = ceil(nthreads != 0 ? nthreads : ncpus);
  // Converting NaN or a value beyond int is undefined: such a request
  // (e.g. "--nthreads nan") gets one CPU or the nearest int.
  if (isnan(wanted)) return 1;
  return wanted >= INT_MAX ? INT_MAX : wanted <= INT_MIN ? INT_MIN : static_cast<int>(wanted);
}

int cpu_count_allowed(int asked, int host_processors) {
  int limit = kMaxVirtualCpus;
  // A host count of 0 leaves the limit at 64; 6 lowers it to 6, and 128 does not raise it.
  if (host_processors > 0 && host_processors < limit) limit = host_processors;
  return asked > limit ? limit : asked;
}

std::string cpu_count_text(double ncpus, double nthreads, int host_processors) {
  return std::to_string(cpu_count_allowed(cpu_count_asked(ncpus, nthreads), host_processors));
}
