// The ends of the process: finish, temporary exit and the common exit path.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/api_state.h"
#include "api/end_line.h"
#include "codes/error_codes.h"
#include "sys/clock.h"
#include "sys/diagnostics.h"
#include "sys/own_file.h"
#include "sys/process_tree.h"
#include "sys/stop_request.h"

namespace {

// A finish waits for queued trickle-ups while the client keeps taking their
// notices: until none was taken for kTrickleIdleSeconds, and at most for
// kTrickleMostSeconds (16 waiting messages at 2 s each, and the client's
// own time).
constexpr double kTrickleIdleSeconds = 30;
constexpr double kTrickleMostSeconds = 120;

constexpr const char kFinishMarker[] = "zoren_finish_called";
constexpr const char kTemporaryExitMarker[] = "zoren_temporary_exit";

bool owns_slot() { return api_state.options.slot_owner && api_state.slot_lock.locked; }

// Names what the finish leaves undelivered, one line each, for stderr.txt
// and the closing line.
void report_trickle_ups_left(int drained) {
  char prefix[256];
  api_time_prefix(prefix, sizeof prefix);
  int signal = drained == kDrainStopped ? stop_signal_received() : 0;
  if (signal != 0) {
    fprintf(stderr, "%s Received signal %d: the finish stops waiting for trickle-ups.\n", prefix,
            signal);
    note_signal_during_finish(signal);
  }
  std::vector<TRICKLE_LEFT> left = trickle_ups_left();
  for (const TRICKLE_LEFT& t : left) {
    fprintf(stderr, "%s Trickle-up of variety %s not delivered (%s).\n", prefix, t.variety.c_str(),
            t.sent ? "sent, its notice not taken" : "queued");
  }
  note_trickle_ups_left(static_cast<int>(left.size()));
}

}  // namespace

int client_exit_status(int status) {
  int low_byte = status & 0xff;
  return status != 0 && low_byte == 0 ? kExitRuntimeFailed : low_byte;
}

void zoren_finish(int status) {
  char prefix[256];
  api_state.fraction_done = 1;
  // Trickle-ups still queued reach the client before the task is over.
  int drained = drain_trickle_queue(kTrickleIdleSeconds, kTrickleMostSeconds);
  if (drained != kDrainDelivered) report_trickle_ups_left(drained);
  fprintf(stderr, "%s called zoren_finish(%d)\n", api_time_prefix(prefix, sizeof prefix), status);
  note_finish_called();
  api_state.finishing = true;
  // Lets the timer thread post its last status first.
  sleep_seconds(2);
  api_state.timer_idle = true;
  // The slot keeps only the marker of the end that happened: a process
  // refused the lock meanwhile may have left its temporary exit's.
  if (owns_slot()) unlink(kTemporaryExitMarker);
  if (api_state.options.slot_owner && status == kExitSuccess) {
    FILE* marker = open_own_stream(kFinishMarker, kOwnFileRewrite);
    if (marker) fclose(marker);
  }
  api_exit(status);
}

int zoren_temporary_exit(int delay_seconds, const char* reason, bool notice) {
  FILE* marker = open_own_stream(kTemporaryExitMarker, kOwnFileRewrite);
  if (!marker) return kErrFopen;
  if (owns_slot()) unlink(kFinishMarker);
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

void stop_ticking() { stop_timer_thread(); }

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
  set_crash_exit_code(client_exit_status(status));
  exit(client_exit_status(status));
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
  set_crash_exit_code(client_exit_status(status));
  _exit(client_exit_status(status));
}
