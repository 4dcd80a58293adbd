// Start-up of the client API runtime: diagnostics, slot lock, init data,
// shared block, the worker's SIGALRM handler and the timer thread.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "api/api_state.h"
#include "api/end_line.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "sys/clock.h"
#include "sys/diagnostics.h"
#include "sys/files.h"
#include "sys/stop_request.h"
#include "xml/strings.h"

// Marks the version of the client interface in the executable's data.
extern "C" {
// Nothing refers to this array, so the attribute is needed to make the compiler keep it; extern
// "C" keeps its symbol name plain.
__attribute__((used)) char zoren_api_version_marker[] = "API_VERSION_7.5.0";
}

// One runtime per process: the worker and the timer thread both work on this object, so fields
// that both use need atomic access or a fixed order.
API_STATE api_state;
CLIENT_STATUS client_status;

namespace {

constexpr const char* kLockFileName = "zoren_lockfile";
constexpr const char* kInitDataFileName = "init_data.xml";
constexpr double kLockRetrySeconds = 35;
// Also the longest time a stop signal goes unnoticed during the wait for the lock.
constexpr double kLockWaitStep = 0.1;
// A stop is a quit: the client restarts the task as after one.
constexpr int kStopRetryDelay = 86400;
// Counted in ticks, not seconds: at ten ticks per second this is 30 s.
constexpr int kHeartbeatTicks = 300;
// A small stack, so code that runs on the timer thread must keep its local buffers small.
constexpr int kTimerStackBytes = 32768;

// Returns only with the lock held; otherwise the process ends here. The lock is tried once at the
// start and once more when the wait is over, not in between.
void take_slot_lock() {
  char prefix[256];
  int result = api_state.slot_lock.acquire(kLockFileName);
  if (result == 0) return;
  fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
          api_time_prefix(prefix, sizeof prefix), result, static_cast<int>(kLockRetrySeconds));
  // A stop signal ends the wait: the one who sent it is not kept 35 s.
  double deadline = monotonic_seconds() + kLockRetrySeconds;
  for (double now = monotonic_seconds(); now < deadline; now = monotonic_seconds()) {
    if (int signal = stop_signal_received()) {
      fprintf(stderr, "%s Received signal %d while waiting for the lockfile - exiting\n",
              api_time_prefix(prefix, sizeof prefix), signal);
      char detail[32];
      snprintf(detail, sizeof detail, "signal %d", signal);
      // The reason has to be set before the exit, which prints it in the closing line.
      zoren_set_end_reason(kJobEndSignalled, detail);
      zoren_temporary_exit(kStopRetryDelay, nullptr, false);
      // Reached only if zoren_temporary_exit returned because its marker file could not be
      // written.
      api_exit(kExitTemporary);
    }
    // The last step is cut short so that the wait does not run past the deadline: with 0.05 s left
    // it sleeps 0.05 s, not 0.1 s.
    sleep_until_monotonic(now + kLockWaitStep < deadline ? now + kLockWaitStep : deadline);
  }
  result = api_state.slot_lock.acquire(kLockFileName);
  if (result == 0) return;
  fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
          api_time_prefix(prefix, sizeof prefix), result);
  zoren_set_end_reason(kJobEndLockHeld, "another process holds zoren_lockfile");
  zoren_temporary_exit(600, "Waiting to acquire lock", false);
  // The marker file could not be written; running on beside the process
  // that holds the slot would let two copies work on one task.
  api_exit(kExitTemporary);
}

// Failing to attach is not an error for the caller: the task goes on standalone, and
// api_state.block is set only on success. A shm_key of -1 means a mapped file in the slot instead
// of a segment.
void attach_shared_block() {
  CLIENT_SHM* block = nullptr;
  int result;
  if (api_state.api_init_data.shm_key != -1) {
    result = attach_shmem(api_state.api_init_data.shm_key, &block);
  } else {
    result = map_shared_file(kSharedFileName, &block);
  }
  if (result != 0) {
    char prefix[256];
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            api_time_prefix(prefix, sizeof prefix), -1);
    api_state.standalone = true;
    return;
  }
  api_state.block = block;
}

}  // namespace

// Gives text such as "12:34:56 (789):" and returns the buffer itself, so it can stand directly
// among the arguments of fprintf. If a step fails, the name of the failed call takes the place of
// the time.
char* api_time_prefix(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  time_t now = time(nullptr);
  struct tm local;
  char clock_text[64];
  if (now == static_cast<time_t>(-1)) {
    bounded_copy(buffer, "time() failed", size);
  } else if (!localtime_r(&now, &local)) {
    bounded_copy(buffer, "localtime() failed", size);
  } else if (strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local) == 0) {
    bounded_copy(buffer, "strftime() failed", size);
  } else if (snprintf(buffer, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
    bounded_copy(buffer, "sprintf() failed", size);
  }
  buffer[size - 1] = '\0';
  return buffer;
}

