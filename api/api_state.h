// API_STATE: the client API runtime's process-wide state, and the runtime's
// internal steps shared between its source files.
//
// Start-up writes everything before the timer thread exists. Afterwards the
// worker (main) thread, its SIGALRM handler and the timer thread share the
// fields marked atomic; the worker alone touches api_init_data and the slot
// lock, and the timer thread reads the few init data values it needs from
// atomic copies refreshed after each read of init_data.xml. The timer
// thread raises SIGALRM in the worker only when it has decided something
// the worker must carry out (an exit, or holding still while suspended);
// the CPU time is read where it is needed, not sampled on a tick.
#ifndef VMPILOT_API_API_STATE_H_
#define VMPILOT_API_API_STATE_H_

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/zoren_api.h"
#include "ipc/client_shm.h"
#include "ipc/init_data.h"
#include "sys/lock_file.h"

// A trickle-up the client has not been seen to take.
struct TRICKLE_UP {
  std::string variety;
  std::string text;
};

// Where the first message of the trickle-up queue stands.
enum class TRICKLE_HEAD {
  kWaiting,  // not in "trickle_up.xml" yet
  kWritten,  // in the file; its notice not posted yet
  kPosted,   // its notice posted, not yet seen taken
};

// A message that a finish leaves undelivered; `sent`: its notice was posted.
struct TRICKLE_LEFT {
  std::string variety;
  bool sent = false;
};

// How a finish's wait for the trickle-up queue ended.
enum TRICKLE_DRAIN : int {
  kDrainDelivered = 0,  // every message was taken (or there is no client)
  kDrainIdle,           // no notice taken for the idle limit
  kDrainTooLong,        // the whole limit passed
  kDrainStopped,        // a stop signal, or the client quits, aborts or is gone
  kDrainNoTimer,        // the timer thread, which posts the notices, ended
};

struct API_STATE {
  API_OPTIONS options;
  bool standalone = false;
  CLIENT_SHM* block = nullptr;
  TASK_INIT_DATA api_init_data;
  LOCK_FILE slot_lock;

  // Serialises control-message handling with the end of a critical section.
  std::mutex status_mutex;
  // Keeps the two threads from writing status_out at the same moment.
  std::mutex status_post_mutex;
  // Guards the publication texts while one side copies them.
  std::mutex publication_mutex;

