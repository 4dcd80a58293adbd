/*
 * Puts api_state and client_status into a known start state, so that one test's requests,
 * trickle-ups and ticks do not leak into the next. A test resets first, then drives timer_tick by
 * hand through run_ticks. The file helpers read and write whole files as raw bytes.
 */
#include "api/api_testutil.h"

#include <fstream>
#include <sstream>

void reset_api_state(const API_OPTIONS& options, CLIENT_SHM* block) {
  API_STATE& s = api_state;
  s.options = options;
  s.standalone = block == nullptr;
  // Heartbeats arrive in the shared block; without one, none could move the deadline set below.
  if (s.standalone) s.options.watch_heartbeat = 0;
  s.block = block;
  s.api_init_data = TASK_INIT_DATA{};
  s.api_init_data.checkpoint_period = 300;
  s.api_init_data.fraction_done_end = 1;
  // Must follow the assignments above, since it refreshes the timer thread's copies from
  // api_init_data.
  publish_init_data_values();
  s.tick_count = 0;
  s.heartbeat_deadline = 300;
  s.critical_depth = 0;
  s.pending_suspend = false;
  s.seconds_to_checkpoint = 300;
  s.ready_to_checkpoint = false;
  s.fraction_done = -1;
  s.start_cpu_base = 0;
  s.last_cpu_time = 0;
  s.last_checkpoint_cpu_time = 0;
  s.finishing = false;
  s.timer_idle = false;
  s.exit_requested = false;
  s.exit_status = 0;
  s.timer_stopped = false;
  s.trickle_up_notice = false;
  s.trickle_queue.clear();
  s.trickle_head = TRICKLE_HEAD::kWaiting;
  s.trickle_settle_since = -1;
  s.trickle_taken_count = 0;
  s.graphics_url[0] = '\0';
  s.graphics_url_pending = false;
  s.desktop_addr[0] = '\0';
  s.desktop_addr_pending = false;
  s.worker_reachable = false;
  s.worker_signalled = false;
  s.worker_held = false;
  s.worker_signals = 0;

  client_status.heartbeat_lost = 0;
  client_status.is_suspended = 0;
  client_status.quit_requested = 0;
  client_status.app_info_changes = 0;
  client_status.abort_requested = 0;
  client_status.wss = 0;
  client_status.max_wss = 0;
  client_status.suspend_network = 0;
}

void run_ticks(int ticks) {
  for (int i = 0; i < ticks; ++i) {
    if (!timer_tick()) return;
  }
}

API_OPTIONS driver_api_options() {
  API_OPTIONS options;
  options.slot_owner = 1;
  options.watch_heartbeat = 1;
  options.obey_control = 1;
  return options;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A missing file and an empty one both yield an empty string.
  text << in.rdbuf();
  return text.str();
}

void write_text_file(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text can be read back at
  // once.
  std::ofstream(path, std::ios::binary) << text;
}
