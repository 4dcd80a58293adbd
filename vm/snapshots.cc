// Checkpoints as VirtualBox snapshots: take one, revert to the current
// one, and delete the others.
#include <math.h>
#include <stdio.h>

#include <string>

#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

// The elapsed seconds truncated toward zero, in decimal.
std::string whole_seconds_text(double seconds) {
  if (!isfinite(seconds) || fabs(seconds) >= 9e18) return "0";
  return std::to_string(static_cast<long long>(seconds));
}

constexpr const char kNoSnapshotsAnswer[] = "does not have any snapshots";

}  // namespace

int VBOX_MACHINE::take_snapshot(double elapsed_seconds) {
  say("%s Creating new snapshot for VM.\n");
  suspend_vm();
  VBM_ARGS command{"snapshot", machine_ref, "take", "zoren_" + whole_seconds_text(elapsed_seconds)};
  std::string output;
  int rc = vbm_command(command, output, "create new snapshot", {.timeout_seconds = 0});
  // The VM stays paused after a failed take; the driver decides what follows.
  if (rc) return rc;
  unsuspend_vm();
  refresh_state(false);
  rc = prune_snapshots(false);
  if (rc) return rc;
  say("%s Checkpoint completed.\n");
  return 0;
}

int VBOX_MACHINE::revert_to_snapshot() {
  say("%s Restore from previously saved snapshot.\n");
  VBM_ARGS command{"snapshot", machine_ref, "restorecurrent"};
  std::string output;
  int rc = vbm_command(command, output, "restore current snapshot",
                       {.retry_failures = false, .timeout_seconds = 0});
  if (rc == 0) say("%s Restore completed.\n");
  return rc;
}

int VBOX_MACHINE::find_snapshot(bool& found) {
  found = false;
  VBM_ARGS listing{"snapshot", machine_ref, "list"};
  std::string output;
  // A VM without snapshots makes the listing exit 1 with only this line.
  int rc = vbm_command(listing, output, "enumerate snapshot(s)",
                       {.accepted_answer = kNoSnapshotsAnswer});
  if (rc) return rc;
  found = lists_a_snapshot(output);
  return 0;
}

int VBOX_MACHINE::prune_snapshots(bool delete_all) {
  // Before the VM is removed, failures here are of no interest.
  const bool report = !delete_all;
  VBM_ARGS listing{"snapshot", machine_ref, "list"};
  std::string output;
  // A VM without snapshots makes the listing exit 1 with only this line.
  int rc = vbm_command(listing, output, "enumerate snapshot(s)",
                       {.report_errors = report,
                        .retry_failures = false,
                        .timeout_seconds = 0,
                        .accepted_answer = kNoSnapshotsAnswer});
  if (rc) return rc;
  for (const std::string& uuid : snapshots_to_delete(output, delete_all)) {
    say("%s Deleting stale snapshot.\n");
    VBM_ARGS deletion{"snapshot", machine_ref, "delete", uuid};
    std::string deletion_output;
    rc = vbm_command(deletion, deletion_output, "delete stale snapshot",
                     {.report_errors = report, .retry_failures = false, .timeout_seconds = 0});
    if (rc) return rc;
  }
  return 0;
}
