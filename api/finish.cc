// The ends of the process: finish, temporary exit and the common exit path.
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api/api_state.h"
#include "api/end_line.h"
#include "sys/clock.h"
#include "sys/diagnostics.h"
#include "sys/own_file.h"
#include "sys/process_tree.h"
#include "sys/stop_request.h"
#include "xml/error_codes.h"

namespace {

// How long a finish waits for queued trickle-ups to be taken.
constexpr double kTrickleDrainSeconds = 30;

}  // namespace

void zoren_finish(int status) {
  char prefix[256];
  api_state.fraction_done = 1;
  // Trickle-ups still queued reach the client before the task is over.
  drain_trickle_queue(kTrickleDrainSeconds);
  fprintf(stderr, "%s called zoren_finish(%d)\n", api_time_prefix(prefix, sizeof prefix), status);
  note_finish_called();
  api_state.finishing = true;
  // Lets the timer thread post its last status first.
  sleep_seconds(2);
  api_state.timer_idle = true;
  if (api_state.options.slot_owner && status == kExitSuccess) {
    FILE* marker = open_own_stream("zoren_finish_called", kOwnFileRewrite);
    if (marker) fclose(marker);
  }
  api_exit(status);
}

int zoren_temporary_exit(int delay_seconds, const char* reason, bool notice) {
  FILE* marker = open_own_stream("zoren_temporary_exit", kOwnFileRewrite);
  if (!marker) return kErrFopen;
  fprintf(marker, "%d\n", delay_seconds);
  if (reason) {
    fprintf(marker, "%s\n", reason);
    if (notice) fprintf(marker, "notice\n");
  }
  fclose(marker);
  note_temporary_exit_called(delay_seconds);
  api_exit(kExitTemporary);
}

namespace {

double monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Ends the timer thread before exit handlers destroy what it uses. The wait
// is bounded, on the monotonic clock: the thread may be blocked on something
// the interrupted worker holds when the exit comes from the tick handler.
// The thread is joined only once it has said it returns, so the join itself
// cannot block; one that does not finish in time is left detached.
void stop_timer_thread() {
  api_state.timer_stopped = true;
  if (pthread_equal(pthread_self(), api_state.timer_thread)) return;
  if (!api_state.timer_started.exchange(false)) return;
  double deadline = monotonic_now() + 1;
  while (!api_state.timer_finished && monotonic_now() < deadline) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (api_state.timer_finished) {
    pthread_join(api_state.timer_thread, nullptr);
  } else {
    pthread_detach(api_state.timer_thread);
  }
}

}  // namespace

void stop_ticking() {
  stop_timer_thread();
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
}

void api_exit(int status) {
  // A VBoxManage command that runs now must not outlive the process.
  kill_running_command();
  write_end_line(status);
  stop_ticking();
  if (api_state.options.slot_owner && api_state.slot_lock.locked) {
    api_state.slot_lock.release("zoren_lockfile");
  }
  if (api_state.options.manage_children) terminate_descendants();
  end_diagnostics();
  fflush(nullptr);
  set_crash_exit_code(status);
  exit(status);
}

void api_exit_from_tick(int status) {
  kill_running_command();
  api_state.timer_stopped = true;
  write_end_line_from_tick(status);
  LOCK_FILE& lock = api_state.slot_lock;
  if (api_state.options.slot_owner && lock.locked) {
    close(lock.fd);
    lock.fd = -1;
    unlink("zoren_lockfile");
    lock.locked = false;
  }
  end_diagnostics();
  set_crash_exit_code(status);
  _exit(status);
}
