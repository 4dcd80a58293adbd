#include "vm/vbox_machine.h"

#include "floppyio/floppyio.h"

bool LOG_STAMP::later_than(const LOG_STAMP& other) const {
  if (hours != other.hours) return hours > other.hours;
  if (minutes != other.minutes) return minutes > other.minutes;
  if (seconds != other.seconds) return seconds > other.seconds;
  return fraction > other.fraction;
}

VBOX_MACHINE::VBOX_MACHINE() = default;
VBOX_MACHINE::VBOX_MACHINE(const VM_CONTEXT& context) : context(context) {}
VBOX_MACHINE::~VBOX_MACHINE() = default;

void VBOX_MACHINE::take_job(const JOB_DESCRIPTION& description) {
  job = description;
  effective_controller_type = job.vm_disk_controller_type;
  effective_controller_model = job.vm_disk_controller_model;
  effective_pf_host_port = job.pf_host_port;
  effective_port_mappings = job.port_mappings;
  effective_shared_directory = job.enable_shared_directory;
}

std::string VBOX_MACHINE::slot_path() const {
  if (!context.slot_dir.empty()) return context.slot_dir;
  std::string path;
  context.environment->working_directory(path);
  return path;
}

std::string VBOX_MACHINE::slot_file(const std::string& name) const {
  return slot_path() + "/" + name;
}
