#include "driver/progress_file.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include "codes/error_codes.h"
#include "sys/log_prefix.h"
#include "sys/own_file.h"

namespace {

const char kProgressFile[] = "vbox_checkpoint.txt";
const char kProgressTempFile[] = "vbox_checkpoint.txt.tmp";

int report_save_failure(int code, const char* what) {
  char prefix[256];
  fprintf(stderr, "%s Could not save %s (%s failed: %d); keeping the previous one.\n",
          log_prefix(prefix, sizeof(prefix)), kProgressFile, what, code);
  unlink(kProgressTempFile);
  return code;
}

}  // namespace

void load_progress_file(double& run_seconds, double& cpu_seconds, VBOX_MACHINE& vm) {
  run_seconds = 0;
  cpu_seconds = 0;
  vm.desktop_port = 0;
  FILE* file = open_own_stream(kProgressFile, kOwnFileRead);
  if (!file) return;
  double run = 0, cpu = 0;
  int pf_host_port = 0, desktop_port = 0;
  int count = fscanf(file, "%lf %lf %d %d", &run, &cpu, &pf_host_port, &desktop_port);
  fclose(file);
  if (count != 4) return;
  // A run or CPU time that is not a finite, non-negative number would never
  // reach the job duration or the next checkpoint: such a file counts as
  // unreadable, a fresh start.
  if (!isfinite(run) || !isfinite(cpu) || run < 0 || cpu < 0) return;
  run_seconds = run;
  cpu_seconds = cpu;
  vm.effective_pf_host_port = pf_host_port;
  vm.desktop_port = desktop_port;
}

int save_progress_file(double run_seconds, double cpu_seconds, const VBOX_MACHINE& vm) {
  // Whatever stands at the temporary's name (one a crash left, or a
  // planted link) is removed and a file of this process's own created.
  int fd;
  if (open_own_file(kProgressTempFile, kOwnFileFresh, fd) != 0) {
    return report_save_failure(kErrFopen, "open()");
  }
  FILE* file = fdopen(fd, "w");
  if (!file) {
    close(fd);
    return report_save_failure(kErrFopen, "fdopen()");
  }
  bool written = fprintf(file, "%f %f %d %d\n", run_seconds, cpu_seconds, vm.effective_pf_host_port,
                         vm.desktop_port) > 0;
  written = fflush(file) == 0 && written;
  bool synced = written && fsync(fileno(file)) == 0;
  bool closed = fclose(file) == 0;
  if (!written || !closed) return report_save_failure(kErrFwrite, "write");
  if (!synced) return report_save_failure(kErrFsync, "fsync()");
  if (rename(kProgressTempFile, kProgressFile) != 0) {
    return report_save_failure(kErrRename, "rename()");
  }
  // Make the rename itself durable.
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}
