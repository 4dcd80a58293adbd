// Queries: --version, list, showvminfo, showhdinfo.
#include <stdio.h>
#include <sys/stat.h>

#include "sim/sim_commands.h"
#include "sim/sim_text.h"

namespace {

// Answers the query commands by appending text in VBoxManage's layout to ctx.out and returning the
// exit status, 0 on success. Each command checks the number of arguments it needs, then reads the
// scenario, the machines or the media registry; the code here assigns to no field of a machine or
// medium. Warnings go to ctx.leading instead of ctx.out, which keeps them in front of the answer.
// Labels, spacing and line order matter, because the tests compare them literally. The one thing
// written to disk is a line in VBoxSVC.log, when the scenario has no Guest Additions image.
bool has_flag(const SIM_CONTEXT& ctx, const char* flag) {
  // args[0] is the command's own name, so the search begins after it.
  for (size_t i = 1; i < ctx.args.size(); ++i) {
    if (ctx.args[i] == flag) return true;
  }
  return false;
}

// The registered machines using medium `uuid`.
std::vector<const SIM_VM*> users_of(const SIM_CONTEXT& ctx, const std::string& uuid) {
  // The pointers refer to the machines inside ctx.vms, so use the result before anything there is
  // added or removed.
  std::vector<const SIM_VM*> users;
  for (const auto& [id, vm] : ctx.vms) {
    if (!ctx.is_registered(vm)) continue;
    for (const SIM_ATTACHMENT& a : vm.attachments) {
      if (a.medium_uuid == uuid) {
        users.push_back(&vm);
        // One match is enough: a machine with the medium attached in two places is listed once.
        break;
      }
    }
  }
  return users;
}

long long size_in_mb(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // Adding one byte less than a MiB before the shift rounds up: 1 byte gives 1, 1048576 bytes
  // still give 1, and 1048577 give 2. An empty file gives 0, the same as one that stat cannot
  // reach.
  return (st.st_size + (1 << 20) - 1) >> 20;
}

// Prints one block for each registered medium of the given kind, with a blank line after it. The
// state comes from looking for the file at this moment, so an image deleted behind the registry's
// back turns "inaccessible" while its entry stays.
void list_media(SIM_CONTEXT& ctx, const char* kind) {
  for (const SIM_MEDIUM& m : ctx.registry.media) {
    if (m.kind != kind) continue;
    ctx.out += "UUID:           " + m.uuid + "\n";
    ctx.out += "Parent UUID:    base\n";
    ctx.out +=
        std::string("State:          ") + (file_exists(m.path) ? "created" : "inaccessible") + "\n";
    ctx.out += "Type:           normal (base)\n";
    ctx.out += "Location:       " + m.path + "\n\n";
  }
}

const char* vboxdrv_warning =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// The Debian and Ubuntu packages' wrapper script says it this way.
const char* vboxdrv_device_warning =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-generic.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

// "7.1.4r165100" -> "7.1.4" and "165100" (no revision: "").
void split_version(const std::string& version, std::string& release, std::string& revision) {
  // The first 'r' divides the string, so "4.1.2_Ubuntur38459" gives "4.1.2_Ubuntu" and "38459".
  // Without one, find returns npos and substr(0, npos) takes the whole string as the release.
  size_t r = version.find('r');
  release = version.substr(0, r);
  revision = r == std::string::npos ? "" : version.substr(r + 1);
}

// VBoxSVC logs its failure to find the image whenever it is asked for it.
void log_missing_additions(const SIM_CONTEXT& ctx) {
  // The line is appended, so repeated queries pile up; a reader interested in one query has to
  // clear the log before it.
  append_file(ctx.home + "/VBoxSVC.log",
              log_stamp(0.125829) +
                  " nspr-2   ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
                  "aIID={0eb668d2-495e-5a36-8890-29999b5f030c} aComponent={SystemPropertiesWrap} "
                  "aText={Cannot determine default Guest Additions ISO location. Most likely they "
                  "are not available}, preserve=false aResultDetail=0\n");
}

void add_vboxdrv_warning(SIM_CONTEXT& ctx) {
  if (!ctx.scenario.vboxdrv_warning) return;
  // The flag false means not on stderr, so the warning goes to standard output. The choice of text
  // depends on vboxdrv_device, which matters once vboxdrv_warning has let the function get this
  // far.
  ctx.leading.push_back(
      {false, ctx.scenario.vboxdrv_device ? vboxdrv_device_warning : vboxdrv_warning});
}

}  // namespace

int cmd_version(SIM_CONTEXT& ctx) {
  // The driver warning is queued before the scenario's own warnings, and ctx.leading keeps that
  // order.
  add_vboxdrv_warning(ctx);
  for (const SIM_WARNING& w : ctx.scenario.version_warnings) ctx.leading.push_back(w);
  ctx.out += ctx.scenario.version + "\n";
  return 0;
}

