// The timer thread (0.1 s ticks: heartbeat, control messages, once a second
// the checkpoint countdown, liveness, notices and publications), the SIGALRM
// handler by which the worker carries out what the timer thread decided,
// and critical sections.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "api/api_state.h"
#include "api/client_messages.h"
#include "api/end_line.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "sys/clock.h"
#include "sys/process_tree.h"

namespace {

constexpr int kTicksPerSecond = 10;
// Counted in ticks of 0.1 s, so the client's pid is probed every 10 s and a heartbeat is good for
// 30 s.
constexpr int kTicksPerPidProbe = 100;
constexpr int kHeartbeatTicks = 300;

}  // namespace

// RUSAGE_SELF sums every thread of the process, so the figure does not
// depend on the thread that asks.
double process_cpu_seconds() {
  // User and system time are added together; a failed call yields 0 rather than an error.
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Periodic reports count from start_cpu_base, whereas zoren_checkpoint_done() adds wu_cpu_time
// from the init data.
double timer_cpu_time() { return process_cpu_seconds() + api_state.start_cpu_base; }

void enter_critical_section() { api_state.critical_depth.fetch_add(1); }

// Only the outermost leave acts on what arrived during the section: with depth 2 the first call
// just lowers it to 1. Quit is looked at before abort, and both before a postponed suspension.
void leave_critical_section() {
  int depth = api_state.critical_depth.load() - 1;
  if (depth < 0) depth = 0;
  api_state.critical_depth.store(depth);
  if (depth > 0) return;
  if (client_status.quit_requested) {
    zoren_set_end_reason(kJobEndQuit, "at the end of a critical section");
    api_exit(kExitTemporary);
  }
  if (client_status.abort_requested) {
    zoren_set_end_reason(kJobEndAborted, "at the end of a critical section");
    api_exit(kExitAborted);
  }
  if (api_state.options.self_suspend) {
    bool suspend_now = false;
    {
      // The same lock covers the read and write-back of these flags in handle_control_message(),
      // so a resume arriving now cannot be overwritten by a stale suspension.
      std::lock_guard<std::mutex> hold(api_state.status_mutex);
      if (api_state.pending_suspend) {
        api_state.pending_suspend = false;
        client_status.is_suspended = 1;
        suspend_now = true;
      }
    }
    // Waits after the lock is released. The timer thread needs that lock to handle the resume
    // message that ends the wait.
    if (suspend_now) wait_while_suspended(true);
  }
}

// With wait false only the descendants are paused, which is how the timer thread uses it; with
// true the calling thread also sleeps until is_suspended is cleared.
void wait_while_suspended(bool wait) {
  if (api_state.options.manage_children) pause_descendants(false);
  if (!wait) return;
  // An exit decided meanwhile interrupts the sleep through its signal.
  api_state.worker_held = true;
  while (client_status.is_suspended) sleep_seconds(1);
  api_state.worker_held = false;
}

// A worker that is already held, here or in the signal handler, needs no further signal, and one
// inside a critical section must be left to finish it.
bool worker_should_hold() {
  return api_state.options.self_suspend && client_status.is_suspended &&
         api_state.critical_depth == 0 && !api_state.worker_held;
}

void signal_worker() {
  // At most one signal is outstanding: the flag stays set until the handler clears it, so repeated
  // calls on later ticks do not pile up.
  if (api_state.worker_signalled.exchange(true)) return;
  api_state.worker_signals.fetch_add(1);
  if (api_state.worker_reachable) pthread_kill(api_state.worker_thread, SIGALRM);
}

// The default reason, a lost client, applies when the status is not kExitAborted and no quit was
// requested, as when timer_tick() passes 0 for a dead client.
void request_exit_from_timer(int status) {
  int reason = kJobEndClientLost;
  if (status == kExitAborted) {
    reason = kJobEndAborted;
  } else if (client_status.quit_requested) {
    reason = kJobEndQuit;
  }
  note_exit_from_timer(reason);
  if (api_state.options.manage_children) terminate_descendants();
  api_state.exit_status = status;
  // Set after exit_status, which the handler reads once it sees this flag, and before the signal
  // that makes the handler look.
  api_state.exit_requested = true;
  api_state.timer_stopped = true;
  signal_worker();
}

bool client_gone() {
  int pid = api_state.client_pid;
  bool dead;
  if (pid != 0) {
    // Only ESRCH counts as dead, since a process we may not signal fails with EPERM yet exists. On
    // ticks that are not multiples of 100 the client is taken to be alive.
    dead = api_state.tick_count % kTicksPerPidProbe == 0 && kill(pid, 0) != 0 && errno == ESRCH;
  } else {
    // Without a pid the heartbeat decides. One read at tick 1200 sets the deadline to 1500; the
    // check runs every tenth tick and needs a later tick, so it first fires at 1510.
    dead = api_state.tick_count > api_state.heartbeat_deadline;
  }
  if (!dead) return false;
  char prefix[256];
  fprintf(stderr, "%s%s", api_time_prefix(prefix, sizeof prefix),
          pid != 0 ? " ZOREN client no longer exists - exiting\n"
                   : " No heartbeat from client for 30 sec - exiting\n");
  return true;
}

void read_heartbeat_slot() {
  char text[kMsgBufferSize];
  if (!take(api_state.block->heartbeat_in, text)) return;
  HEARTBEAT_READING reading = read_heartbeat_text(text);
  // Every message taken from the slot rewrites this flag, while the memory figures below keep
  // their old values when the message lacks them.
  client_status.suspend_network = reading.suspend_network ? 1 : 0;
  // Only a message with a heartbeat in it extends the deadline; others leave it running.
  if (reading.heartbeat) api_state.heartbeat_deadline = api_state.tick_count + kHeartbeatTicks;
  if (reading.has_wss) client_status.wss = reading.wss;
  if (reading.has_max_wss) client_status.max_wss = reading.max_wss;
}

// Works on a copy of the flags: apply_control_text() updates the copy and returns the effects,
// then the result is written back under the lock.
void handle_control_message(const char* text) {
  CONTROL_EFFECTS effects;
  {
    std::lock_guard<std::mutex> hold(api_state.status_mutex);
    CONTROL_FLAGS flags;
    flags.is_suspended = client_status.is_suspended != 0;
    flags.pending_suspend = api_state.pending_suspend;
    flags.quit_requested = client_status.quit_requested != 0;
    flags.abort_requested = client_status.abort_requested != 0;
    effects = apply_control_text(text, api_state.options, api_state.critical_depth, flags);
    client_status.is_suspended = flags.is_suspended ? 1 : 0;
    api_state.pending_suspend = flags.pending_suspend;
    // Quit and abort are only ever raised here, never cleared, so a later message cannot withdraw
    // them.
    if (flags.quit_requested) client_status.quit_requested = 1;
    if (flags.abort_requested) client_status.abort_requested = 1;
    if (effects.app_info_changed) client_status.app_info_changes.fetch_add(1);
  }
  // Signalling descendants and ending the thread happen outside the lock.
  if (effects.pause_children) wait_while_suspended(false);
  if (effects.resume_children) pause_descendants(true);
  // A negative exit_status means the message asks for no exit; 0 is a real status.
  if (effects.exit_status >= 0) request_exit_from_timer(effects.exit_status);
}

// False ends the timer thread. True keeps it ticking, even when timer_idle leaves it nothing to
// do.
bool timer_tick() {
  if (api_state.timer_stopped) return false;
  if (api_state.timer_idle) return true;
  // On finishing, one last status goes out and the thread turns idle, so later ticks touch neither
  // the block nor the counters.
  if (api_state.finishing) {
    if (api_state.options.post_status) {
      double cpu = timer_cpu_time();
      api_state.last_cpu_time = cpu;
      post_periodic_status(cpu, api_state.last_checkpoint_cpu_time);
    }
    api_state.timer_idle = true;
    return true;
  }

  int tick = api_state.tick_count.fetch_add(1) + 1;
  if (api_state.block) {
    if (api_state.options.watch_heartbeat) read_heartbeat_slot();
    char text[kMsgBufferSize];
    if (api_state.options.obey_control && take(api_state.block->control_in, text)) {
      handle_control_message(text);
      // The message may have requested an exit, after which nothing more may be posted.
      if (api_state.timer_stopped) return false;
    }
  }
  // Also catches a suspension the worker could not hold for at once, having
  // been inside a critical section then.
  if (worker_should_hold()) signal_worker();
  // Everything below runs on each tenth tick, once a second.
  if (tick % kTicksPerSecond != 0) return true;

  // The countdown stands still while a checkpoint is due. From 2 it goes to 1 after one second and
  // to 0 after the next, which raises the flag.
  if (!api_state.ready_to_checkpoint && api_state.seconds_to_checkpoint.fetch_sub(1) - 1 <= 0) {
    api_state.ready_to_checkpoint = true;
  }

  // A client's death is not acted on inside a critical section. A pid probe missed that way comes
  // round again only 100 ticks later.
  if (api_state.critical_depth == 0 && api_state.options.watch_heartbeat && client_gone()) {
    char prefix[512];
    fprintf(stderr, "%s timer handler: client dead, exiting\n",
            api_time_prefix(prefix, sizeof prefix));
    // Without self_suspend the process is not ended; heartbeat_lost is set for others to act on
    // and the tick goes on.
    if (api_state.options.self_suspend) {
      request_exit_from_timer(0);
      return false;
    }
    client_status.heartbeat_lost = 1;
  }

  if (api_state.options.post_status && !client_status.is_suspended) {
    double cpu = timer_cpu_time();
    api_state.last_cpu_time = cpu;
    post_periodic_status(cpu, api_state.last_checkpoint_cpu_time);
  }

  advance_trickle_queue();
  post_publications();
  return true;
}

void* timer_thread_main(void*) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // Keeps the handler off this thread. Were it to hold here during a suspension, no one would read
  // the resume message.
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  do {
    sleep_seconds(0.1);
  } while (timer_tick());
  api_state.timer_finished = true;
  // Whoever clears timer_started first settles the thread's fate: if it is still set, the thread
  // detaches itself so that its resources are freed without a join.
  if (api_state.timer_started.exchange(false)) pthread_detach(pthread_self());
  return nullptr;
}

