// The VM's logs: copies in the slot directory that outlive the VM, their
// tails, failure dumps, guest log lines and the well-known failure markers.
#include <fcntl.h>
#include <stdio.h>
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
// when there is none to copy). 0, or kErrNotFound (with the warnings) when there is
// no copy. `stale` says whether the last refresh had no source: the stale
// warning, and the missing one when no copy stands in either, come once
// when the source goes missing, not on every pass while it stays away.
int refresh_log_copy(int source_fd, const std::string& copy, LOG_COPY_MARK& mark, bool& stale,
                     const char* stale_warning, const char* missing_warning,
                     MESSAGE_SINK& messages) {
  bool was_stale = stale;
  if (source_fd >= 0) {
    update_log_copy(source_fd, copy.c_str(), mark);
    close(source_fd);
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

void print_guest_lines(const std::vector<std::string>& lines, MESSAGE_SINK& messages) {
  for (const std::string& line : lines) {
    print_message(messages, "%s %s\n", vm_message_prefix().c_str(), printable(line).c_str());
  }
}

const char kVmLogStale[] = "%s WARNING: Stale VirtualBox VM Log used.\n";
const char kVmLogMissing[] = "%s WARNING: Stale VirtualBox VM Log Not Found.\n";

}  // namespace

int VBOX_MACHINE::refresh_vm_log_copy(std::string& copy) {
  copy = slot_file("VBox.log");
  return refresh_log_copy(open_vm_log(*this, names.machine_name + "/Logs/VBox.log"), copy,
                          vm_log_copy_mark, vm_log_stale, kVmLogStale, kVmLogMissing,
                          *context.messages);
}

int VBOX_MACHINE::read_vm_log(std::string& text, bool tail) {
  std::string copy;
  int result = refresh_vm_log_copy(copy);
  if (result == 0) read_log_text(copy, text, tail);
  return result;
}

int VBOX_MACHINE::read_system_log(std::string& text, bool tail) {
  std::string copy = slot_file("VBoxSVC.log");
  int result = refresh_log_copy(
      open_service_log(user_home_dir + "/VBoxSVC.log"), copy, service_log_copy_mark,
      service_log_stale, "%s WARNING: Stale VirtualBox System Log used.\n",
      "%s WARNING: Stale VirtualBox System Log Not Found.\n", *context.messages);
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
  print_guest_lines(new_guest_log_lines(vm_log_tail, last_guest_log_time), *context.messages);
}

void VBOX_MACHINE::poll_vm_log() {
  std::string copy;
  if (refresh_vm_log_copy(copy) != 0) return;  // the tail stays as it was
  VM_LOG_POLL& seen = vm_log_poll;
  int fd;
  open_own_file(copy.c_str(), kOwnFileRead, fd);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    vm_log_tail.clear();  // as a failed read leaves it
    seen = VM_LOG_POLL();
    return;
  }
  bool same_file = seen.size >= 0 && seen.device == info.st_dev && seen.inode == info.st_ino;
  bool same_stamp = same_log_stamp(seen.last, last_guest_log_time);
  if (same_file && same_stamp && seen.size == info.st_size &&
      seen.modified.tv_sec == info.st_mtim.tv_sec &&
      seen.modified.tv_nsec == info.st_mtim.tv_nsec && seen.tail_size == vm_log_tail.size()) {
    close(fd);
    return;
  }
  // The copy changes only through this process, so the tail ends where
  // fstat said the file did, unless the read came up short.
  off_t expected = info.st_size < static_cast<off_t>(kLogTailBytes)
                       ? info.st_size
                       : static_cast<off_t>(kLogTailBytes);
  bool whole_tail = read_tail(fd, kLogTailBytes, vm_log_tail) == 0 &&
                    static_cast<off_t>(vm_log_tail.size()) == expected;
  close(fd);
  cut_to_line_boundary(vm_log_tail);
  off_t tail_start = info.st_size - static_cast<off_t>(vm_log_tail.size());
  size_t from = 0;
  if (whole_tail && same_file && same_stamp && info.st_size > seen.size &&
      seen.parsed_to > tail_start) {
    from = static_cast<size_t>(seen.parsed_to - tail_start);
    if (from > vm_log_tail.size()) from = vm_log_tail.size();
  }
  if (from == 0) {
    report_guest_log();
  } else {
    print_guest_lines(new_guest_log_lines(vm_log_tail.substr(from), last_guest_log_time),
                      *context.messages);
  }
  size_t last_feed = vm_log_tail.rfind('\n');
  size_t parsed = last_feed == std::string::npos || last_feed + 1 < from ? from : last_feed + 1;
  if (!whole_tail) {
    seen = VM_LOG_POLL();
    return;
  }
  seen.device = info.st_dev;
  seen.inode = info.st_ino;
  seen.size = info.st_size;
  seen.modified = info.st_mtim;
  seen.tail_size = vm_log_tail.size();
  seen.parsed_to = tail_start + static_cast<off_t>(parsed);
  seen.last = last_guest_log_time;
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
