// The texts the client sends on the heartbeat and control slots, read as
// pure functions of the text so that they can be tested and fuzzed apart
// from the timer thread that applies them.
#ifndef VMPILOT_API_CLIENT_MESSAGES_H_
#define VMPILOT_API_CLIENT_MESSAGES_H_

#include "api/zoren_api.h"
#include "codes/error_codes.h"

// What one heartbeat message says.
struct HEARTBEAT_READING {
  bool heartbeat = false;  // "<heartbeat/>": the client is alive
  bool has_wss = false;    // a finite, in-range number after "<wss>"
  double wss = 0;
  bool has_max_wss = false;
  double max_wss = 0;
  bool suspend_network = false;  // the suspend_network element is true
};

HEARTBEAT_READING read_heartbeat_text(const char* text);

// The request flags that control messages change.
struct CONTROL_FLAGS {
  bool is_suspended = false;
  bool pending_suspend = false;
  bool quit_requested = false;
  bool abort_requested = false;
};

// What handling one control message asks its caller to do besides the flag
// changes, in this order: pause descendants, resume them, end the process.
struct CONTROL_EFFECTS {
  bool app_info_changed = false;  // count in client_status.app_info_changes
  bool pause_children = false;
  bool resume_children = false;
  int exit_status = -1;  // kExitTemporary or kExitAborted: the timer thread requests this exit
};

// Applies `text` to `flags`: suspend, resume, quit, abort and reread, in this
// order, any number of them in one message. A quit or abort already
// recorded is tried again, so one held back by a critical section
// (critical_depth > 0) ends the process at a later message.
CONTROL_EFFECTS apply_control_text(const char* text, const API_OPTIONS& options, int critical_depth,
                                   CONTROL_FLAGS& flags);

#endif  // VMPILOT_API_CLIENT_MESSAGES_H_
