// The client API runtime: vmpilot's side of the connection to the ZOREN
// client.
//
// zoren_start_api() takes the slot lock, reads init_data.xml, attaches the
// shared block of message channels, installs the worker's SIGALRM handler
// and starts the 0.1 s timer thread, which signals the worker only to carry
// out what it decided (an exit; with self_suspend, holding still). Without
// init data or shared memory the program runs standalone. What the client asks for lands in
// `client_status`, which the driver reads directly. Every end of the process goes through
// zoren_finish() or zoren_temporary_exit().
//
// All calls are made from the main (worker) thread unless noted.
#ifndef VMPILOT_API_ZOREN_API_H_
#define VMPILOT_API_ZOREN_API_H_

#include <atomic>

#include "codes/error_codes.h"

struct TASK_INIT_DATA;

// Start-up switches: 0 off, anything else on.
struct API_OPTIONS {
  int reserved_0 = 0;
  int slot_owner = 0;       // take "zoren_lockfile"; write "zoren_finish_called"
  int watch_heartbeat = 0;  // read heartbeats, test the client's liveness
  int obey_control = 0;     // read control messages
  int post_status = 0;      // periodic status from the timer thread
  int self_suspend = 0;     // act on suspend/quit/abort/dead client by itself
  int reserved_6 = 0;
  int manage_children = 0;  // suspend, resume and kill descendants too
};

// The client's requests. Written by the timer thread (and the end of a
// critical section), read by the driver without a lock. A re-read of the
// preferences is counted in app_info_changes, which only the timer thread
// moves: the driver keeps the count it has acted on.
struct CLIENT_STATUS {
  std::atomic<int> heartbeat_lost{0};
  std::atomic<int> is_suspended{0};
  std::atomic<int> quit_requested{0};
  std::atomic<unsigned> app_info_changes{0};
  std::atomic<int> abort_requested{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int> suspend_network{0};
};

extern CLIENT_STATUS client_status;

// --- Start-up and init data -------------------------------------------------

// Starts the runtime once; 0 on success, or the failing step's code. May end
// the process through zoren_temporary_exit(600, ...) when the slot lock
// stays taken by another process.
int zoren_start_api(const API_OPTIONS& options);
bool zoren_is_standalone();
// Re-reads init_data.xml into the runtime's record: 0, kErrFopen when it cannot be
// opened, or the parser's error (the record is then left cleared).
int zoren_load_init_data();
// Copies the runtime's init data into `out`; always 0.
int zoren_get_init_data(TASK_INIT_DATA& out);
// "%H:%M:%S (pid):" into `buffer`, always NUL-terminated; returns `buffer`.
char* api_time_prefix(char* buffer, int size);
// The init data's checkpoint_period in whole seconds; 300 when not positive.
int checkpoint_period_seconds();

// --- Critical sections --------------------------------------------------------

// Quit, abort (and with self_suspend, suspend) wait while a section is open.
void enter_critical_section();
// Leaving the last level ends the process (kExitTemporary after quit, kExitAborted after abort)
// when such a request arrived meanwhile.
void leave_critical_section();

// --- Status reports, checkpoints, publications ----------------------------------

// Posts a status to the client: 0 when posted or standalone, kErrWrite when the
// status slot still holds an earlier message (this one is dropped).
int zoren_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received);
int zoren_report_basic_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// User plus system CPU seconds of the whole process (every thread), read at
// the call; 0 when they cannot be read.
double process_cpu_seconds();
// True when the checkpoint interval has run out; a true answer opens a
// critical section that zoren_checkpoint_done() closes.
bool zoren_should_checkpoint();
// The checkpoint is written: restarts the interval and leaves the section
// (which may end the process, see leave_critical_section). Returns 0.
int zoren_checkpoint_done();
// Queued for the graphics slot (at most 255 characters); ignored standalone.
void zoren_publish_graphics_url(const char* url);
void zoren_publish_desktop_addr(const char* address);

// --- Trickle-up messages ----------------------------------------------------------

// Writes "trickle_up.xml" and raises a notice for the client: 0, kErrFopen when the
// file cannot be opened, kErrWrite when the text is not written completely.
int zoren_send_trickle_up(const char* variety, const char* text);

// --- Ends of the process --------------------------------------------------------

// Ends the task for good with `status`.
[[noreturn]] void zoren_finish(int status);
// Ends this run; the client restarts the task after `delay_seconds`. `reason`
// may be null; `notice` is written only with a reason. Returns kErrFopen (and the
// process goes on) only when "zoren_temporary_exit" cannot be created.
int zoren_temporary_exit(int delay_seconds, const char* reason, bool notice);
// The common exit path: releases the slot lock and exits with
// client_exit_status(`status`).
[[noreturn]] void api_exit(int status);
// The exit status the client receives for `status`: its low byte, or 1 for
// a status that is not 0 but whose low byte is, which would read as success.
int client_exit_status(int status);

#endif  // VMPILOT_API_ZOREN_API_H_
