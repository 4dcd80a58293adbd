#include "driver/vm_clash.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/task_end.h"
#include "sys/log_prefix.h"
#include "sys/no_follow.h"
#include "sys/own_file.h"

namespace {

constexpr const char kVmClashTempFile[] = "vbox_vm_clash.txt.tmp";
constexpr const char kClashReason[] = "VM name in use by a VM outside this slot.";

// Replaced through a temporary created afresh, so that a kill never leaves
// half a count and nothing planted at either name is written through.
void write_vm_clash_count(int count) {
  int fd = -1;
  if (open_own_file(kVmClashTempFile, kOwnFileFresh, fd, 0644) != 0) return;
  char line[32];
  int length = snprintf(line, sizeof line, "%d\n", count);
  bool written = write(fd, line, length) == length;
  close(fd);
  if (!written || rename(kVmClashTempFile, kVmClashFile) != 0) unlink(kVmClashTempFile);
}

}  // namespace

int vm_clash_count() {
  int fd = -1;
  if (open_own_file(kVmClashFile, kOwnFileRead, fd) != 0) return 0;
  std::string text;
  int result = read_bounded(fd, 32, text);
  close(fd);
  if (result != 0) return 0;
  char* end = nullptr;
  long count = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || count < 0 || count > kVmClashLimit) return 0;
  return static_cast<int>(count);
}

void forget_vm_clashes() {
  unlink(kVmClashFile);
  unlink(kVmClashTempFile);
}

void end_for_vm_clash(const VBOX_MACHINE& vm) {
  const char* settings =
      vm.foreign_settings_file.empty() ? "(not named)" : vm.foreign_settings_file.c_str();
  int count = vm_clash_count() + 1;
  char prefix[256];
  log_prefix(prefix, sizeof(prefix));
  zoren_set_end_reason(kJobEndVmClash, settings);
  if (count >= kVmClashLimit) {
    forget_vm_clashes();
    fprintf(stderr,
            "%s ERROR: VM '%s' clashes with a VM whose settings file '%s' is outside this slot, "
            "for the %d. run in a row; the job cannot run here.\n",
            prefix, vm.names.machine_name.c_str(), settings, count);
    zoren_finish(kErrVmNotOurs);
  }
  write_vm_clash_count(count);
  fprintf(stderr,
          "%s NOTE: VM '%s' clashes with a VM whose settings file '%s' is outside this slot; "
          "that VM is not this job's and is left alone.\n"
          "%s   This might be a temporary problem and so this job will be rescheduled for "
          "another time.\n",
          prefix, vm.names.machine_name.c_str(), settings, prefix);
  end_temporarily(kRetryLater, kClashReason, false);
}