int cmd_list(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing list type");
  const std::string& what = ctx.args[1];
  const SIM_SCENARIO& s = ctx.scenario;
  if (what == "hostinfo") {
    add_vboxdrv_warning(ctx);
    std::string cpus = std::to_string(s.processor_count);
    // Labels passed through ctx.label can come out translated, depending on version and locale;
    // the lines written as plain literals stay English. A label added here has to be put in one
    // group or the other.
    ctx.out += ctx.label("Host Information:") + "\n\n";
    ctx.out += "Host time: " + iso_time(sim_now()) + "\n";
    ctx.out += ctx.label("Processor online count:") + " " + cpus + "\n";
    ctx.out += ctx.label("Processor count:") + " " + cpus + "\n";
    ctx.out += "Processor online core count: " + cpus + "\n";
    ctx.out += "Processor core count: " + cpus + "\n";
    ctx.out += "Processor supports HW virtualization: yes\n";
    ctx.out += "Processor supports PAE: yes\n";
    ctx.out += "Processor supports long mode: yes\n";
    ctx.out += "Memory size: 16384 MByte\n";
    ctx.out += "Memory available: 8192 MByte\n";
    ctx.out += "Operating system: Linux\n";
    ctx.out += "Operating system version: simulated\n";
  } else if (what == "systemproperties") {
    // Both numbers start at 0, so a version that sscanf cannot read yields "0_0" instead of
    // garbage. "7.1.4r165100" yields "7_1".
    int major = 0, minor = 0;
    sscanf(s.version.c_str(), "%d.%d", &major, &minor);
    ctx.out += "API version:                     " + std::to_string(major) + "_" +
               std::to_string(minor) + "\n";
    ctx.out += "Minimum guest RAM size:          4 Megabytes\n";
    ctx.out += "Maximum guest RAM size:          2097152 Megabytes\n";
    ctx.out += "Maximum guest CPU count:         32\n";
    ctx.out += "Default machine folder:          " + ctx.home + "/VirtualBox VMs\n";
    // Four cases follow: "default" prints the standard path, "blank" prints the label with nothing
    // after it, "none" leaves the line out, and other text is printed as the path itself. The two
    // cases without an image also write the service's log line.
    const std::string additions = ctx.label("Default Guest Additions ISO:") + "     ";
    if (s.guest_additions == "default") {
      ctx.out += additions + default_additions_path(ctx.home) + "\n";
    } else if (s.guest_additions == "blank") {
      // 7.x: the label with an empty value.
      ctx.out += additions + "\n";
      log_missing_additions(ctx);
    } else if (s.guest_additions == "none") {
      log_missing_additions(ctx);
    } else {
      ctx.out += additions + s.guest_additions + "\n";
    }
    ctx.out += "Log history count:               3\n";
  } else if (what == "extpacks") {
    if (s.extpack == "absent") {
      ctx.out += "Extension Packs: 0\n";
    } else {
      ctx.out += "Extension Packs: 1\n";
      // 7.1 dropped the "VM" from the pack's name.
      ctx.out += std::string("Pack no. 0:   ") + (version_at_least(s.version, 7, 1)
                                                      ? "Oracle VirtualBox Extension Pack\n"
                                                      : "Oracle VM VirtualBox Extension Pack\n");
      std::string release, revision;
      split_version(s.version, release, revision);
      ctx.out += "Version:      " + release + "\n";
      ctx.out += "Revision:     " + revision + "\n";
      ctx.out += "Edition:      \n";
      ctx.out += "Description:  USB 2.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM.\n";
      // The pack counts as installed for any value but "absent", yet the module is named just for
      // "present". Any other value therefore shows an installed pack with an empty VRDE module.
      ctx.out += std::string("VRDE Module:  ") + (s.extpack == "present" ? "VBoxVRDP" : "") + "\n";
      ctx.out += "Usable:       true\n";
      ctx.out += "Why unusable: \n";
    }
  } else if (what == "vms" || what == "runningvms") {
    for (const auto& [uuid, vm] : ctx.vms) {
      if (!ctx.is_registered(vm)) continue;
      // The test is for a process, not for the state "running", so a paused machine, whose process
      // is stopped but still there, is listed as well.
      if (what == "runningvms" && !vm.has_process()) continue;
      ctx.out += "\"" + vm.name + "\" {" + vm.uuid + "}\n";
    }
  } else if (what == "hdds") {
    list_media(ctx, "disk");
  } else if (what == "dvds") {
    list_media(ctx, "dvd");
  } else if (what == "floppies") {
    list_media(ctx, "floppy");
  } else {
    return ctx.syntax_error("Unknown list type '" + what + "'");
  }
  return 0;
}

