/*
 * Keeps the streak of clashing runs in a small file and turns it into the way a run ends.
 * count_vm_clash reads the stored number, adds this run, stores the sum or removes the file, and
 * vm_clash_end picks the temporary or the final end from that same sum. A count that can't be read
 * is taken as 0, so the streak starts over. Nothing here notices a run without a clash: the caller
 * has to call forget_vm_clashes to break the streak.
 */
#include "driver/vm_clash.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "codes/error_codes.h"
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
  // If the write or the rename fails, the old count file stays as it was and the next run counts
  // from the earlier number.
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
  // Text without a leading number leaves end at its start. A number too big for long comes back as
  // LONG_MAX and fails the limit, as 4 does.
  if (end == text.c_str() || count < 0 || count > kVmClashLimit) return 0;
  return static_cast<int>(count);
}

void forget_vm_clashes() {
  unlink(kVmClashFile);
  unlink(kVmClashTempFile);
}

JOB_END vm_clash_end(const std::string& machine_name, const std::string& settings_file, int count) {
  const std::string settings = settings_file.empty() ? "(not named)" : settings_file;
  const std::string clash =
      "VM '" + machine_name + "' clashes with a VM whose settings file '" + settings + "'";
  if (count >= kVmClashLimit) {
    JOB_END end = finish_end(kJobEndVmClash, settings, kErrVmNotOurs);
    end.message = {"ERROR: " + clash + " is outside this slot, for the " + std::to_string(count) +
                   ". run in a row; the job cannot run here.\n"};
    return end;
  }
  JOB_END end = temporary_end(kJobEndVmClash, settings, kRetryLater, kClashReason);
  end.message = {
      "NOTE: " + clash + " is outside this slot; that VM is not this job's and is left alone.\n",
      "  This might be a temporary problem and so this job will be rescheduled for "
      "another time.\n"};
  return end;
}

JOB_END count_vm_clash(const VBOX_MACHINE& vm) {
  int count = vm_clash_count() + 1;
  // With a limit of 3, a stored 2 makes 3 here, so the files go and the end is final; a stored 1
  // makes 2, which is kept.
  if (count >= kVmClashLimit) {
    forget_vm_clashes();
  } else {
    write_vm_clash_count(count);
  }
  return vm_clash_end(vm.names.machine_name, vm.foreign_settings_file, count);
}
