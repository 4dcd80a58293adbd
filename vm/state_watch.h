// When the VM's state may have changed, so that the run loop asks
// VirtualBox ("showvminfo") then, and every kStatePollSafetySeconds as a
// safety net, instead of on every pass.
//
// VirtualBox says when the state changes: the VM process ends (watched
// through a pidfd, Linux 5.3 and later), and VBox.log gets a line for
// every change, from the VMM ("Changing the VM state from 'RUNNING' to
// 'SUSPENDING'") and, from 5.x on, from the console ("Console: Machine
// state changed to 'Paused'"). The VM control's own state-changing
// commands count as such a sign too. A sign asks on this pass and on the
// next (VirtualBox's answer may lag its log line by a moment). Without a
// pidfd, with a log whose news could not all be read, or before a state
// line has been seen since the VM's start, every pass asks, as a loop
// without this watch did.
#ifndef VMPILOT_VM_STATE_WATCH_H_
#define VMPILOT_VM_STATE_WATCH_H_

#include <sys/types.h>

#include <string>

// A change that leaves no sign (a VirtualBox that stopped logging a kind of
// change, a line lost to a log cut short) is still seen this late at most:
// 30 s keeps a steady hour at 120 calls, a thirtieth of one a second, and is
// short beside the loop's slow work on the state (checkpoints minutes apart).
constexpr double kStatePollSafetySeconds = 30;

struct STATE_WATCH {
  int process_fd = -1;  // pidfd of the confirmed VM process; -1: none
  int process_id = 0;   // the process it refers to
  // Since the VM's start: a state line was read; the last log poll read
  // every line the log gained.
  bool state_line_seen = false;
  bool log_followed = false;
  // A sign of change since the last poll, and the polls still owed for one.
  bool change_signalled = false;
  int confirm_polls = 0;
  double last_poll = -1;  // monotonic time of the last poll; -1: none
  // How far the search for the first state line has read the log copy
  // (which file, the offset, the line it ended inside).
  dev_t scan_device = 0;
  ino_t scan_inode = 0;
  off_t scan_offset = 0;
  std::string scan_partial;
};

// One line of VBox.log (without its line feed) is VirtualBox's own line
// for a state change: a time stamp, then the VMM's or the console's text.
// A guest's line ("Guest Log: ...") never is.
bool is_vm_state_line(const std::string& line);
// The complete lines (ending with a line feed) of `text` that are.
int count_vm_state_lines(const std::string& text);

// Until a state line has been seen, reads the open log copy `fd` on from
// where the last call stopped (from its start for another file or one that
// shrank) for one: the start's lines may lie far above the tail the log
// poll reads. Each byte is read once; lines longer than a state line are
// skipped.
void scan_for_state_line(STATE_WATCH& watch, int fd);

// Forgets the process and the log: a new start follows.
void reset_state_watch(STATE_WATCH& watch);
// Watches process `pid` (closing a process watched before). false, with no
// process watched, when the system gives no pidfd.
bool watch_vm_process(STATE_WATCH& watch, int pid);
// The watched process has ended (false when none is watched). Never blocks.
bool vm_process_ended(const STATE_WATCH& watch);
// What a log poll found: whether it read all the log gained since the
// last one, and how many state lines that held.
void note_vm_log_news(STATE_WATCH& watch, bool followed, int state_lines);
// The VM control changed the VM's state itself (pause, resume, snapshot).
void note_own_state_change(STATE_WATCH& watch);
// A poll was made at monotonic time `now`.
void note_state_polled(STATE_WATCH& watch, double now);
// This pass asks VirtualBox: a sign since the last poll (the process
// `ended`, a state line, an own change), a poll owed for one, no way to
// see signs, or the safety net's time. Takes the sign.
bool state_poll_due(STATE_WATCH& watch, bool ended, double now);

#endif  // VMPILOT_VM_STATE_WATCH_H_
