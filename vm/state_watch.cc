/*
 * Collects signs that a VM's state may have changed and decides on each pass of a loop whether to
 * ask for it. The watched process, the log and the caller's own commands feed STATE_WATCH;
 * state_poll_due takes a pending sign and owes one further poll for it. The caller must report
 * each poll through note_state_polled, as the decision leaves last_poll alone.
 */
#include "vm/state_watch.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/process_tree.h"

namespace {

// The VMM's line (VMR3 state changes, every version) and the console's
// (5.x on). Older releases end the VMM's line with a full stop.
constexpr const char* kStateMarkers[] = {
    "Changing the VM state from '",
    "Console: Machine state changed to '",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips "HH:MM:SS.F..." and the blanks after it; false when the line does
// not start with a stamp of that form.
bool skip_stamp(const std::string& line, size_t& pos) {
  // Each run of digits may have any length but must end in its separator: "00:00:05 Console" fails
  // because a blank follows 05 instead of '.'.
  for (char separator : {':', ':', '.'}) {
    size_t start = pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    if (pos == start || pos >= line.size() || line[pos] != separator) return false;
    ++pos;
  }
  size_t start = pos;
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  if (pos == start || pos >= line.size() || (line[pos] != ' ' && line[pos] != '\t')) return false;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return true;
}

}  // namespace

bool is_vm_state_line(const std::string& line) {
  size_t pos = 0;
  if (!skip_stamp(line, pos)) return false;
  for (const char* marker : kStateMarkers) {
    std::string text(marker);
    // Compared at this position, not searched for: a guest's line has "Guest Log: " here and the
    // same words only later.
    if (line.compare(pos, text.size(), text) != 0) continue;
    // The state's name is closed by its quote.
    return line.find('\'', pos + text.size()) != std::string::npos;
  }
  return false;
}

int count_vm_state_lines(const std::string& text) {
  int count = 0;
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    if (is_vm_state_line(text.substr(begin, end - begin))) ++count;
    begin = end + 1;
  }
  return count;
}

void scan_for_state_line(STATE_WATCH& watch, int fd) {
  // Longer than any state line: the rest of such a line is not kept.
  constexpr size_t kMaxLineBytes = 512;
  if (watch.state_line_seen) return;
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  // The offset and the partial line belong to one file's content; kept for another, they would
  // skip its start and join unrelated text.
  if (info.st_dev != watch.scan_device || info.st_ino != watch.scan_inode ||
      info.st_size < watch.scan_offset) {
    watch.scan_device = info.st_dev;
    watch.scan_inode = info.st_ino;
    watch.scan_offset = 0;
    watch.scan_partial.clear();
  }
  char buffer[65536];
  while (watch.scan_offset < info.st_size && !watch.state_line_seen) {
    ssize_t n = pread(fd, buffer, sizeof buffer, watch.scan_offset);
    // The offset and partial line stay as they are, so the next call resumes here.
    if (n <= 0) return;
    watch.scan_offset += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        // Growth stops at 513 bytes, one over the limit, which marks the line as too long: 512
        // bytes are still tested below, 513 are dropped.
        if (watch.scan_partial.size() <= kMaxLineBytes) watch.scan_partial += buffer[i];
        continue;
      }
      if (watch.scan_partial.size() <= kMaxLineBytes && is_vm_state_line(watch.scan_partial)) {
        watch.state_line_seen = true;
      }
      watch.scan_partial.clear();
    }
  }
}

void reset_state_watch(STATE_WATCH& watch) {
  if (watch.process_fd >= 0) close(watch.process_fd);
  watch = STATE_WATCH();
}

bool watch_vm_process(STATE_WATCH& watch, int pid) {
  if (watch.process_fd >= 0 && watch.process_id == pid) return true;
  if (watch.process_fd >= 0) close(watch.process_fd);
  // Cleared before the new process is opened, so a failure leaves no closed descriptor behind in
  // the watch.
  watch.process_fd = -1;
  watch.process_id = 0;
  if (pid <= 0) return false;
  const int fd = open_process_fd(pid);
  if (fd < 0) return false;
  watch.process_fd = fd;
  watch.process_id = pid;
  return true;
}

bool vm_process_ended(const STATE_WATCH& watch) {
  if (watch.process_fd < 0) return false;
  // A pidfd becomes readable when its process ends; the zero timeout makes poll return at once.
  pollfd p = {watch.process_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void note_vm_log_news(STATE_WATCH& watch, bool followed, int state_lines) {
  // What could not be read may have held a change.
  if (!followed || state_lines > 0) watch.change_signalled = true;
  if (state_lines > 0) watch.state_line_seen = true;
  // Holds for the latest log poll only, so one complete poll makes up for an earlier incomplete
  // one.
  watch.log_followed = followed;
}

void note_own_state_change(STATE_WATCH& watch) { watch.change_signalled = true; }

void note_state_polled(STATE_WATCH& watch, double now) { watch.last_poll = now; }

bool state_poll_due(STATE_WATCH& watch, bool ended, double now) {
  if (ended || watch.change_signalled) {
    watch.change_signalled = false;
    // Set, not added to, so several signs together owe one extra poll. A sign on pass 3 asks on
    // passes 3 and 4.
    watch.confirm_polls = 1;
    return true;
  }
  if (watch.confirm_polls > 0) {
    --watch.confirm_polls;
    return true;
  }
  bool signs_seen = watch.process_fd >= 0 && watch.log_followed && watch.state_line_seen;
  if (!signs_seen) return true;
  // After a poll at 100, 129.9 is too early and 130 is due; a negative last_poll asks at once.
  return watch.last_poll < 0 || now - watch.last_poll >= kStatePollSafetySeconds;
}
