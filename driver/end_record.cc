#include "driver/end_record.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/vm_clash.h"
#include "sys/log_prefix.h"
#include "sys/own_file.h"
#include "sys/stop_request.h"

namespace {

constexpr const char kEndRecordTempFile[] = "vbox_job_end.txt.tmp";

void write_output_file() {
  FILE* file = open_own_stream("output", kOwnFileRewrite);
  if (!file) return;
  fputs("Work Unit completed!\n", file);
  fclose(file);
}

bool stop_signal_came() { return stop_signal_received() != 0; }

// The VM counts as gone only when VirtualBox says it does not know it.
bool vm_still_registered(VBOX_MACHINE& vm) { return vm.is_vm_registered() != kErrNotFound; }

}  // namespace

bool read_end_record(END_RECORD& record) {
  FILE* file = open_own_stream(kEndRecordFile, kOwnFileRead);
  if (!file) return false;
  END_RECORD read;
  int output = 0;
  bool ok = fscanf(file, "%d %d %d", &read.status, &read.removal_attempts, &output) == 3 &&
            read.removal_attempts >= 0;
  fclose(file);
  if (!ok) return false;
  read.write_output = output != 0;
  record = read;
  return true;
}

int write_end_record(const END_RECORD& record) {
  // Written aside and renamed, so that a kill never leaves half a record.
  int fd;
  if (open_own_file(kEndRecordTempFile, kOwnFileFresh, fd) != 0) return kErrFopen;
  char line[64];
  int length = snprintf(line, sizeof line, "%d %d %d\n", record.status, record.removal_attempts,
                        record.write_output ? 1 : 0);
  bool written = write(fd, line, length) == length && fsync(fd) == 0;
  close(fd);
  if (!written || rename(kEndRecordTempFile, kEndRecordFile) != 0) {
    unlink(kEndRecordTempFile);
    return kErrFopen;
  }
  return 0;
}

// A stop signal cut the tear-down short: the VM is not left running, the
// end stays recorded for the next run to carry out, and the run ends at
// once. The job's work is done: its restart need not wait long. A
// power-off that the signal cut is tried again: commands begun after a
// stop run to their end.
JOB_END stop_during_end_end(int signal) {
  char detail[32];
  snprintf(detail, sizeof detail, "signal %d", signal);
  JOB_END end = temporary_end(kJobEndSignalled, detail, kRemovalRetryDelay, nullptr);
  end.refresh_first = true;
  end.tear_down = kTearDownPowerOffIfLive;
  char line[192];
  snprintf(line, sizeof line,
           "Received signal %d during the end of the job: stopping; the next run finishes the "
           "end recorded in %s.\n",
           signal, kEndRecordFile);
  end.message_after = {line};
  return end;
}

JOB_END removal_incomplete_end() {
  JOB_END end = temporary_end(kJobEndTemporaryExit, "the VM is still registered after its removal",
                              kRemovalRetryDelay, "VM could not be removed from VirtualBox.");
  end.message = {"NOTE: The VM is still registered in VirtualBox after it was removed.\n",
                 "  This might be a temporary problem and so this job will be rescheduled for "
                 "another time.\n"};
  return end;
}

JOB_END tear_down_for_end(VBOX_MACHINE& vm, int status, bool write_output) {
  END_RECORD record;
  END_RECORD earlier;
  if (read_end_record(earlier) && earlier.status == status) record = earlier;
  record.status = status;
  record.write_output = record.write_output || write_output;
  char prefix[256];
  if (write_end_record(record) != 0) {
    fprintf(stderr, "%s Could not record the end of the job in %s.\n",
            log_prefix(prefix, sizeof(prefix)), kEndRecordFile);
  }
  vm.tear_down(stop_signal_came);
  if (int signal = stop_signal_received()) return stop_during_end_end(signal);
  if (record.write_output) write_output_file();
  if (status != 0 || !vm_still_registered(vm)) return JOB_END();
  if (record.removal_attempts >= kRemovalAttempts) {
    fprintf(stderr,
            "%s NOTE: The VM is still registered after %d attempts to remove it; finishing the "
            "job anyway.\n",
            log_prefix(prefix, sizeof(prefix)), record.removal_attempts + 1);
    return JOB_END();
  }
  record.removal_attempts += 1;
  write_end_record(record);
  return removal_incomplete_end();
}

JOB_END recorded_end_of(const END_RECORD& record) {
  JOB_END end =
      finish_end(kJobEndRecordedEnd, "status " + std::to_string(record.status), record.status);
  end.refresh_first = true;
  end.tear_down = kTearDownRemove;
  end.write_output = record.write_output;
  return end;
}

JOB_END finish_recorded_end(VBOX_MACHINE& vm) {
  END_RECORD record;
  if (!read_end_record(record)) return JOB_END();
  char prefix[256];
  fprintf(stderr, "%s The job ended in an earlier run (status %d); finishing its clean-up.\n",
          log_prefix(prefix, sizeof(prefix)), record.status);
  vm.machine_ref = vm.names.machine_name;
  // The recorded end removes this slot's VM, never another's of its name.
  if (vm.is_vm_registered() == 0 && !vm.settings_file_in_slot(vm.registered_settings_file)) {
    vm.foreign_settings_file = vm.registered_settings_file;
    return count_vm_clash(vm);
  }
  return recorded_end_of(record);
}
