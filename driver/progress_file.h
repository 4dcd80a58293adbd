// vbox_checkpoint.txt: run time, CPU time and the two published host ports,
// kept across restarts of a task as one line "%f %f %d %d\n".
#ifndef VMPILOT_DRIVER_PROGRESS_FILE_H_
#define VMPILOT_DRIVER_PROGRESS_FILE_H_

#include "codes/error_codes.h"
#include "vm/vbox_machine.h"

// Clears the run and CPU seconds and desktop_port, then takes all four
// values from the file when it holds all four (the web-graphics host port
// into effective_pf_host_port). A missing or incomplete file leaves that
// port as the job file set it.
void load_progress_file(double& run_seconds, double& cpu_seconds, VBOX_MACHINE& vm);

// Writes the file through a temporary file in the same directory that is
// flushed to disk and then renamed over the old one, so a crash or a full
// disk never loses the last checkpoint. 0 on success; on failure the old
// file is left as it was, the failure is printed, and the result is kErrFopen
// (temporary file not created), kErrFwrite (write), kErrFsync (fsync) or kErrRename (rename).
int save_progress_file(double run_seconds, double cpu_seconds, const VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_PROGRESS_FILE_H_
