// JOB_DESCRIPTION: what vbox_job.xml asks of the job, as the job file reader
// fills it. Read once, then constant: the VM code reads it and never writes
// it back (what a build chooses, such as a free host port or another disk
// controller, goes into the VM's run-time state). The initial values are the
// defaults of a job file that leaves an element out.
#ifndef VMPILOT_JOB_JOB_DESCRIPTION_H_
#define VMPILOT_JOB_JOB_DESCRIPTION_H_

#include <string>
#include <vector>

// One TCP port forward from the host to the guest.
struct PORT_MAPPING {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;  // listen on all interfaces, not loopback only
};

struct JOB_DESCRIPTION {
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
  int pf_host_port = 0;  // 0: a free port is chosen when the VM is built
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_triggers;
  std::string completion_trigger_file;
  std::vector<PORT_MAPPING> port_mappings;
};

#endif  // VMPILOT_JOB_JOB_DESCRIPTION_H_