int cmd_showvminfo(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing VM name");
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  std::string state = ctx.shown_state(*vm);
  // Without the flag the short, human-readable form is printed and the function returns here.
  // Everything below belongs to the key=value form.
  if (!has_flag(ctx, "--machinereadable")) {
    ctx.out += "Name:            " + vm->name + "\n";
    ctx.out += "Guest OS:        " + vm->ostype + "\n";
    ctx.out += "UUID:            " + vm->uuid + "\n";
    ctx.out += "Config file:     " + vm->settings_file + "\n";
    ctx.out += "Memory size:     " + vm->option("--memory", "128") + "MB\n";
    ctx.out += "Number of CPUs:  " + vm->option("--cpus", "1") + "\n";
    ctx.out += "State:           " + state + " (since " + iso_time(vm->state_since) + ")\n";
    ctx.out += "CPU exec cap:    " + std::to_string(vm->cpu_cap) + "%\n";
    return 0;
  }
  // Writes key="value" with the value quoted. The numeric settings memory, cpus, cpuexecutioncap
  // and vrdeport bypass it because they are printed without quotes.
  auto line = [&](const std::string& key, const std::string& value) {
    ctx.out += key + "=\"" + value + "\"\n";
  };
  line("name", vm->name);
  line("groups", "/");
  line("ostype", vm->ostype);
  line("UUID", vm->uuid);
  line("CfgFile", vm->settings_file);
  line("LogFldr", vm->folder() + "/Logs");
  ctx.out += "memory=" + vm->option("--memory", "128") + "\n";
  ctx.out += "cpus=" + vm->option("--cpus", "1") + "\n";
  ctx.out += "cpuexecutioncap=" + std::to_string(vm->cpu_cap) + "\n";
  line("hwvirtex", vm->option("--hwvirtex", "on"));
  line("VMState", state);
  line("VMStateChangeTime", iso_time(vm->state_since));
  for (size_t i = 0; i < vm->controllers.size(); ++i) {
    line("storagecontrollername" + std::to_string(i), vm->controllers[i].name);
    line("storagecontrollertype" + std::to_string(i), vm->controllers[i].chipset);
  }
  for (const SIM_ATTACHMENT& a : vm->attachments) {
    // Here the key is quoted too, built from controller, port and device: a disk on port 0, device
    // 0 of "SATA" prints as "SATA-0-0"="/path/disk.vdi".
    ctx.out += "\"" + a.controller + "-" + std::to_string(a.port) + "-" + std::to_string(a.device) +
               "\"=\"" + a.medium_path + "\"\n";
  }
  line("nic1", vm->option("--nic1", "nat"));
  line("cableconnected1", vm->cable_connected() ? "on" : "off");
  // Forwarding rules are numbered from 0, while the shared folders below start from 1.
  int index = 0;
  for (const SIM_NAT_RULE& r : vm->nat_rules) {
    line("Forwarding(" + std::to_string(index++) + ")", r.text());
  }
  line("vrde", vm->option("--vrde", "off"));
  // The port has no default to show, so the line appears only once the option has been set.
  if (vm->options.count("--vrdeport")) ctx.out += "vrdeport=" + vm->option("--vrdeport") + "\n";
  index = 1;
  for (const SIM_SHARED_FOLDER& f : vm->shared_folders) {
    line("SharedFolderNameMachineMapping" + std::to_string(index), f.name);
    // The increment sits in the second of the pair, so a folder's name and path carry the same
    // number.
    line("SharedFolderPathMachineMapping" + std::to_string(index++), f.host_path);
  }
  if (const SIM_SNAPSHOT* s = vm->find_snapshot(vm->current_snapshot)) {
    line("CurrentSnapshotName", s->name);
    line("CurrentSnapshotUUID", s->uuid);
  }
  return 0;
}

int cmd_showhdinfo(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing medium");
  std::string key = ctx.args[1];
  SIM_MEDIUM* m = ctx.registry.find_medium(key);
  // The argument is tried as given first, then as a path made absolute, so a relative file name
  // also finds its medium.
  if (!m) m = ctx.registry.find_medium(absolute_path(key));
  if (!m) {
    std::string path = absolute_path(key);
    // Two failures are told apart: no such file on disk, and a file that exists but is not
    // registered as a medium.
    if (!file_exists(path)) {
      return ctx.fail(kFileError,
                      "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)");
    }
    return ctx.fail(kObjectNotFound,
                    "Could not find an open hard disk with location '" + path + "'");
  }
  ctx.out += "UUID:           " + m->uuid + "\n";
  ctx.out += "Parent UUID:    base\n";
  ctx.out +=
      std::string("State:          ") + (file_exists(m->path) ? "created" : "inaccessible") + "\n";
  ctx.out += "Type:           normal (base)\n";
  ctx.out += "Location:       " + m->path + "\n";
  ctx.out += "Storage format: " + std::string(m->kind == "disk" ? "VDI" : "RAW") + "\n";
  // Capacity and size on disk both come from the file's length, so they are equal here, and both
  // are 0 when the file is gone.
  ctx.out += "Capacity:       " + std::to_string(size_in_mb(m->path)) + " MBytes\n";
  ctx.out += "Size on disk:   " + std::to_string(size_in_mb(m->path)) + " MBytes\n";
  bool first = true;
  for (const SIM_VM* vm : users_of(ctx, m->uuid)) {
    // The label stands before the first user; later ones get blanks of the same width so that the
    // names line up. With no users nothing is printed.
    ctx.out += std::string(first ? "In use by VMs:  " : "                ") + vm->name +
               " (UUID: " + vm->uuid + ")\n";
    first = false;
  }
  return 0;
}
