// Removal of the VM and its media: the final clean-up, and the purge of
// what an earlier run left registered around the job's disk image.
#include <stdio.h>

#include <string>

#include "codes/error_codes.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

// After the removal VirtualBox is given this long to let go of the files.
constexpr double kRemovalPauseSeconds = 5;
// How often a pause that may be cut short asks.
constexpr double kPauseStepSeconds = 0.1;

// Removal is best effort: failures only leave their trace record.
void run_removal(VBOX_MACHINE& vm, VBM_ARGS command, const char* item, bool retry = false) {
  std::string output;
  vm.vbm_command(command, output, item, {.report_errors = false, .retry_failures = retry});
}

// "closemedium <kind> <slot>/<file>", with "--delete" when the image file
// itself is to go.
VBM_ARGS close_medium(const VBOX_MACHINE& vm, const char* kind, const std::string& file,
                      bool delete_media) {
  VBM_ARGS command{"closemedium", kind, vm.slot_file(file)};
  if (delete_media) command.push_back("--delete");
  return command;
}

}  // namespace

int VBOX_MACHINE::unregister_vm(bool delete_media, bool (*cut_short)()) {
  const std::string& ref = machine_ref;
  auto cut = [cut_short] { return cut_short && cut_short(); };
  if (cut()) return 0;
  say("%s Deregistering VM.\n");
  prune_snapshots(true);
  if (cut()) return 0;
  if (hypervisor_newer_than(4, 2, 0)) {
    say("%s Removing network bandwidth throttle group from VM.\n");
    run_removal(*this, {"bandwidthctl", ref, "remove", ref + "_net"},
                "network throttle group (remove)");
  }
  if (cut()) return 0;
  say("%s Removing storage controller(s) from VM.\n");
  run_removal(*this, {"storagectl", ref, "--name", "Hard Disk Controller", "--remove"},
              "deregister storage controller (fixed disk)");
  if (job.enable_floppyio) {
    run_removal(*this, {"storagectl", ref, "--name", "Floppy Controller", "--remove"},
                "deregister storage controller (floppy disk)");
  }
  if (cut()) return 0;
  say("%s Removing VM from VirtualBox.\n");
  run_removal(*this, {"unregistervm", ref, "--delete"}, "delete VM");
  if (cut()) return 0;
  if (job.enable_isocontextualization) {
    say("%s Removing virtual ISO 9660 disk from VirtualBox.\n");
    run_removal(*this, close_medium(*this, "dvd", names.context_iso_file, delete_media),
                "remove virtual ISO 9660 disk");
    if (job.enable_cache_disk) {
      say("%s Removing virtual cache disk from VirtualBox.\n");
      run_removal(*this, close_medium(*this, "disk", names.cache_disk_file, delete_media),
                  "remove virtual cache disk");
    }
  } else {
    say("%s Removing virtual disk drive from VirtualBox.\n");
    run_removal(*this, close_medium(*this, "disk", names.disk_image_file, delete_media),
                "remove virtual disk");
  }
  if (job.enable_floppyio) {
    say("%s Removing virtual floppy disk from VirtualBox.\n");
    run_removal(*this, close_medium(*this, "floppy", names.floppy_image_file, delete_media),
                "remove virtual floppy disk");
  }
  return 0;
}

int VBOX_MACHINE::purge_stale_vm() {
  VBM_ARGS query{"showhdinfo", slot_file(names.disk_image_file)};
  std::string output;
  int rc = vbm_command(query, output, "get HDD info", {});
  if (rc) return rc;

  std::string owner;
  if (!parse_disk_owner_uuid(output, owner)) {
    // Registered but attached to no VM: release the media, keep the files.
    run_removal(*this, close_medium(*this, "disk", names.disk_image_file, false),
                "remove virtual disk");
    if (job.enable_floppyio) {
      run_removal(*this, close_medium(*this, "floppy", names.floppy_image_file, false),
                  "remove virtual floppy disk");
    }
    if (job.enable_isocontextualization) {
      run_removal(*this, close_medium(*this, "dvd", names.context_iso_file, false),
                  "remove virtual ISO 9660 disk", true);
      if (job.enable_cache_disk) {
        run_removal(*this, close_medium(*this, "disk", names.cache_disk_file, false),
                    "remove virtual cache disk", true);
      }
    }
    return 0;
  }
  // A VM of an earlier run in this slot owns the disk: remove it by its
  // UUID. One whose settings file lies elsewhere is someone else's.
  rc = check_vm_is_ours(owner);
  if (rc != 0 && rc != kErrNotFound) return rc;
  machine_ref = owner;
  return unregister_vm(false);
}

void VBOX_MACHINE::tear_down(bool (*cut_short)()) {
  power_off();
  unregister_vm(true, cut_short);
  if (!cut_short) {
    context.clock->sleep(kRemovalPauseSeconds);
    return;
  }
  const double deadline = context.clock->monotonic() + kRemovalPauseSeconds;
  for (double now = context.clock->monotonic(); now < deadline; now = context.clock->monotonic()) {
    if (cut_short()) return;
    context.clock->sleep_until(now + kPauseStepSeconds < deadline ? now + kPauseStepSeconds
                                                                  : deadline);
  }
}
