/*
 * Turns the client's standing flags into single stderr lines by comparing each flag with the value
 * seen last, kept in file-level variables. The suspension announcers pass the flag on to the line
 * functions and write only a non-null result, so calling them again with an unchanged flag stays
 * quiet.
 */
#include "driver/client_requests.h"

#include <stdio.h>

#include "sys/log_prefix.h"

namespace {

bool task_suspended = false;
bool network_suspended = false;
bool preferences_read_once = false;

void write_line(const char* text) {
  char prefix[256];
  fprintf(stderr, "%s %s\n", log_prefix(prefix, sizeof(prefix)), text);
}

}  // namespace

const char* suspension_change_line(bool suspended) {
  // Asking for the line also records the change, so a direct call here uses up the line that
  // announce_suspension would otherwise write for the same value.
  if (suspended == task_suspended) return nullptr;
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

void announce_quit() { write_line("Client asked to quit."); }

void announce_abort() { write_line("Client asked to abort the task."); }

void announce_client_lost() {
  write_line("Client lost (no heartbeat, or its process is gone): ending this run.");
}
