/*
 * Carries the end of a job across restarts: the status, the count of failed removals and the
 * output choice are recorded before the VM is torn down, so that a later run can complete an
 * interrupted end. tear_down_for_end() keeps the record and may put the job off for another try;
 * finish_recorded_end() picks the record up in a later run and takes the same path before it
 * reports the status.
 */
#include "driver/job_end.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "api/zoren_api.h"
#include "driver/task_end.h"
#include "sys/log_prefix.h"
#include "xml/error_text.h"

namespace {

constexpr const char kJobEndTempFile[] = "vbox_job_end.txt.tmp";

void write_output_file() {
  FILE* file = fopen("output", "w");
  if (!file) return;
  fputs("Work Unit completed!\n", file);
  fclose(file);
}

// The VM counts as gone only when VirtualBox says it does not know it.
bool vm_still_registered(VBOX_MACHINE& vm) { return vm.is_vm_registered() != ERR_NOT_FOUND; }

}  // namespace

bool read_job_end(JOB_END_RECORD& record) {
  FILE* file = fopen(kJobEndFile, "r");
  if (!file) return false;
  JOB_END_RECORD read;
  int output = 0;
  // All three numbers must convert: "0 1" yields 2 and is refused. The caller's record is assigned
  // only after these checks.
  bool ok = fscanf(file, "%d %d %d", &read.status, &read.removal_attempts, &output) == 3 &&
            read.removal_attempts >= 0;
  fclose(file);
  if (!ok) return false;
  read.write_output = output != 0;
  record = read;
  return true;
}

int write_job_end(const JOB_END_RECORD& record) {
  // Written aside and renamed, so that a kill never leaves half a record.
  unlink(kJobEndTempFile);
  int fd = open(kJobEndTempFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return ERR_FOPEN;
  // With 32-bit ints the longest line is 11 + 1 + 11 + 1 + 1 + 1 = 26 characters.
  char line[64];
  int length = snprintf(line, sizeof line, "%d %d %d\n", record.status, record.removal_attempts,
                        record.write_output ? 1 : 0);
  // The data must reach the disk before rename() makes it the record; a short write counts as a
  // failure.
  bool written = write(fd, line, length) == length && fsync(fd) == 0;
  close(fd);
  if (!written || rename(kJobEndTempFile, kJobEndFile) != 0) {
    unlink(kJobEndTempFile);
    return ERR_FOPEN;
  }
  return 0;
}

void tear_down_for_end(VBOX_MACHINE& vm, int status, bool write_output) {
  JOB_END_RECORD record;
  JOB_END_RECORD earlier;
  // Only a record with the same status carries over its attempt count and output choice; another
  // status starts again from the defaults.
  if (read_job_end(earlier) && earlier.status == status) record = earlier;
  record.status = status;
  record.write_output = record.write_output || write_output;
  char prefix[256];
  if (write_job_end(record) != 0) {
    fprintf(stderr, "%s Could not record the end of the job in %s.\n",
            log_prefix(prefix, sizeof(prefix)), kJobEndFile);
  }
  vm.tear_down();
  if (record.write_output) write_output_file();
  // Only a job that ended with status 0 is held back for a VM that is still registered.
  if (status != 0 || !vm_still_registered(vm)) return;
  if (record.removal_attempts >= kRemovalAttempts) {
    fprintf(stderr,
            "%s NOTE: The VM is still registered after %d attempts to remove it; finishing the "
            "job anyway.\n",
            log_prefix(prefix, sizeof(prefix)), record.removal_attempts + 1);
    return;
  }
  // Counted before the job is put off, so that the next run reads the higher number and the
  // retries come to an end.
  record.removal_attempts += 1;
  write_job_end(record);
  // Called ahead of fprintf because prefix is passed twice and the order in which arguments are
  // evaluated is unspecified.
  log_prefix(prefix, sizeof(prefix));
  fprintf(stderr,
          "%s NOTE: The VM is still registered in VirtualBox after it was removed.\n"
          "%s   This might be a temporary problem and so this job will be rescheduled for "
          "another time.\n",
          prefix, prefix);
  end_temporarily(kRemovalRetryDelay, "VM could not be removed from VirtualBox.", false);
}

void finish_recorded_end(VBOX_MACHINE& vm) {
  JOB_END_RECORD record;
  if (!read_job_end(record)) return;
  char prefix[256];
  fprintf(stderr, "%s The job ended in an earlier run (status %d); finishing its clean-up.\n",
          log_prefix(prefix, sizeof(prefix)), record.status);
  vm.machine_ref = vm.machine_name;
  vm.refresh_state(false);
  tear_down_for_end(vm, record.status, record.write_output);
  zoren_finish(record.status);
}
