// VM_NAMES: what the driver chooses for the VM before it is brought up, from
// the task, the host and the command line: the VM's name and description,
// its CPU count, the image files in the slot directory, and how it starts.
#ifndef VMPILOT_VM_VM_NAMES_H_
#define VMPILOT_VM_VM_NAMES_H_

#include <string>

struct VM_NAMES {
  std::string machine_name;
  std::string vm_description;
  std::string cpu_count_text = "1";
  std::string disk_image_file;
  std::string context_iso_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  bool run_headless = true;
  bool register_only = false;  // build and register, never start
};

#endif  // VMPILOT_VM_VM_NAMES_H_