// Must run on the worker thread, because the caller is recorded as the target of signal_worker().
int install_tick_handler() {
  api_state.worker_thread = pthread_self();
  struct sigaction tick;
  tick.sa_handler = timer_signal_handler;
  sigemptyset(&tick.sa_mask);
  tick.sa_flags = SA_RESTART;
  int result = sigaction(SIGALRM, &tick, nullptr);
  // Set only once the handler is in place, since SIGALRM's default action would kill the process.
  if (result == 0) api_state.worker_reachable = true;
  return result;
}

// Only async-signal-safe calls: the worker may have been interrupted
// anywhere. SIGALRM stays blocked while the handler holds the worker, so an
// exit decided meanwhile is seen by the hold loop itself.
void timer_signal_handler(int) {
  // Restored at the end, so that interrupted code does not find errno changed by the sleep.
  int saved_errno = errno;
  // Cleared before the requests are read: one made after this point sends a new signal, and one
  // made earlier is seen below.
  api_state.worker_signalled = false;
  if (api_state.exit_requested) api_exit_from_tick(api_state.exit_status);
  // If the signal interrupted wait_while_suspended(), the worker is already held there, and a
  // second hold would clear worker_held too early.
  if (api_state.options.self_suspend && !api_state.worker_held) {
    api_state.worker_held = true;
    while (client_status.is_suspended && api_state.critical_depth == 0 &&
           !api_state.exit_requested) {
      sleep_seconds(1);
    }
    api_state.worker_held = false;
    if (api_state.exit_requested) api_exit_from_tick(api_state.exit_status);
  }
  errno = saved_errno;
}