  std::atomic<int> tick_count{0};
  std::atomic<int> heartbeat_deadline{0};
  std::atomic<int> critical_depth{0};
  std::atomic<bool> pending_suspend{false};
  std::atomic<int> seconds_to_checkpoint{0};
  std::atomic<bool> ready_to_checkpoint{false};
  std::atomic<double> fraction_done{-1};
  double start_cpu_base = 0;
  std::atomic<double> last_cpu_time{0};
  std::atomic<double> last_checkpoint_cpu_time{0};
  std::atomic<bool> finishing{false};
  std::atomic<bool> timer_idle{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_status{0};
  std::atomic<bool> timer_stopped{false};
  std::atomic<bool> trickle_up_notice{false};
  // Trickle-ups not yet seen taken, in order, the one in "trickle_up.xml"
  // first (trickle.cc). Guarded by trickle_mutex, as are the two fields
  // after it.
  std::mutex trickle_mutex;
  std::deque<TRICKLE_UP> trickle_queue;
  TRICKLE_HEAD trickle_head = TRICKLE_HEAD::kWaiting;
  // Tick from which the file is left alone for the client to read; -1 none.
  int trickle_settle_since = -1;
  // Notices seen taken so far.
  std::atomic<int> trickle_taken_count{0};
  char graphics_url[256] = "";
  std::atomic<bool> graphics_url_pending{false};
  char desktop_addr[256] = "";
  std::atomic<bool> desktop_addr_pending{false};

  // Copies of init data values for the timer thread.
  std::atomic<int> client_pid{0};
  std::atomic<double> fraction_done_start{0};
  std::atomic<double> fraction_done_end{1};

  pthread_t worker_thread{};
  // The tick handler is installed and worker_thread names the worker, so
  // that a decision can be signalled to it.
  std::atomic<bool> worker_reachable{false};
  // A signal sent to the worker that its handler has not taken yet.
  std::atomic<bool> worker_signalled{false};
  // The worker holds still while suspended (in the handler, or at the end of
  // a critical section), so it needs no signal to do so.
  std::atomic<bool> worker_held{false};
  // Signals the timer thread has sent (or, before the worker is reachable,
  // would have sent) to the worker.
  std::atomic<int> worker_signals{0};
  pthread_t timer_thread{};
  // Whoever clears this owns the thread: api_exit joins it, or the thread,
  // ending by itself, detaches.
  std::atomic<bool> timer_started{false};
  // Set by the timer thread as it returns, so that a join never waits long.
  std::atomic<bool> timer_finished{false};
};

extern API_STATE api_state;

// Start-up short of the threads and timers: copies the options, starts the
// diagnostics unless they run already, clears the client's earlier requests,
// takes the slot lock when the process owns the slot, reads init_data.xml
// and attaches the shared block (a failure of either makes the runtime
// standalone), sets the CPU-time bases and the checkpoint countdown, and
// loads the trickle-up queue. 0 or the diagnostics' error.
int api_setup(const API_OPTIONS& options);
// Refreshes the timer thread's copies of init data values.
void publish_init_data_values();

// The timer thread's work after each 0.1 s sleep: nothing once idle; the
// final status while finishing; otherwise one tick, which takes heartbeat
// and control messages from the shared block and, every tenth tick, counts
// the checkpoint interval down, tests the client's liveness, posts the
// periodic status, moves the trickle-up queue on and posts pending
// publications. Returns false when the thread is to end.
bool timer_tick();
void* timer_thread_main(void*);
int start_timer_thread();
// Installs timer_signal_handler for SIGALRM (interrupted calls restarted)
// and makes the calling thread the worker that decisions are signalled to.
// 0, or sigaction's result.
int install_tick_handler();
// The worker's SIGALRM handler: carries out an exit the timer thread
// decided, and with self_suspend holds the worker while the task is
// suspended (leaving early when a critical section is open, and carrying
// out an exit decided meanwhile).
void timer_signal_handler(int signal);
// With self_suspend: the task is suspended, no critical section is open and
// the worker does not hold still yet.
bool worker_should_hold();
// Raises SIGALRM in the worker unless a signal it has not taken is under
// way; counted in worker_signals. Timer thread only.
void signal_worker();
bool client_gone();
void read_heartbeat_slot();
void handle_control_message(const char* text);
void wait_while_suspended(bool wait);
// Stores the exit, signals the worker to carry it out (killing managed
// descendants first, which is not safe inside the handler) and ends the
// timer thread.
void request_exit_from_timer(int status);
// api_exit as the tick handler carries it out: only async-signal-safe calls,
// so exit handlers do not run and no stream is flushed (standard error is
// unbuffered).
[[noreturn]] void api_exit_from_tick(int status);

// Ends the timer thread (waiting at most a second), so that it does not run
// while exit handlers take the process apart. Also registered with atexit
// for a plain return from main.
void stop_ticking();

// Trickle-up queue (trickle.cc): reads what an earlier run left queued in
// the slot (start-up); posts the notice, notes it taken and writes the next
// message once the client has taken the last one (timer thread, once a
// second); waits for the queue to be delivered (finish) while the client
// keeps taking notices, until none was taken for `idle_seconds` or
// `most_seconds` passed in all, returning a TRICKLE_DRAIN; and lists what is
// left.
void load_trickle_queue();
void advance_trickle_queue();
int drain_trickle_queue(double idle_seconds, double most_seconds);
std::vector<TRICKLE_LEFT> trickle_ups_left();

// The task's CPU time as the timer thread reports it: the process's CPU
// seconds now plus the start CPU base.
double timer_cpu_time();
bool post_periodic_status(double cpu_time, double checkpoint_cpu_time);
// Posts a pending web-graphics URL, then a pending remote-desktop address,
// to graphics_out, each only when the slot is free (once a second, from the
// timer thread); what cannot be posted stays pending. Nothing without a
// shared block.
void post_publications();

#endif  // VMPILOT_API_API_STATE_H_
