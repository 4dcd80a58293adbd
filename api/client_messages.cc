/*
 * Searches the client's message texts for fixed tags and turns them into values and decisions,
 * touching no process-wide state. Heartbeats become a reading; control texts change the caller's
 * flags in place and return effects. The caller must carry those out, since nothing here pauses a
 * process or exits.
 */
#include "api/client_messages.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codes/error_codes.h"
#include "xml/text_search.h"

namespace {

// The number right after `tag`, when it converts without a range error to
// a finite value. Text without digits converts to 0, which counts.
bool number_after(const char* text, const char* tag, double& out) {
  const char* at = strstr(text, tag);
  if (!at) return false;
  // strtod does not clear errno, so a stale ERANGE would reject a good number.
  errno = 0;
  double value = strtod(at + strlen(tag), nullptr);
  // "1e999" sets ERANGE; "inf" does not and is caught by isfinite. On failure `out` keeps its old
  // value.
  if (errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

}  // namespace

HEARTBEAT_READING read_heartbeat_text(const char* text) {
  HEARTBEAT_READING reading;
  reading.heartbeat = strstr(text, "<heartbeat/>") != nullptr;
  // The opening bracket keeps this tag from matching inside "<max_wss>".
  reading.has_wss = number_after(text, "<wss>", reading.wss);
  reading.has_max_wss = number_after(text, "<max_wss>", reading.max_wss);
  bool flag = false;
  reading.suspend_network = extract_flag(text, "suspend_network", flag) && flag;
  return reading;
}

CONTROL_EFFECTS apply_control_text(const char* text, const API_OPTIONS& options, int critical_depth,
                                   CONTROL_FLAGS& flags) {
  CONTROL_EFFECTS effects;
  bool self_suspend = options.self_suspend != 0;
  bool manage_children = options.manage_children != 0;

  if (strstr(text, "<suspend/>")) {
    if (!self_suspend) {
      flags.is_suspended = true;
    } else if (critical_depth > 0) {
      flags.pending_suspend = true;
    } else {
      flags.is_suspended = true;
      flags.pending_suspend = false;
      effects.pause_children = manage_children;
    }
  }
  if (strstr(text, "<resume/>")) {
    if (self_suspend) {
      // Both tests need is_suspended as it was before the resume clears it.
      if (flags.is_suspended && manage_children) effects.resume_children = true;
      if (!flags.is_suspended) flags.pending_suspend = false;
    }
    flags.is_suspended = false;
  }
  // Quit is tried before abort, so a message with both ends in kExitTemporary. Inside a critical
  // section, or without self_suspend, both flags are recorded and exit_status stays -1.
  if (flags.quit_requested || strstr(text, "<quit/>")) {
    flags.quit_requested = true;
    if (critical_depth == 0 && self_suspend) {
      effects.exit_status = kExitTemporary;
      return effects;
    }
  }
  if (flags.abort_requested || strstr(text, "<abort/>")) {
    flags.abort_requested = true;
    if (critical_depth == 0 && self_suspend) {
      effects.exit_status = kExitAborted;
      return effects;
    }
  }
  if (strstr(text, "<reread_app_info/>")) effects.app_info_changed = true;
  return effects;
}
