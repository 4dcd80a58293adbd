/*
 * Stores each simulated VM in a settings file of its own, and the list of machines and media in a
 * registry file, both as tagged records. Loading fills a struct from the records and saving writes
 * the whole struct back, so the tags and keys of each load and save pair must agree. The load and
 * save functions do not take SIM_LOCK themselves; a caller that loads, changes and saves has to
 * hold it throughout, or another process can overwrite its change. sim_home supplies the home
 * folder that the registry and lock paths are built from.
 */
#include "sim/sim_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "sim/sim_text.h"

// Empty fields keep their commas, as in "ssh,tcp,,2222,,22", so each field stays in its position.
// The nic number is not part of the text.
std::string SIM_NAT_RULE::text() const {
  return name + "," + protocol + "," + host_ip + "," + host_port + "," + guest_ip + "," +
         guest_port;
}

// The fallback applies only to a missing key; an option stored with an empty value returns that
// empty value.
std::string SIM_VM::option(const std::string& key, const std::string& fallback) const {
  auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

std::string SIM_VM::folder() const { return dir_name(settings_file); }

std::string SIM_VM::log_path() const { return folder() + "/Logs/VBox.log"; }

// A VM that never had the option set counts as connected.
bool SIM_VM::cable_connected() const { return option("--cableconnected1", "on") == "on"; }

// Judged from the state text alone; pid is not looked at. A state not listed, such as "poweroff"
// or "saved", means no process.
bool SIM_VM::has_process() const {
  return state == "running" || state == "paused" || state == "saving" ||
         state == "gurumeditation" || state == "starting" || state == "livesnapshotting" ||
         state == "onlinesnapshotting";
}

// A uuid match anywhere wins over a name match, hence two passes. Among equal names the first in
// the vector is returned. The pointer goes stale when snapshots grows or shrinks.
const SIM_SNAPSHOT* SIM_VM::find_snapshot(const std::string& key) const {
  for (const SIM_SNAPSHOT& s : snapshots) {
    if (s.uuid == key) return &s;
  }
  for (const SIM_SNAPSHOT& s : snapshots) {
    if (s.name == key) return &s;
  }
  return nullptr;
}

bool load_vm_settings(const std::string& path, SIM_VM& vm) {
  std::string text;
  // An unreadable file leaves vm untouched. Past this point it is reset, so nothing of its old
  // content mixes with the records.
  if (!read_file(path, text)) return false;
  vm = SIM_VM();
  vm.settings_file = path;
  bool found = false;
  for (const SIM_RECORD& r : parse_records(text)) {
    if (r.tag == "machine") {
      found = true;
      vm.uuid = r.get("uuid");
      vm.name = r.get("name");
      vm.ostype = r.get("ostype");
      vm.current_snapshot = r.get("current");
      // A missing state reads as "poweroff", and a missing cap below as 100, so a record without
      // them still gives a usable VM.
      vm.state = r.get("state", "poweroff");
      vm.pid = static_cast<int>(r.get_number("pid"));
      vm.state_since = r.get_number("since");
      vm.starting_until = r.get_number("starting_until");
      vm.started_at = r.get_number("started_at");
      vm.cpu_cap = static_cast<int>(r.get_number("cap", 100));
      vm.rx_bytes = r.get_number("rx");
      vm.tx_bytes = r.get_number("tx");
      vm.counters_at = r.get_number("counters_at");
      vm.started_from_saved = r.get("from_saved") == "1";
    } else if (r.tag == "option") {
      // If a key occurs twice, the later record wins.
      vm.options[r.get("key")] = r.get("value");
    } else if (r.tag == "controller") {
      // The values are matched to the struct's fields by position, so this order must follow their
      // declaration.
      vm.controllers.push_back(
          {r.get("name"), r.get("bus"), r.get("chipset"), r.get("ports"), r.get("hostiocache")});
    } else if (r.tag == "attachment") {
      SIM_ATTACHMENT a;
      a.controller = r.get("controller");
      a.port = static_cast<int>(r.get_number("port"));
      a.device = static_cast<int>(r.get_number("device"));
      a.type = r.get("type");
      a.medium_uuid = r.get("medium");
      a.medium_path = r.get("path");
      vm.attachments.push_back(a);
    } else if (r.tag == "sharedfolder") {
      vm.shared_folders.push_back({r.get("name"), r.get("hostpath")});
    } else if (r.tag == "bandwidthgroup") {
      vm.bandwidth_groups.push_back({r.get("name"), r.get("type"), r.get("limit")});
    } else if (r.tag == "natrule") {
      SIM_NAT_RULE n;
      // A rule without a nic belongs to adapter 1.
      n.nic = static_cast<int>(r.get_number("nic", 1));
      n.name = r.get("name");
      n.protocol = r.get("proto");
      n.host_ip = r.get("hostip");
      n.host_port = r.get("hostport");
      n.guest_ip = r.get("guestip");
      n.guest_port = r.get("guestport");
      vm.nat_rules.push_back(n);
    } else if (r.tag == "snapshot") {
      SIM_SNAPSHOT s;
      s.uuid = r.get("uuid");
      s.name = r.get("name");
      s.parent = r.get("parent");
      s.description = r.get("description");
      s.online = r.get("online") == "1";
      vm.snapshots.push_back(s);
    }
  }
  // A file with no machine record or no uuid is refused, although vm has been filled by then.
  return found && !vm.uuid.empty();
}

// settings_file is used as the target and not written as a field; load_vm_settings sets it again
// from the path it is given. A new field needs a line both here and there, or it is lost at the
// next save.
bool save_vm_settings(const SIM_VM& vm) {
  std::vector<SIM_RECORD> records;
  SIM_RECORD m{"machine", {}};
  m.set("uuid", vm.uuid);
  m.set("name", vm.name);
  m.set("ostype", vm.ostype);
  m.set("current", vm.current_snapshot);
  m.set("state", vm.state);
  m.set_number("pid", vm.pid);
  m.set_number("since", vm.state_since);
  m.set_number("starting_until", vm.starting_until);
  m.set_number("started_at", vm.started_at);
  m.set_number("cap", vm.cpu_cap);
  m.set_number("rx", vm.rx_bytes);
  m.set_number("tx", vm.tx_bytes);
  m.set_number("counters_at", vm.counters_at);
  // Flags are written as "1" or "0", and the loader takes only "1" as true.
  m.set("from_saved", vm.started_from_saved ? "1" : "0");
  records.push_back(m);
  for (const auto& o : vm.options)
    records.push_back({"option", {{"key", o.first}, {"value", o.second}}});
  for (const SIM_CONTROLLER& c : vm.controllers) {
    records.push_back({"controller",
                       {{"name", c.name},
                        {"bus", c.bus},
                        {"chipset", c.chipset},
                        {"ports", c.port_count},
                        {"hostiocache", c.host_io_cache}}});
  }
  // Record values are text, so port and device are converted here and read back through
  // get_number.
  for (const SIM_ATTACHMENT& a : vm.attachments) {
    records.push_back({"attachment",
                       {{"controller", a.controller},
                        {"port", std::to_string(a.port)},
                        {"device", std::to_string(a.device)},
                        {"type", a.type},
                        {"medium", a.medium_uuid},
                        {"path", a.medium_path}}});
  }
  for (const SIM_SHARED_FOLDER& s : vm.shared_folders) {
    records.push_back({"sharedfolder", {{"name", s.name}, {"hostpath", s.host_path}}});
  }
  for (const SIM_BANDWIDTH_GROUP& b : vm.bandwidth_groups) {
    records.push_back({"bandwidthgroup", {{"name", b.name}, {"type", b.type}, {"limit", b.limit}}});
  }
  for (const SIM_NAT_RULE& n : vm.nat_rules) {
    records.push_back({"natrule",
                       {{"nic", std::to_string(n.nic)},
                        {"name", n.name},
                        {"proto", n.protocol},
                        {"hostip", n.host_ip},
                        {"hostport", n.host_port},
                        {"guestip", n.guest_ip},
                        {"guestport", n.guest_port}}});
  }
  // Vector order decides which of two snapshots with the same name find_snapshot returns, so they
  // are written in that order.
  for (const SIM_SNAPSHOT& s : vm.snapshots) {
    records.push_back({"snapshot",
                       {{"uuid", s.uuid},
                        {"name", s.name},
                        {"parent", s.parent},
                        {"description", s.description},
                        {"online", s.online ? "1" : "0"}}});
  }
  return write_file_atomic(vm.settings_file,
                           "# simulated VirtualBox machine settings\n" + format_records(records));
}

// One key serves for both uuid and path, and the first medium that fits either is returned. The
// pointer goes into media, so adding or removing a medium can invalidate it.
SIM_MEDIUM* SIM_REGISTRY::find_medium(const std::string& key) {
  for (SIM_MEDIUM& m : media) {
    if (m.uuid == key || m.path == key) return &m;
  }
  return nullptr;
}

// Erasing shifts the later elements, so the loop ends right after it. An unknown uuid changes
// nothing.
void SIM_REGISTRY::remove_medium(const std::string& uuid) {
  for (size_t i = 0; i < media.size(); ++i) {
    if (media[i].uuid == uuid) {
      media.erase(media.begin() + i);
      return;
    }
  }
}

std::string registry_path(const std::string& home) { return home + "/sim_registry.txt"; }
std::string calls_log_path(const std::string& home) { return home + "/calls.log"; }
std::string launched_pids_path(const std::string& home) { return home + "/sim_vm_pids.txt"; }
std::string default_additions_path(const std::string& home) {
  return home + "/sim/VBoxGuestAdditions.iso";
}

bool load_registry(const std::string& home, SIM_REGISTRY& registry) {
  // Cleared before the read, unlike in load_vm_settings, so a missing file gives false and an
  // empty registry.
  registry = SIM_REGISTRY();
  std::string text;
  if (!read_file(registry_path(home), text)) return false;
  for (const SIM_RECORD& r : parse_records(text)) {
    if (r.tag == "machine") {
      // The registry holds only the path of the settings file; the VM's own data comes from
      // load_vm_settings.
      registry.machines.push_back(r.get("settings"));
    } else if (r.tag == "medium") {
      registry.media.push_back({r.get("uuid"), r.get("kind"), r.get("path")});
    }
  }
  return true;
}

bool save_registry(const std::string& home, const SIM_REGISTRY& registry) {
  std::vector<SIM_RECORD> records;
  for (const std::string& s : registry.machines) records.push_back({"machine", {{"settings", s}}});
  for (const SIM_MEDIUM& m : registry.media) {
    records.push_back({"medium", {{"uuid", m.uuid}, {"kind", m.kind}, {"path", m.path}}});
  }
  return write_file_atomic(registry_path(home),
                           "# simulated VirtualBox registry\n" + format_records(records));
}

// The lock belongs to the open file, so the kernel drops it even if the process dies. O_CLOEXEC
// keeps a program started through exec from inheriting the descriptor and holding the lock on.
SIM_LOCK::SIM_LOCK(const std::string& home) {
  fd = open((home + "/sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // Waits until the other holder lets go. A signal can interrupt the wait with EINTR, which is
    // tried again; any other error ends the loop.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

SIM_LOCK::~SIM_LOCK() { release(); }

// Closing the descriptor gives up the lock. Setting fd to -1 lets the destructor run after an
// early release without closing a number that may since belong to another file.
void SIM_LOCK::release() {
  if (fd >= 0) close(fd);
  fd = -1;
}

// An empty VBOX_USER_HOME counts as unset. Without HOME as well, the result is "/tmp/.VirtualBox".
std::string sim_home() {
  const char* home = getenv("VBOX_USER_HOME");
  if (home && *home) return home;
  const char* user = getenv("HOME");
  return std::string(user ? user : "/tmp") + "/.VirtualBox";
}
