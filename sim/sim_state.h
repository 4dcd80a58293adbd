// The simulated VirtualBox's persistent state.
//
// Everything lives under the VirtualBox user home (VBOX_USER_HOME):
//   sim_registry.txt  registered machines (their settings files) and media
//   sim.lock          flock()ed by every command for its whole run
// A machine's configuration, snapshots and run-time state live in its own
// settings file (<basefolder>/<name>/<name>.vbox), so unregistering keeps
// the machine on disk and registervm brings it back.
#ifndef VMPILOT_SIM_SIM_STATE_H_
#define VMPILOT_SIM_SIM_STATE_H_

#include <map>
#include <string>
#include <vector>

struct SIM_MEDIUM {
  std::string uuid;
  std::string kind;  // "disk", "dvd" or "floppy"
  std::string path;
};

struct SIM_CONTROLLER {
  std::string name;
  std::string bus;      // --add: ide, sata, scsi, floppy, ...
  std::string chipset;  // --controller: PIIX4, IntelAHCI, ...
  std::string port_count;
  std::string host_io_cache;
};

struct SIM_ATTACHMENT {
  std::string controller;
  int port = 0;
  int device = 0;
  std::string type;  // hdd, dvddrive, fdd
  std::string medium_uuid;
  std::string medium_path;
};

struct SIM_SHARED_FOLDER {
  std::string name;
  std::string host_path;
};

struct SIM_BANDWIDTH_GROUP {
  std::string name;
  std::string type;
  std::string limit;
};

struct SIM_NAT_RULE {
  int nic = 1;
  std::string name, protocol, host_ip, host_port, guest_ip, guest_port;
  // name,protocol,host ip,host port,guest ip,guest port
  std::string text() const;
};

struct SIM_SNAPSHOT {
  std::string uuid;
  std::string name;
  std::string parent;  // UUID, empty for the root
  std::string description;
  bool online = false;  // taken while the VM ran: restoring leaves it "saved"
};

struct SIM_VM {
  std::string uuid;
  std::string name;
  std::string ostype;
  std::string settings_file;
  std::map<std::string, std::string> options;  // modifyvm settings, "--memory" -> "512"
  std::vector<SIM_CONTROLLER> controllers;
  std::vector<SIM_ATTACHMENT> attachments;
  std::vector<SIM_SHARED_FOLDER> shared_folders;
  std::vector<SIM_BANDWIDTH_GROUP> bandwidth_groups;
  std::vector<SIM_NAT_RULE> nat_rules;
  std::vector<SIM_SNAPSHOT> snapshots;
  std::string current_snapshot;

  // Run time.
  std::string state = "poweroff";
  int pid = 0;
  double state_since = 0;
  double starting_until = 0;
  double started_at = 0;  // when the VM process started: its log's stamps count from here
  int cpu_cap = 100;
  double rx_bytes = 0, tx_bytes = 0;  // first adapter's counters
  double counters_at = 0;             // time the counters were last brought up to date
  bool started_from_saved = false;    // the running VM was started from a saved state

  std::string option(const std::string& key, const std::string& fallback = "") const;
  std::string folder() const;
  std::string log_path() const;
  bool cable_connected() const;
  // The VM process is meant to exist.
  bool has_process() const;
  const SIM_SNAPSHOT* find_snapshot(const std::string& uuid_or_name) const;
};

bool load_vm_settings(const std::string& path, SIM_VM& vm);
bool save_vm_settings(const SIM_VM& vm);

struct SIM_REGISTRY {
  std::vector<std::string> machines;  // settings file paths
  std::vector<SIM_MEDIUM> media;

  SIM_MEDIUM* find_medium(const std::string& path_or_uuid);
  void remove_medium(const std::string& uuid);
};

bool load_registry(const std::string& home, SIM_REGISTRY& registry);
bool save_registry(const std::string& home, const SIM_REGISTRY& registry);

// Exclusive flock() on <home>/sim.lock, released by release() or the destructor.
struct SIM_LOCK {
  explicit SIM_LOCK(const std::string& home);
  ~SIM_LOCK();
  SIM_LOCK(const SIM_LOCK&) = delete;
  SIM_LOCK& operator=(const SIM_LOCK&) = delete;
  void release();
  int fd = -1;
};

// The VirtualBox user home in force: VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string sim_home();

// Files under the user home.
std::string registry_path(const std::string& home);
std::string calls_log_path(const std::string& home);
std::string launched_pids_path(const std::string& home);
std::string default_additions_path(const std::string& home);

#endif  // VMPILOT_SIM_SIM_STATE_H_