// The fraction is dropped: 1.9 gives 1, and 0.5 gives the default of 300.
int checkpoint_period_seconds() {
  double period = api_state.api_init_data.checkpoint_period;
  // Also catches NaN and values that truncate to 0.
  if (!(period >= 1)) return 300;
  // Converting a double too large for an int is undefined, so 1e12 is held at INT_MAX.
  if (period >= INT_MAX) return INT_MAX;
  return static_cast<int>(period);
}

bool zoren_is_standalone() { return api_state.standalone; }

// The loader resets and refills api_init_data in place, so the timer thread needs its own copies
// of the values it uses, written here one by one.
void publish_init_data_values() {
  const TASK_INIT_DATA& data = api_state.api_init_data;
  api_state.client_pid.store(data.client_pid);
  api_state.fraction_done_start.store(data.fraction_done_start);
  api_state.fraction_done_end.store(data.fraction_done_end);
}

int zoren_load_init_data() {
  char prefix[256];
  TASK_INIT_DATA& data = api_state.api_init_data;
  // Clears what an earlier load left, so a field missing from the new file does not keep its old
  // value. The period gets its default before parsing for the same reason.
  data = TASK_INIT_DATA{};
  data.checkpoint_period = 300.0;
  int result = 0;
  FILE* file = open_stream(kInitDataFileName, "r");
  if (!file) {
    fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
            api_time_prefix(prefix, sizeof prefix));
    result = kErrFopen;
  } else {
    result = parse_init_data_file(file, data);
    fclose(file);
    if (result != 0) {
      fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
              api_time_prefix(prefix, sizeof prefix));
    }
  }
  // Done after a failure too, so the published values match api_init_data whatever the result.
  publish_init_data_values();
  return result;
}

// Returns 0 in standalone mode as well; `out` then holds what the last load left, defaults
// included.
int zoren_get_init_data(TASK_INIT_DATA& out) {
  out = api_state.api_init_data;
  return 0;
}

int api_setup(const API_OPTIONS& options) {
  note_end_start_time();
  api_state.options = options;
  // Comes before the lock and the init data, so that their messages already go to the log set up
  // here.
  if (!diagnostics_active()) {
    int result = start_diagnostics(kApiDiagnosticsFlags);
    if (result != 0) return result;
  }
  client_status.heartbeat_lost = 0;
  client_status.is_suspended = 0;
  client_status.quit_requested = 0;
  client_status.abort_requested = 0;

  // Taken before the slot's other files are read, so a second process leaves without using them.
  // The call may end the process.
  if (api_state.options.slot_owner) take_slot_lock();

  if (zoren_load_init_data() != 0) {
    api_state.standalone = true;
  } else {
    attach_shared_block();
  }

  // CPU time counts on from what earlier runs of the task used, so all three values start from the
  // same base.
  double base = api_state.api_init_data.wu_cpu_time;
  api_state.start_cpu_base = base;
  api_state.last_cpu_time = base;
  api_state.last_checkpoint_cpu_time = base;
  api_state.fraction_done = -1;
  api_state.seconds_to_checkpoint = checkpoint_period_seconds();

  // Changed in the runtime's copy, since the caller's options are const. It has to wait until the
  // mode is decided: a standalone task has no client to send heartbeats.
  if (api_state.standalone) api_state.options.watch_heartbeat = 0;
  load_trickle_queue();
  api_state.heartbeat_deadline = api_state.tick_count + kHeartbeatTicks;
  return 0;
}

// Must be called on the thread that is to act as worker, since its own id is recorded as the
// target for the tick signal.
int start_timer_thread() {
  api_state.worker_thread = pthread_self();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kTimerStackBytes);
  // Cleared before the thread exists; clearing it afterwards could overwrite what the new thread
  // has already set.
  api_state.timer_finished = false;
  int result = pthread_create(&api_state.timer_thread, &attributes, timer_thread_main, nullptr);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    char prefix[256];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            api_time_prefix(prefix, sizeof prefix), result);
    return result;
  }
  api_state.timer_started = true;
  // Registered only once the thread is running. A process that leaves through _exit skips it.
  atexit(stop_ticking);
  return 0;
}

// Three steps, each of which stops the start with its own error: setup, signal handler, timer
// thread. Standalone mode is not an error, so callers ask zoren_is_standalone about it.
int zoren_start_api(const API_OPTIONS& options) {
  int result = api_setup(options);
  if (result != 0) return result;

  // Before the thread, which may decide an exit at its first tick.
  result = install_tick_handler();
  if (result != 0) {
    perror("zoren start_timer_thread() sigaction");
    return result;
  }
  return start_timer_thread();
}
