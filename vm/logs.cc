// The VM's logs: copies in the slot directory that outlive the VM, their
// tails, failure dumps, guest log lines and the well-known failure markers.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "sys/files.h"
#include "sys/log_copy.h"
#include "sys/no_follow.h"
#include "sys/own_file.h"
#include "vm/host_markers.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

// The tail option reads only this much from the end of a file.
constexpr size_t kLogTailBytes = 8192;

// Reads `path` whole, or with `tail` its last 8 KB from a line boundary,
// every byte (a NUL the guest wrote is an ordinary character). A read
// failure leaves the text empty.
void read_log_text(const std::string& path, std::string& text, bool tail) {
  text.clear();
  int fd;
  if (open_own_file(path.c_str(), kOwnFileRead, fd) != 0) return;
  struct stat info;
  if (fstat(fd, &info) == 0) {
    read_tail(fd, tail ? kLogTailBytes : static_cast<size_t>(info.st_size), text);
  }
  close(fd);
  if (tail) cut_to_line_boundary(text);
}

// The text as it is printed: a NUL byte shows as "\0" instead of ending it.
std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

// Opens the VM's own log, which lies below the slot: no link in any
// component below it is followed.
int open_vm_log(const VBOX_MACHINE& vm, const std::string& path) {
  int fd;
  const char* base = vm.context.slot_dir.empty() ? nullptr : vm.context.slot_dir.c_str();
  return open_file_no_follow(path.c_str(), false, fd, base) == 0 ? fd : -1;
}

