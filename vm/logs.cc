// The VM's logs: copies in the slot directory that outlive the VM, their
// tails, failure dumps, guest log lines and the well-known failure markers.
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "sys/files.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"
#include "xml/error_text.h"

namespace {

// The tail option reads only this much from the end of a file.
constexpr size_t LOG_TAIL_BYTES = 8192;

void say(const char* format) { fprintf(stderr, format, vm_message_prefix().c_str()); }

std::string slot_file(const char* name) {
  std::string slot;
  working_dir_path(slot);
  return slot + "/" + name;
}

// Reads `path` whole, or with `tail` its last 8 KB from a line boundary.
// A read failure leaves the text empty.
void read_log_text(const std::string& path, std::string& text, bool tail) {
  load_file_string(path.c_str(), text, tail ? LOG_TAIL_BYTES : 0, tail);
  if (tail) cut_to_line_boundary(text);
}

// The source as it was at the last copy made to each copy path.
struct SOURCE_MARK {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified = {};
};
std::map<std::string, SOURCE_MARK> copied_marks;

bool same_mark(const SOURCE_MARK& mark, const struct stat& st) {
  return mark.device == st.st_dev && mark.inode == st.st_ino && mark.size == st.st_size &&
         mark.modified.tv_sec == st.st_mtim.tv_sec && mark.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// Refreshes the slot copy of a log from its source. A source unchanged
// since the last copy (same file, size and time of change) is not copied
// again while the copy still has its size. 0, or -161 (with the warnings)
// when there is no copy.
int refresh_log_copy(const std::string& source, const std::string& copy, const char* stale_warning,
                     const char* missing_warning) {
  struct stat source_stat, copy_stat;
  if (stat(source.c_str(), &source_stat) == 0) {
    SOURCE_MARK& mark = copied_marks[copy];
    bool current = same_mark(mark, source_stat) && stat(copy.c_str(), &copy_stat) == 0 &&
                   copy_stat.st_size == source_stat.st_size;
    if (!current) {
      if (copy_file(source.c_str(), copy.c_str()) == 0) {
        mark = {source_stat.st_dev, source_stat.st_ino, source_stat.st_size, source_stat.st_mtim};
      } else {
        mark = SOURCE_MARK();
      }
    }
  } else {
    say(stale_warning);
  }
  if (!path_exists(copy.c_str())) {
    say(missing_warning);
    return ERR_NOT_FOUND;
  }
  return 0;
}

const char kVmLogStale[] = "%s WARNING: Stale VirtualBox VM Log used.\n";
const char kVmLogMissing[] = "%s WARNING: Stale VirtualBox VM Log Not Found.\n";

}  // namespace

int VBOX_MACHINE::refresh_vm_log_copy(std::string& copy) {
  copy = slot_file("VBox.log");
  return refresh_log_copy(machine_name + "/Logs/VBox.log", copy, kVmLogStale, kVmLogMissing);
}

int VBOX_MACHINE::read_vm_log(std::string& text, bool tail) {
  std::string copy;
  int result = refresh_vm_log_copy(copy);
  if (result == 0) read_log_text(copy, text, tail);
  return result;
}

int VBOX_MACHINE::read_system_log(std::string& text, bool tail) {
  std::string copy = slot_file("VBoxSVC.log");
  int result = refresh_log_copy(user_home_dir + "/VBoxSVC.log", copy,
                                "%s WARNING: Stale VirtualBox System Log used.\n",
                                "%s WARNING: Stale VirtualBox System Log Not Found.\n");
  if (result == 0) read_log_text(copy, text, tail);
  return result;
}

int VBOX_MACHINE::read_trace_log(std::string& text, bool tail) {
  std::string path = slot_file(VBM_TRACE_FILE);
  if (!path_exists(path.c_str())) return ERR_NOT_FOUND;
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
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Trace Log:\n\n%s",
            system_log.c_str(), vm_log.c_str(), trace_log.c_str());
  }
  if (status != 0) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, status);
}

void VBOX_MACHINE::report_guest_log() {
  for (const std::string& line : new_guest_log_lines(vm_log_tail, last_guest_log_time)) {
    fprintf(stderr, "%s %s\n", vm_message_prefix().c_str(), line.c_str());
  }
}

bool VBOX_MACHINE::guest_ran_out_of_memory() const {
  return contains_any(vm_log_tail, {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_MACHINE::host_memory_exhausted() const {
  return contains_any(vm_log_tail, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_MACHINE::hw_virt_unsupported() const {
  return contains_any(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_MACHINE::hw_virt_held_elsewhere() const {
  return contains_any(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_MACHINE::hw_virt_disabled_in_bios() const {
  return contains_any(vm_log_tail,
                      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                       "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                       // The names of VirtualBox 5 and later.
                       "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED"});
}

bool VBOX_MACHINE::is_session_lock_error(int code) { return code == VBM_SESSION_LOCKED; }
