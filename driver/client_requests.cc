/*
 * Copies the client's flags into one value per pass, and turns changes of them into log lines. The
 * line functions remember the last state in the three variables below, which start as false and
 * are shared by all callers; the announce functions write what they return.
 */
#include "driver/client_requests.h"

#include <stdio.h>

#include "api/zoren_api.h"
#include "sys/log_prefix.h"
#include "sys/stop_request.h"

namespace {

bool task_suspended = false;
bool network_suspended = false;
bool preferences_read_once = false;

void write_line(const char* text) {
  char prefix[256];
  fprintf(stderr, "%s %s\n", log_prefix(prefix, sizeof(prefix)), text);
}

}  // namespace

CLIENT_REQUESTS read_client_requests() {
  CLIENT_REQUESTS requests;
  requests.suspend = client_status.is_suspended != 0;
  requests.suspend_network = client_status.suspend_network != 0;
  requests.quit = client_status.quit_requested != 0;
  requests.abort = client_status.abort_requested != 0;
  requests.client_lost = client_status.heartbeat_lost != 0;
  requests.preference_rereads = client_status.app_info_changes.load();
  requests.stop_signal = stop_signal_received();
  return requests;
}

bool take_preference_reread(const CLIENT_REQUESTS& requests, unsigned& taken) {
  // Tests for a difference, not for a single step: with a count of 3 and `taken` at 1, one call
  // returns true and sets `taken` to 3, so requests that pile up are answered together.
  if (requests.preference_rereads == taken) return false;
  taken = requests.preference_rereads;
  return true;
}

const char* suspension_change_line(bool suspended) {
  if (suspended == task_suspended) return nullptr;
  // Asking for the line uses up the change: a later call with the same value, also through
  // announce_suspension, gets null.
  task_suspended = suspended;
  return suspended ? "Client asked to suspend the task." : "Client asked to resume the task.";
}

const char* network_change_line(bool suspended) {
  if (suspended == network_suspended) return nullptr;
  network_suspended = suspended;
  return suspended ? "Client asked to suspend network access."
                   : "Client asked to resume network access.";
}

void announce_suspension(bool suspended) {
  if (const char* line = suspension_change_line(suspended)) write_line(line);
}

void announce_network_suspension(bool suspended) {
  if (const char* line = network_change_line(suspended)) write_line(line);
}

void announce_preference_reread() {
  if (preferences_read_once) {
    write_line("Client asked to re-read the preferences.");
  }
  preferences_read_once = true;
}

void reset_client_request_lines() {
  task_suspended = false;
  network_suspended = false;
  preferences_read_once = false;
}
