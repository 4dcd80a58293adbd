/*
 * Gives the VM object its base: it releases what log polling holds, seeds the effective settings
 * from a job, and routes messages and slot paths through the context.
 */
#include "vm/vbox_machine.h"

#include <stdarg.h>

#include "floppyio/floppyio.h"
#include "vm/message_prefix.h"

// Equal stamps are not later; 2:00:00 beats 1:59:59 because the hours already decide.
bool LOG_STAMP::later_than(const LOG_STAMP& other) const {
  if (hours != other.hours) return hours > other.hours;
  if (minutes != other.minutes) return minutes > other.minutes;
  if (seconds != other.seconds) return seconds > other.seconds;
  return fraction > other.fraction;
}

VBOX_MACHINE::VBOX_MACHINE() = default;
VBOX_MACHINE::VBOX_MACHINE(const VM_CONTEXT& context) : context(context) {}
VBOX_MACHINE::~VBOX_MACHINE() {
  // Descriptor 0 is valid; only a negative value means no log is open.
  if (vm_log_poll.source_fd >= 0) close(vm_log_poll.source_fd);
  reset_state_watch(state_watch);
}

void VBOX_MACHINE::take_job(const JOB_DESCRIPTION& description) {
  job = description;
  // A second take_job overwrites any changes made to these since the first.
  effective_controller_type = job.vm_disk_controller_type;
  effective_controller_model = job.vm_disk_controller_model;
  effective_pf_host_port = job.pf_host_port;
  effective_port_mappings = job.port_mappings;
  effective_shared_directory = job.enable_shared_directory;
}

void VBOX_MACHINE::tell(const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  vprint_message(*context.messages, format, arguments);
  va_end(arguments);
}

void VBOX_MACHINE::say(const char* format) const { ::say(*context.messages, format); }

void VBOX_MACHINE::log_message(const char* text) const {
  // Passing the text as an argument keeps any percent sign in it literal.
  tell("%s %s", vm_message_prefix().c_str(), text);
}

std::string VBOX_MACHINE::slot_path() const {
  if (!context.slot_dir.empty()) return context.slot_dir;
  std::string path;
  // Asked on each call, not cached, when the context names no slot.
  context.environment->working_directory(path);
  return path;
}

std::string VBOX_MACHINE::slot_file(const std::string& name) const {
  return slot_path() + "/" + name;
}