// Opens the service log in VirtualBox's home, which is often reached
// through a link itself: links are followed, but only a regular file is
// opened, and without blocking.
int open_service_log(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Brings the slot copy of a log up to date with its source (opened, or -1
// when there is none to copy; left open). 0, or kErrNotFound (with the warnings) when there is
// no copy. `stale` says whether the last refresh had no source: the stale
// warning, and the missing one when no copy stands in either, come once
// when the source goes missing, not on every pass while it stays away.
// `current` says whether the copy was brought up to date.
int refresh_log_copy(int source_fd, const std::string& copy, LOG_COPY_MARK& mark, bool& stale,
                     bool& current, const char* stale_warning, const char* missing_warning,
                     MESSAGE_SINK& messages) {
  bool was_stale = stale;
  current = false;
  if (source_fd >= 0) {
    current = update_log_copy(source_fd, copy.c_str(), mark) == 0;
    stale = false;
  } else {
    if (!stale) say(messages, stale_warning);
    stale = true;
  }
  struct stat info;
  if (lstat(copy.c_str(), &info) != 0) {
    if (!was_stale || source_fd >= 0) say(messages, missing_warning);
    return kErrNotFound;
  }
  return 0;
}

bool same_log_stamp(const LOG_STAMP& a, const LOG_STAMP& b) {
  return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds &&
         a.fraction == b.fraction;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_copy_mark(const LOG_COPY_MARK& a, const LOG_COPY_MARK& b) {
  return a.device == b.device && a.inode == b.inode && a.copied == b.copied &&
         same_time(a.modified, b.modified) && a.copy_device == b.copy_device &&
         a.copy_inode == b.copy_inode && a.copy_size == b.copy_size;
}

// The copy is the regular file the mark says it wrote.
bool is_copy(const struct stat& copy, const LOG_COPY_MARK& mark) {
  return S_ISREG(copy.st_mode) && copy.st_dev == mark.copy_device &&
         copy.st_ino == mark.copy_inode && copy.st_size == mark.copy_size;
}

// What stands at the VM log's path, looked at through its directories
// without following a link, the name itself not followed either.
int stat_vm_log(const VBOX_MACHINE& vm, struct stat& info) {
  int dir_fd;
  const char* base = vm.context.slot_dir.empty() ? nullptr : vm.context.slot_dir.c_str();
  int result = open_directory_no_follow((vm.names.machine_name + "/Logs").c_str(), dir_fd, base);
  if (result != 0) return result;
  if (fstatat(dir_fd, "VBox.log", &info, AT_SYMLINK_NOFOLLOW) != 0) result = kErrNotFound;
  close(dir_fd);
  if (result == 0 && !S_ISREG(info.st_mode)) result = kErrFopen;
  return result;
}

ssize_t pread_retrying(int fd, char* buffer, size_t size, off_t at) {
  for (;;) {
    ssize_t n = pread(fd, buffer, size, at);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The log's last bytes read (up to `read`) are still what `raw_tail` ends
// with: the log was only appended to, not rewritten in place.
bool same_end(int source_fd, off_t read, const std::string& raw_tail) {
  constexpr size_t kOverlap = 64;
  size_t size = raw_tail.size() < kOverlap ? raw_tail.size() : kOverlap;
  if (static_cast<off_t>(size) > read) return false;
  char bytes[kOverlap];
  return pread_retrying(source_fd, bytes, size, read - static_cast<off_t>(size)) ==
             static_cast<ssize_t>(size) &&
         memcmp(bytes, raw_tail.data() + raw_tail.size() - size, size) == 0;
}

// Appends the log's bytes [from, to) to the copy `out` at `out_at`, and
// keeps the last kLogTailBytes of the copy in `raw_tail`.
int append_to_copy(int source_fd, int out, off_t from, off_t to, off_t out_at,
                   std::string& raw_tail) {
  char buffer[kLogTailBytes];
  for (off_t at = from; at < to;) {
    size_t want =
        static_cast<size_t>(to - at) < sizeof buffer ? static_cast<size_t>(to - at) : sizeof buffer;
    ssize_t n = pread_retrying(source_fd, buffer, want, at);
    if (n <= 0) return kErrFread;  // shrank while read: start afresh next time
    size_t got = static_cast<size_t>(n);
    for (size_t done = 0; done < got;) {
      ssize_t w =
          pwrite(out, buffer + done, got - done, out_at + (at - from) + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kErrFwrite;
      done += static_cast<size_t>(w);
    }
    raw_tail.append(buffer, got);
    if (raw_tail.size() > kLogTailBytes) raw_tail.erase(0, raw_tail.size() - kLogTailBytes);
    at += n;
  }
  return 0;
}

const char kVmLogStale[] = "%s WARNING: Stale VirtualBox VM Log used.\n";
const char kVmLogMissing[] = "%s WARNING: Stale VirtualBox VM Log Not Found.\n";

}  // namespace

int VBOX_MACHINE::refresh_vm_log_copy(std::string& copy) {
  int source_fd = open_vm_log(*this, names.machine_name + "/Logs/VBox.log");
  int result = refresh_vm_log_copy(source_fd, copy);
  if (source_fd >= 0) close(source_fd);
  return result;
}

int VBOX_MACHINE::refresh_vm_log_copy(int source_fd, std::string& copy) {
  copy = slot_file("VBox.log");
  return refresh_log_copy(source_fd, copy, vm_log_copy_mark, vm_log_stale, vm_log_copy_current,
                          kVmLogStale, kVmLogMissing, *context.messages);
}

int VBOX_MACHINE::read_vm_log(std::string& text, bool tail) {
  std::string copy;
  int result = refresh_vm_log_copy(copy);
  if (result == 0) read_log_text(copy, text, tail);
  return result;
}

int VBOX_MACHINE::read_system_log(std::string& text, bool tail) {
  std::string copy = slot_file("VBoxSVC.log");
  int source_fd = open_service_log(user_home_dir + "/VBoxSVC.log");
  bool current;
  int result =
      refresh_log_copy(source_fd, copy, service_log_copy_mark, service_log_stale, current,
                       "%s WARNING: Stale VirtualBox System Log used.\n",
                       "%s WARNING: Stale VirtualBox System Log Not Found.\n", *context.messages);
  if (source_fd >= 0) close(source_fd);
  if (result == 0) read_log_text(copy, text, tail);
  return result;
}

int VBOX_MACHINE::read_trace_log(std::string& text, bool tail) {
  std::string path = slot_file(kVbmTraceFile);
  if (!path_exists(path.c_str())) return kErrNotFound;
  read_log_text(path, text, tail);
  return 0;
}

void VBOX_MACHINE::dump_failure_logs(bool print_logs) {
  std::string system_log, vm_log, trace_log;
  read_system_log(system_log, true);
  read_vm_log(vm_log, true);
  read_trace_log(trace_log, true);
  int status = 0;
  peek_exit_status(status);
  if (print_logs) {
    tell(
        "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
        "    VM Trace Log:\n\n%s",
        printable(system_log).c_str(), printable(vm_log).c_str(), printable(trace_log).c_str());
  }
  if (status != 0) tell("\n    VM Exit Code: %d (0x%x)\n\n", status, status);
}

void VBOX_MACHINE::report_guest_log() {
  print_guest_lines(new_guest_log_lines(vm_log_tail, last_guest_log_time));
}

void VBOX_MACHINE::print_guest_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    print_message(*context.messages, "%s %s\n", vm_message_prefix().c_str(),
                  printable(line).c_str());
  }
}

void VBOX_MACHINE::forget_kept_vm_log() {
  if (vm_log_poll.source_fd >= 0) close(vm_log_poll.source_fd);
  vm_log_poll.source_fd = -1;
  vm_log_poll.raw_tail.clear();
}

int VBOX_MACHINE::read_appended_vm_log(COPY_STATE& copy_state) {
  VM_LOG_POLL& seen = vm_log_poll;
  LOG_COPY_MARK& mark = vm_log_copy_mark;
  // Someone else refreshed the copy (find_vm_pid, read_vm_log), or the last
  // pass did not keep the log: the held tail may not be the copy's.
  if (seen.source_fd < 0 || vm_log_stale || !same_copy_mark(mark, seen.copy_mark)) {
    return kErrNotFound;
  }
  // The path is looked at, not opened, every pass, with the same
  // no-follow rules as an open: a link or FIFO planted there, or another
  // file, sends the pass to the full open, which refuses what it must.
  struct stat source;
  if (stat_vm_log(*this, source) != 0 || source.st_dev != mark.device ||
      source.st_ino != mark.inode || source.st_size < mark.copied) {
    return kErrNotFound;
  }
  bool grown = source.st_size > mark.copied;
  if (!grown && !same_time(source.st_mtim, mark.modified)) return kErrNotFound;  // rewritten
  std::string copy = slot_file("VBox.log");
  struct stat copy_info;
  if (lstat(copy.c_str(), &copy_info) != 0 || !is_copy(copy_info, mark) ||
      !same_time(copy_info.st_mtim, seen.modified)) {
    return kErrNotFound;
  }
  if (grown) {
    off_t gained = source.st_size - mark.copied;
    if (mark.copy_size + gained > kLogCopyMaxBytes) return kErrNotFound;  // to be cut afresh
    if (!same_end(seen.source_fd, mark.copied, seen.raw_tail)) return kErrNotFound;
    int out;
    if (open_own_file(copy.c_str(), kOwnFileUpdate, out) != 0) return kErrNotFound;
    int result = fstat(out, &copy_info) == 0 && is_copy(copy_info, mark) ? 0 : kErrFopen;
    if (result == 0) {
      result = append_to_copy(seen.source_fd, out, mark.copied, source.st_size, mark.copy_size,
                              seen.raw_tail);
      if (result != 0 && ftruncate(out, mark.copy_size) != 0) mark = LOG_COPY_MARK();
    }
    if (result == 0 && fstat(out, &copy_info) != 0) result = kErrFwrite;
    if (close(out) != 0 && result == 0) result = kErrFwrite;
    if (result != 0) {
      forget_kept_vm_log();
      return result;
    }
    mark.copy_size += gained;
    mark.copied = source.st_size;
    mark.modified = source.st_mtim;
    seen.copy_mark = mark;
  }
  copy_state = {copy_info.st_dev, copy_info.st_ino, copy_info.st_size, copy_info.st_mtim};
  return 0;
}

void VBOX_MACHINE::poll_vm_log() {
  std::vector<std::string> guest_lines;
  read_vm_log_news(guest_lines);
  print_guest_lines(guest_lines);
}

void VBOX_MACHINE::read_vm_log_news(std::vector<std::string>& guest_lines) {
  guest_lines.clear();
  VM_LOG_POLL& seen = vm_log_poll;
  seen.new_from = seen.new_to = 0;
  COPY_STATE info;
  bool whole_tail = true;
  // The kept log's appends are all it gained; a copy that could not be
  // brought up to date hides what the log gained.
  bool followed = true;
  if (read_appended_vm_log(info) != 0) {
    forget_kept_vm_log();
    int source_fd = open_vm_log(*this, names.machine_name + "/Logs/VBox.log");
    std::string copy;
    if (refresh_vm_log_copy(source_fd, copy) != 0) {  // the tail stays as it was
      if (source_fd >= 0) close(source_fd);
      note_vm_log_news(state_watch, false, 0);
      return;
    }
    followed = vm_log_copy_current;
    int fd;
    open_own_file(copy.c_str(), kOwnFileRead, fd);
    struct stat copy_info;
    if (fd < 0 || fstat(fd, &copy_info) != 0) {
      if (fd >= 0) close(fd);
      if (source_fd >= 0) close(source_fd);
      vm_log_tail.clear();  // as a failed read leaves it
      seen = VM_LOG_POLL();
      note_vm_log_news(state_watch, false, 0);
      return;
    }
    scan_for_state_line(state_watch, fd);
    info = {copy_info.st_dev, copy_info.st_ino, copy_info.st_size, copy_info.st_mtim};
    // The copy changes only through this process, so the tail ends where
    // fstat said the file did, unless the read came up short.
    off_t expected = info.size < static_cast<off_t>(kLogTailBytes)
                         ? info.size
                         : static_cast<off_t>(kLogTailBytes);
    whole_tail = read_tail(fd, kLogTailBytes, seen.raw_tail) == 0 &&
                 static_cast<off_t>(seen.raw_tail.size()) == expected;
    close(fd);
    // The log is kept open only when the copy and the held tail are what
    // it was copied to.
    const LOG_COPY_MARK& mark = vm_log_copy_mark;
    struct stat source;
    if (whole_tail && source_fd >= 0 && mark.copied >= 0 && mark.copy_device == info.device &&
        mark.copy_inode == info.inode && mark.copy_size == info.size &&
        fstat(source_fd, &source) == 0 && source.st_dev == mark.device &&
        source.st_ino == mark.inode) {
      seen.source_fd = source_fd;
      seen.copy_mark = mark;
    } else {
      if (source_fd >= 0) close(source_fd);
      forget_kept_vm_log();
    }
  } else if (!state_watch.state_line_seen) {
    int fd;
    if (open_own_file(slot_file("VBox.log").c_str(), kOwnFileRead, fd) == 0) {
      scan_for_state_line(state_watch, fd);
      close(fd);
    }
  }
  if (!changed_since(info)) {
    note_vm_log_news(state_watch, followed, 0);
    return;
  }
  vm_log_tail = seen.raw_tail;
  cut_to_line_boundary(vm_log_tail);
  look_at_tail(info, whole_tail, followed, guest_lines);
}

bool VBOX_MACHINE::changed_since(const COPY_STATE& info) const {
  const VM_LOG_POLL& seen = vm_log_poll;
  bool same_file = seen.size >= 0 && seen.device == info.device && seen.inode == info.inode;
  return !(same_file && same_log_stamp(seen.last, last_guest_log_time) && seen.size == info.size &&
           same_time(seen.modified, info.modified) && seen.tail_size == vm_log_tail.size());
}

void VBOX_MACHINE::look_at_tail(const COPY_STATE& info, bool whole_tail, bool followed,
                                std::vector<std::string>& guest_lines) {
  VM_LOG_POLL& seen = vm_log_poll;
  bool same_file = seen.size >= 0 && seen.device == info.device && seen.inode == info.inode;
  bool same_stamp = same_log_stamp(seen.last, last_guest_log_time);
  off_t tail_start = info.size - static_cast<off_t>(vm_log_tail.size());
  size_t from = 0;
  if (whole_tail && same_file && same_stamp && info.size > seen.size &&
      seen.parsed_to > tail_start) {
    from = static_cast<size_t>(seen.parsed_to - tail_start);
    if (from > vm_log_tail.size()) from = vm_log_tail.size();
  }
  guest_lines =
      new_guest_log_lines(from == 0 ? vm_log_tail : vm_log_tail.substr(from), last_guest_log_time);
  size_t last_feed = vm_log_tail.rfind('\n');
  size_t parsed = last_feed == std::string::npos || last_feed + 1 < from ? from : last_feed + 1;
  seen.new_from = from;
  seen.new_to = parsed;
  // Only news read after the lines looked at last time is all the log
  // gained: a tail read afresh may have left some out.
  note_vm_log_news(state_watch, followed && whole_tail && from > 0,
                   count_vm_state_lines(vm_log_new_lines()));
  if (!whole_tail) {
    forget_kept_vm_log();
    seen = VM_LOG_POLL();
    seen.new_from = from;
    seen.new_to = parsed;
    return;
  }
  seen.device = info.device;
  seen.inode = info.inode;
  seen.size = info.size;
  seen.modified = info.modified;
  seen.tail_size = vm_log_tail.size();
  seen.parsed_to = tail_start + static_cast<off_t>(parsed);
  seen.last = last_guest_log_time;
}

std::string VBOX_MACHINE::vm_log_new_lines() const {
  const VM_LOG_POLL& seen = vm_log_poll;
  if (seen.new_to > vm_log_tail.size() || seen.new_from >= seen.new_to) return std::string();
  return vm_log_tail.substr(seen.new_from, seen.new_to - seen.new_from);
}

VBOX_MACHINE::LOG_IDENTITY VBOX_MACHINE::vm_log_identity() const {
  LOG_IDENTITY identity;
  int fd = open_vm_log(*this, names.machine_name + "/Logs/VBox.log");
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
  }
  if (fd >= 0) close(fd);
  return identity;
}

bool VBOX_MACHINE::vm_log_written_by_start() const {
  if (!start_tried) return false;
  LOG_IDENTITY now = vm_log_identity();
  if (!now.exists) return false;
  const LOG_IDENTITY& before = log_before_start;
  return !before.exists || now.device != before.device || now.inode != before.inode ||
         now.size != before.size || now.modified.tv_sec != before.modified.tv_sec ||
         now.modified.tv_nsec != before.modified.tv_nsec;
}

bool VBOX_MACHINE::guest_ran_out_of_memory() const {
  return contains_any(vm_log_tail, {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_MACHINE::host_memory_exhausted() const {
  return shows_host_fault(vm_log_tail, kHostFaultMemory);
}

bool VBOX_MACHINE::hw_virt_unsupported() const { return shows_virtualization_missing(vm_log_tail); }

bool VBOX_MACHINE::hw_virt_held_elsewhere() const {
  return shows_host_fault(vm_log_tail, kHostFaultHypervisorInUse);
}

bool VBOX_MACHINE::hw_virt_disabled_in_bios() const {
  return shows_virtualization_disabled(vm_log_tail);
}

bool VBOX_MACHINE::is_session_lock_error(int code) { return code == kVbmSessionLocked; }
