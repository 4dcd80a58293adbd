// VBOX_MACHINE: the one VirtualBox VM of a job, its configuration from
// vbox_job.xml, the names the driver gives it, and its run-time state.
// The driver owns the single instance for the life of the process; every VM
// operation is a member and reaches VirtualBox only through VBoxManage.
#ifndef VMPILOT_VM_VBOX_MACHINE_H_
#define VMPILOT_VM_VBOX_MACHINE_H_

#include <memory>
#include <string>
#include <vector>

class FloppyIO;

// One TCP port forward from the host to the guest.
struct PORT_MAPPING {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;  // listen on all interfaces, not loopback only
};

// Time stamp of a VM log line; compared field by field in this order.
struct LOG_STAMP {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
  bool later_than(const LOG_STAMP& other) const;
};

struct VBOX_MACHINE {
  VBOX_MACHINE();
  ~VBOX_MACHINE();
  VBOX_MACHINE(const VBOX_MACHINE&) = delete;
  VBOX_MACHINE& operator=(const VBOX_MACHINE&) = delete;

  // Job configuration, read from vbox_job.xml.
  std::string os_name;
  std::string memory_size_mb;
  std::string vm_disk_controller_type = "ide";
  std::string vm_disk_controller_model = "PIIX4";
  double job_duration = 0;
  double minimum_checkpoint_interval = 600;
  std::string fraction_done_filename;
  bool enable_kelm_dataformat = false;
  bool enable_network = false;
  bool network_bridged_mode = false;
  bool enable_shared_directory = false;
  bool enable_floppyio = false;
  bool enable_cache_disk = false;
  bool enable_isocontextualization = false;
  bool enable_remotedesktop = false;
  int pf_guest_port = 0;
  int pf_host_port = 0;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_triggers;
  std::string completion_trigger_file;
  std::vector<PORT_MAPPING> port_mappings;

  // Set by the driver before the VM is brought up.
  std::string machine_name;
  std::string vm_description;
  std::string cpu_count_text = "1";
  std::string disk_image_file;
  std::string context_iso_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  bool run_headless = true;
  bool register_only = false;

  // Owned by the VM control.
  std::string user_home_dir;
  std::string guest_additions_iso;
  std::string hypervisor_version;
  std::string machine_ref;
  std::unique_ptr<FloppyIO> floppy;
  std::string vm_log_tail;
  LOG_STAMP last_guest_log_time;
  int vm_process_id = 0;
  double max_cpu_time_seen = 0;
  int desktop_port = 0;
  bool is_live = false;
  bool is_paused = false;
  bool is_saving = false;
  bool is_restoring = false;
  bool has_crashed = false;
  bool network_cut_off = false;

  // Operations. Each group is implemented in its own source file.

  // Running VBoxManage (vbm_command.cc).

  // Environment and detection (detection.cc).

  // Creation, configuration and registration (creation.cc).

  // Teardown (teardown.cc).

  // Lifecycle and state polling (lifecycle.cc).

  // Snapshots (snapshots.cc).

  // Throttles, network access and counters (throttles.cc).

  // Logs and failure diagnosis (logs.cc).
};

// The current working directory (the slot directory), without a length
// limit; false and an empty text when it cannot be read.
bool working_dir_path(std::string& path);

#endif  // VMPILOT_VM_VBOX_MACHINE_H_
