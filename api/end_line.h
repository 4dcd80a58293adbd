// The closing line: one "Job ended: ..." line in stderr.txt before every end
// of the process, written by the API's exit path so that no end is missed.
//
// The driver names the reason (codes/job_end.h) just before it ends the task;
// without one the exit path says what it knows ("finished", "temporary
// exit"). Run and CPU time are the job's own when the driver lets the API
// watch them, else this run's wall time and the process's CPU time;
// checkpoints are those completed in this run.
#ifndef VMPILOT_API_END_LINE_H_
#define VMPILOT_API_END_LINE_H_

#include <string>

// The reason (and a detail, may be null, copied and cut at 255 bytes) the
// next closing line gives. Worker thread only.
void zoren_set_end_reason(int reason, const char* detail);
// The closing line reads the job's run and CPU seconds from these (null:
// not watched). They must outlive the process's ends.
void zoren_watch_job_times(const double* run_seconds, const double* cpu_seconds);
// For the one end that returns from main: writes the closing line and gives
// back `status`.
int zoren_end_by_return(int status);

// --- The exit path's side ----------------------------------------------------

// Everything a closing line says. `restart_delay` < 0: not a temporary exit.
struct END_LINE_FIELDS {
  int reason = 0;
  std::string detail;
  int restart_delay = -1;
  int status = 0;  // beside it the client's exit status, where they differ
  double run_seconds = 0;
  double cpu_seconds = 0;
  int checkpoints = 0;
  int trickle_ups_left = 0;  // shown when not 0
};

// "Job ended: ...\n" without the prefix.
std::string format_end_line(const END_LINE_FIELDS& fields);

void note_end_start_time();  // at API start: base of the unwatched run time
void note_checkpoint_completed();
void note_finish_called();
void note_temporary_exit_called(int delay_seconds);
// The timer thread asks for an exit: the reason the tick's line will give.
void note_exit_from_timer(int reason);
// Trickle-ups a finish leaves undelivered.
void note_trickle_ups_left(int count);
// A stop signal cut a finish's wait: the line's reason becomes the signal,
// with the reason given so far in its detail.
void note_signal_during_finish(int signal);

// Forgets the reason, the figures and the checkpoints counted so far (for
// tests that bring many ends about in one process).
void reset_end_line();

// Writes the closing line once per process (later calls do nothing).
void write_end_line(int status);
// The tick handler's form: async-signal-safe calls only, a fixed line with
// the reason noted by note_exit_from_timer and the status.
void write_end_line_from_tick(int status);

#endif  // VMPILOT_API_END_LINE_H_
