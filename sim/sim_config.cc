// Machine and media configuration: createvm, registervm, unregistervm,
// modifyvm, storagectl, storageattach, closemedium, sharedfolder, bandwidthctl.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "sim/sim_commands.h"
#include "sim/sim_os_types.h"
#include "sim/sim_text.h"

namespace {

// "--name value" pairs after the first `from` arguments; flags without a
// value are those listed in `flags`. False (and a syntax error) when an
// option lacks its value.
bool read_options(SIM_CONTEXT& ctx, size_t from, const std::set<std::string>& flags,
                  std::map<std::string, std::string>& options, int& status) {
  // Options are taken strictly in pairs: the word after an option is its value even if it starts
  // with "--" itself, so "--name --register" gives the name "--register". A repeated option keeps
  // its last value, and an option name the command does not know is stored without complaint.
  for (size_t i = from; i < ctx.args.size(); ++i) {
    const std::string& a = ctx.args[i];
    if (flags.count(a)) {
      // A flag is stored with empty text, so callers must test it with count() and not look at its
      // value.
      options[a] = "";
    } else if (a.rfind("--", 0) == 0 && i + 1 < ctx.args.size()) {
      options[a] = ctx.args[++i];
    } else {
      // A word starting with "--" gets here only as the last argument, with no value after it; any
      // other word here was not preceded by an option.
      status = ctx.syntax_error(a.rfind("--", 0) == 0 ? "Missing argument to '" + a + "'"
                                                      : "Invalid parameter '" + a + "'");
      return false;
    }
  }
  return true;
}

// At most nine digits keeps the value at or below 999999999, so the atoi and atol calls made after
// this check cannot overflow. Signs and blanks are refused too, which means a checked number is
// never negative.
bool is_number(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The casts to unsigned char are needed because tolower is undefined for negative char values,
// which bytes above 127 can be.
bool same_text_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips the digits at the end so that numbered options can be looked up by family: "--nic1" and
// "--nic12" both become "--nic", while "--memory" stays as it is.
std::string without_index(const std::string& option) {
  size_t end = option.size();
  while (end > 0 && isdigit(static_cast<unsigned char>(option[end - 1]))) --end;
  return option.substr(0, end);
}

// Hands back the status from fail, so a command can report and return in one statement. `what`
// carries its own article, as in "a storage controller named 'x'".
int not_found(SIM_CONTEXT& ctx, const std::string& what) {
  return ctx.fail(kObjectNotFound, "Could not find " + what);
}

// The pointer refers to an element of vm.controllers and goes stale as soon as a controller is
// added or erased. Names must match exactly, including case.
SIM_CONTROLLER* find_controller(SIM_VM& vm, const std::string& name) {
  for (SIM_CONTROLLER& c : vm.controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Registered machines other than `except` that have medium `uuid` attached.
int other_users(SIM_CONTEXT& ctx, const std::string& uuid, const SIM_VM* except) {
  int n = 0;
  for (auto& [id, vm] : ctx.vms) {
    // `except` is compared by address, so it must point at the entry inside ctx.vms; a copy of the
    // machine would be counted as another user.
    if (&vm == except || !ctx.is_registered(vm)) continue;
    for (const SIM_ATTACHMENT& a : vm.attachments) {
      if (a.medium_uuid == uuid) {
        ++n;
        // One match is enough: a machine with the same medium in two slots still counts once.
        break;
      }
    }
  }
  return n;
}

const char* progress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

}  // namespace

// On entry i is the index of the --natpf option, and on success it is left on the last argument
// used, so the caller's loop can simply step on. Two forms are read: "delete" followed by a rule
// name, or one comma separated rule. Rules belong to an adapter, so a deletion matches both nic
// and name.
int change_nat_rules(SIM_CONTEXT& ctx, SIM_VM& vm, int nic, size_t& i) {
  if (i + 1 >= ctx.args.size()) return ctx.syntax_error("Missing NAT rule");
  std::string value = ctx.args[++i];
  if (value == "delete") {
    if (i + 1 >= ctx.args.size()) return ctx.syntax_error("Missing rule name to delete");
    std::string name = ctx.args[++i];
    for (size_t r = 0; r < vm.nat_rules.size(); ++r) {
      if (vm.nat_rules[r].nic == nic && vm.nat_rules[r].name == name) {
        vm.nat_rules.erase(vm.nat_rules.begin() + r);
        return 0;
      }
    }
    return ctx.fail(kInvalidArg, "A NAT rule named '" + name + "' does not exist");
  }
  // Starting with one empty field and opening another at each comma keeps empty fields in place.
  // "ssh,tcp,,2222,,22" gives six fields, with the third and fifth empty.
  std::vector<std::string> f(1);
  for (char c : value) {
    if (c == ',') {
      f.emplace_back();
    } else {
      f.back() += c;
    }
  }
  // The fields are name, protocol, host address, host port, guest address and guest port. Name and
  // addresses may be empty; both ports must be numbers.
  if (f.size() != 6 || (lower(f[1]) != "tcp" && lower(f[1]) != "udp") || !is_number(f[3]) ||
      !is_number(f[5])) {
    return ctx.syntax_error("Invalid NAT rule '" + value + "'");
  }
  // The protocol is stored in lower case so that "TCP" and "tcp" count as the same in the clash
  // check below.
  SIM_NAT_RULE rule{nic, f[0], lower(f[1]), f[2], f[3], f[4], f[5]};
  // An unnamed rule is named after its protocol and ports.
  if (rule.name.empty()) rule.name = rule.protocol + "_" + f[3] + "_" + f[5];
  // Clashes are looked for on the same adapter only. The default name has to be filled in before
  // this loop, or two unnamed rules would share an empty name. One host port may be used twice if
  // the protocol or the host address differs.
  for (const SIM_NAT_RULE& r : vm.nat_rules) {
    if (r.nic == nic && r.name == rule.name) {
      return ctx.fail(kInvalidArg, "A NAT rule of this name already exists");
    }
    if (r.nic == nic && r.protocol == rule.protocol && r.host_port == rule.host_port &&
        r.host_ip == rule.host_ip) {
      return ctx.fail(kInvalidArg, "A NAT rule for this host port and address already exists");
    }
  }
  vm.nat_rules.push_back(rule);
  return 0;
}

// Everything that can be refused is checked before the folder is made, so a rejected command
// leaves neither files nor a half-entered machine behind. The machine goes into ctx.vms in either
// case; only --register also adds its settings file to the registry.
int cmd_createvm(SIM_CONTEXT& ctx) {
  std::map<std::string, std::string> o;
  int status = 0;
  if (!read_options(ctx, 1, {"--register"}, o, status)) return status;
  if (!o.count("--name") || o["--name"].empty()) return ctx.syntax_error("Missing --name");
  std::string name = o["--name"];
  // The name becomes both a folder and a file name, so a slash or a dot entry would put the
  // settings file somewhere other than in its own folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return ctx.fail(kInvalidArg, "Invalid machine name '" + name + "'");
  }
  if (o.count("--ostype") && o["--ostype"].empty()) {
    return ctx.fail(kInvalidArg, "Guest OS type '' is invalid");
  }
  // VirtualBox looks the type up among its guest OS types and refuses one
  // it does not know, with VBOX_E_OBJECT_NOT_FOUND.
  if (o.count("--ostype") && !is_sim_os_type(o["--ostype"])) {
    return ctx.fail(kObjectNotFound, "'" + o["--ostype"] + "' is not a valid Guest OS type");
  }
  std::string base =
      o.count("--basefolder") ? absolute_path(o["--basefolder"]) : ctx.home + "/VirtualBox VMs";
  SIM_VM vm;
  // An empty --uuid value counts as not given and a new one is made.
  vm.uuid = o.count("--uuid") && !o["--uuid"].empty() ? o["--uuid"] : new_uuid();
  vm.name = name;
  vm.ostype = o.count("--ostype") ? o["--ostype"] : "Other";
  // With base folder "/vms" and name "box" this is "/vms/box/box.vbox".
  vm.settings_file = base + "/" + name + "/" + name + ".vbox";
  vm.state_since = sim_now();
  // Saving would otherwise overwrite the settings of a machine that already lives there.
  if (file_exists(vm.settings_file)) {
    return ctx.fail(kFileError, "Machine settings file '" + vm.settings_file + "' already exists");
  }
  // ctx.vms is keyed by UUID, so the assignment further down would silently replace the other
  // machine.
  if (ctx.vms.count(vm.uuid)) {
    return ctx.fail(kObjectInUse, "A machine with UUID {" + vm.uuid + "} already exists");
  }
  // The folder has to come first, since the settings file is written into it; a failed make_dirs
  // skips the save.
  if (!make_dirs(vm.folder()) || !save_vm_settings(vm)) {
    return ctx.fail(kFileError, "Could not create the machine folder '" + vm.folder() + "'");
  }
  bool registered = o.count("--register") > 0;
  // Registration is recorded as the settings file path in this list, and cmd_unregistervm looks
  // for the same path to undo it.
  if (registered) ctx.registry.machines.push_back(vm.settings_file);
  ctx.vms[vm.uuid] = vm;
  ctx.out += "Virtual machine '" + name + "' is created" + (registered ? " and registered" : "") +
             ".\nUUID: " + vm.uuid + "\nSettings file: '" + vm.settings_file + "'\n";
  return 0;
}

// Reads a machine back from its settings file and adds it to the registry along with the media it
// uses.
int cmd_registervm(SIM_CONTEXT& ctx) {
  if (ctx.args.size() != 2) return ctx.syntax_error("Incorrect number of parameters");
  std::string path = absolute_path(ctx.args[1]);
  SIM_VM vm;
  if (!load_vm_settings(path, vm)) {
    return ctx.fail(kFileError,
                    "Could not load the settings file '" + path + "' (VERR_FILE_NOT_FOUND)");
  }
  // Only a registered machine blocks the UUID. An entry left by createvm without --register may
  // share it and is replaced at the end, which is how such a machine gets registered later.
  for (const auto& [uuid, other] : ctx.vms) {
    if (uuid == vm.uuid && ctx.is_registered(other)) {
      return ctx.fail(kObjectInUse, "Cannot register the machine '" + vm.name +
                                        "' because a machine with UUID {" + vm.uuid +
                                        "} already exists");
    }
  }
  ctx.registry.machines.push_back(path);
  // Attached media the registry does not know yet are added from the UUID and path kept in the
  // attachment. Attachments without a UUID are skipped. The attachment type is turned into the
  // registry's word for it: "hdd" to "disk", "dvddrive" to "dvd", anything else to "floppy".
  for (const SIM_ATTACHMENT& a : vm.attachments) {
    if (a.medium_uuid.empty() || ctx.registry.find_medium(a.medium_uuid)) continue;
    std::string kind = a.type == "hdd" ? "disk" : a.type == "dvddrive" ? "dvd" : "floppy";
    ctx.registry.media.push_back({a.medium_uuid, kind, a.medium_path});
  }
  ctx.vms[vm.uuid] = vm;
  return 0;
}

// Without --delete only the registry entry goes and the files stay. With it, the disks, settings,
// logs and snapshots are removed as well.
int cmd_unregistervm(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing VM name");
  bool remove = false;
  for (size_t i = 2; i < ctx.args.size(); ++i) {
    if (ctx.args[i] != "--delete")
      return ctx.syntax_error("Invalid parameter '" + ctx.args[i] + "'");
    remove = true;
  }
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  int status = 0;
  if (!ctx.check_mutable(*vm, status)) return status;
  // Snapshots stop a plain unregister only; with --delete they are removed together with the
  // machine.
  if (!remove && !vm->snapshots.empty()) {
    return ctx.fail(kInvalidObjectState, "Cannot unregister the machine '" + vm->name +
                                             "' because it has " +
                                             std::to_string(vm->snapshots.size()) + " snapshots");
  }
  auto& machines = ctx.registry.machines;
  for (size_t i = 0; i < machines.size(); ++i) {
    // Stepping i back after an erase makes the loop look at the element that moved into the gap.
    // At index 0 the unsigned i wraps around and the loop's ++i brings it back to 0.
    if (machines[i] == vm->settings_file) machines.erase(machines.begin() + i--);
  }
  if (!remove) return 0;
  // Deleting a machine also deletes the hard disks still attached to it.
  for (const SIM_ATTACHMENT& a : vm->attachments) {
    // DVD and floppy images are left alone, and so is a hard disk that another registered machine
    // still uses.
    if (a.type != "hdd" || other_users(ctx, a.medium_uuid, vm) > 0) continue;
    if (SIM_MEDIUM* m = ctx.registry.find_medium(a.medium_uuid)) {
      // The file is unlinked before the registry entry goes, because m points into the registry
      // and its path must not be read after the removal.
      unlink(m->path.c_str());
      ctx.registry.remove_medium(a.medium_uuid);
    }
  }
  unlink(vm->settings_file.c_str());
  unlink((vm->settings_file + "-prev").c_str());
  remove_tree(vm->folder() + "/Logs");
  remove_tree(vm->folder() + "/Snapshots");
  // rmdir removes only an empty directory, so a machine folder that holds other files survives.
  rmdir(vm->folder().c_str());
  // The entry in ctx.vms is not erased here; its UUID is put on the deleted list, and vm stays
  // usable up to this point.
  ctx.deleted.push_back(vm->uuid);
  ctx.out += progress;
  return 0;
}

// Applies the options from left to right to a copy of the machine and assigns the copy back after
// the last one. A bad option anywhere therefore discards the good ones before it too.
int cmd_modifyvm(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 3) return ctx.syntax_error("Not enough parameters");
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  // Names are listed without their number, since each option goes through without_index before the
  // lookup.
  static const std::set<std::string> known = {"--description",
                                              "--cpus",
                                              "--memory",
                                              "--acpi",
                                              "--ioapic",
                                              "--boot",
                                              "--nic",
                                              "--nictype",
                                              "--natdnsproxy",
                                              "--cableconnected",
                                              "--usb",
                                              "--usbehci",
                                              "--uart",
                                              "--lpt",
                                              "--audio",
                                              "--clipboard",
                                              "--draganddrop",
                                              "--hwvirtex",
                                              "--nestedpaging",
                                              "--pae",
                                              "--longmode",
                                              "--vrde",
                                              "--vrdeextpack",
                                              "--vrdeauthlibrary",
                                              "--vrdeauthtype",
                                              "--vrdeport",
                                              "--vrdeaddress",
                                              "--nicspeed",
                                              "--cpuexecutioncap",
                                              "--ostype",
                                              "--vram",
                                              "--natpf",
                                              "--bridgeadapter",
                                              "--rtcuseutc",
                                              "--graphicscontroller"};
  // Options that accept nothing but "on" or "off", in lower case.
  static const std::set<std::string> on_off = {
      "--acpi",     "--ioapic",       "--natdnsproxy", "--cableconnected", "--usb",  "--usbehci",
      "--hwvirtex", "--nestedpaging", "--pae",         "--longmode",       "--vrde", "--rtcuseutc"};
  // VBoxManage takes the machine's write lock before it reads any option;
  // a running or paused VM's session holds it.
  int locked = 0;
  if (!ctx.check_mutable(*vm, locked)) return locked;
  // The NAT rules are part of this copy, so they are rolled back along with everything else when a
  // later option fails.
  SIM_VM changed = *vm;
  for (size_t i = 2; i < ctx.args.size(); ++i) {
    const std::string option = ctx.args[i];
    const std::string base = without_index(option);
    if (!known.count(base) || option.rfind("--", 0) != 0) {
      return ctx.syntax_error("Invalid parameter '" + option + "'");
    }
    if (i + 1 >= ctx.args.size()) return ctx.syntax_error("Missing argument to '" + option + "'");
    std::string value = ctx.args[++i];
    if (on_off.count(base) && value != "on" && value != "off") {
      return ctx.syntax_error("Invalid " + option + " argument '" + value + "'");
    }
    // These two take two values unless the first is "off". They are joined with a blank, so
    // "--uart1 A B" is stored as "A B".
    if ((base == "--uart" || base == "--lpt") && value != "off") {
      if (i + 1 >= ctx.args.size()) return ctx.syntax_error("Missing argument to '" + option + "'");
      value += " " + ctx.args[++i];
    }
    // All five must be plain numbers, but only memory, CPU count and execution cap have a range
    // checked here. The limits are inclusive: --memory 4 passes and --memory 3 is refused.
    if (base == "--memory" || base == "--cpus" || base == "--cpuexecutioncap" ||
        base == "--nicspeed" || base == "--vram") {
      if (!is_number(value))
        return ctx.syntax_error("Invalid " + option + " value '" + value + "'");
      long n = atol(value.c_str());
      if (base == "--memory" && (n < 4 || n > 2097152)) {
        return ctx.fail(kInvalidArg,
                        "Invalid RAM size: " + value + " MB (must be in range [4, 2097152] MB)");
      }
      if (base == "--cpus" && (n < 1 || n > 64)) {
        return ctx.fail(kInvalidArg,
                        "Invalid virtual CPU count: " + value + " (must be in range [1, 64])");
      }
      if (base == "--cpuexecutioncap") {
        if (n < 1 || n > 100) {
          return ctx.fail(kInvalidArg, "Invalid CPU execution cap value: " + value);
        }
        // The cap gets its own field as a number, besides the text stored in options below.
        changed.cpu_cap = static_cast<int>(n);
      }
    }
    if (base == "--vrdeport" && value != "default" && !is_number(value)) {
      return ctx.syntax_error("Invalid --vrdeport value '" + value + "'");
    }
    if (base == "--natpf") {
      // change_nat_rules reads the rule itself, so i steps back to the option first. The 7 is the
      // length of "--natpf": "--natpf2" gives adapter 2.
      --i;
      int status = change_nat_rules(ctx, changed, atoi(option.c_str() + 7), i);
      if (status != 0) return status;
      // NAT rules live in nat_rules, so nothing is stored in options for them.
      continue;
    }
    if (base == "--ostype") changed.ostype = value;
    // The key keeps its number, so "--nic1" and "--nic2" are separate settings; giving the same
    // option again replaces its value.
    changed.options[option] = value;
  }
  *vm = changed;
  return 0;
}

// Does one of three things to the named controller: --remove deletes it, --add creates it, and
// neither changes an existing one. For the last two, the edits are made on a local controller that
// is stored only after every option has passed.
int cmd_storagectl(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing VM name");
  std::map<std::string, std::string> o;
  int status = 0;
  if (!read_options(ctx, 2, {"--remove"}, o, status)) return status;
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  if (!o.count("--name")) return ctx.syntax_error("Storage controller name not specified");
  if (!ctx.check_mutable(*vm, status)) return status;
  std::string name = o["--name"];
  SIM_CONTROLLER* existing = find_controller(*vm, name);
  if (o.count("--remove")) {
    if (!existing) return not_found(ctx, "a storage controller named '" + name + "'");
    // Attachments refer to their controller by name, so they have to go with it; otherwise a new
    // controller of that name would inherit them.
    for (size_t i = 0; i < vm->attachments.size(); ++i) {
      if (vm->attachments[i].controller == name)
        vm->attachments.erase(vm->attachments.begin() + i--);
    }
    for (size_t i = 0; i < vm->controllers.size(); ++i) {
      if (vm->controllers[i].name == name) vm->controllers.erase(vm->controllers.begin() + i--);
    }
    return 0;
  }
  // The first chipset of each bus is the one a new controller gets when --controller is not given.
  static const std::map<std::string, std::vector<std::string>> models = {
      {"ide", {"PIIX4", "PIIX3", "ICH6"}},
      {"sata", {"IntelAHCI"}},
      {"scsi", {"LsiLogic", "BusLogic"}},
      {"sas", {"LSILogicSAS"}},
      {"floppy", {"I82078"}},
      {"usb", {"USB"}}};
  SIM_CONTROLLER c;
  if (o.count("--add")) {
    if (existing) {
      return ctx.fail(kObjectInUse, "Storage controller named '" + name + "' already exists");
    }
    c.name = name;
    c.bus = lower(o["--add"]);
    auto bus = models.find(c.bus);
    if (bus == models.end()) return ctx.syntax_error("Invalid --add argument '" + o["--add"] + "'");
    c.chipset = bus->second[0];
  } else if (existing) {
    c = *existing;
  } else {
    return not_found(ctx, "a storage controller named '" + name + "'");
  }
  // The chipset must belong to the controller's bus. Case is ignored, but the spelling from the
  // table is stored, so "piix3" becomes "PIIX3".
  if (o.count("--controller")) {
    bool fits = false;
    for (const std::string& m : models.at(c.bus)) {
      if (same_text_ignoring_case(m, o["--controller"])) {
        c.chipset = m;
        fits = true;
      }
    }
    if (!fits) return ctx.fail(kInvalidArg, "Invalid --type argument '" + o["--controller"] + "'");
  }
  // Both spellings set the same field, from 1 to 30; if both are given, --sataportcount is read
  // last and wins.
  for (const char* key : {"--portcount", "--sataportcount"}) {
    if (!o.count(key)) continue;
    if (!is_number(o[key]) || atoi(o[key].c_str()) < 1 || atoi(o[key].c_str()) > 30) {
      return ctx.fail(kInvalidArg, "Invalid port count '" + o[key] + "'");
    }
    c.port_count = o[key];
  }
  if (o.count("--hostiocache")) {
    if (o["--hostiocache"] != "on" && o["--hostiocache"] != "off") {
      return ctx.syntax_error("Invalid --hostiocache argument '" + o["--hostiocache"] + "'");
    }
    c.host_io_cache = o["--hostiocache"];
  }
  // `existing` is still valid because nothing has been added to or erased from the controllers
  // since it was looked up.
  if (existing) {
    *existing = c;
  } else {
    vm->controllers.push_back(c);
  }
  return 0;
}

// Fills, replaces or empties one slot, which is a controller, port and device together. An unknown
// image file is added to the registry on the way.
int cmd_storageattach(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing VM name");
  std::map<std::string, std::string> o;
  int status = 0;
  if (!read_options(ctx, 2, {"--nonrotational", "--forceunmount"}, o, status)) return status;
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  if (!o.count("--storagectl")) return ctx.syntax_error("Storage controller name not specified");
  if (!ctx.check_mutable(*vm, status)) return status;
  SIM_CONTROLLER* c = find_controller(*vm, o["--storagectl"]);
  if (!c) return not_found(ctx, "a storage controller named '" + o["--storagectl"] + "'");
  std::string port_text = o.count("--port") ? o["--port"] : "0";
  std::string device_text = o.count("--device") ? o["--device"] : "0";
  if (!is_number(port_text) || !is_number(device_text)) {
    return ctx.syntax_error("Invalid --port or --device argument");
  }
  int port = atoi(port_text.c_str()), device = atoi(device_text.c_str());
  // IDE has two ports, floppy one, and the other buses have their configured port count or 30 when
  // none was set.
  int ports = c->bus == "ide"         ? 2
              : c->bus == "floppy"    ? 1
              : c->port_count.empty() ? 30
                                      : atoi(c->port_count.c_str());
  int devices = c->bus == "ide" || c->bus == "floppy" ? 2 : 1;
  // Only the upper bounds need a test, since is_number has ruled out minus signs. On IDE port 1,
  // device 1 is the last slot; on SATA the device must be 0.
  if (port >= ports || device >= devices) {
    return ctx.fail(kInvalidArg, "The port and/or device parameter are out of range: port=" +
                                     port_text + " (must be in range [0, " +
                                     std::to_string(ports - 1) + "]), device=" + device_text);
  }
  std::string type = o.count("--type") ? o["--type"] : c->bus == "floppy" ? "fdd" : "hdd";
  if (type != "hdd" && type != "dvddrive" && type != "fdd") {
    return ctx.syntax_error("Invalid --type argument '" + type + "'");
  }
  // A floppy drive goes on a floppy controller and nothing else does; the comparison is true when
  // just one of the two is floppy.
  if ((c->bus == "floppy") != (type == "fdd")) {
    return ctx.fail(kInvalidArg,
                    "The device type '" + type + "' does not fit controller '" + c->name + "'");
  }
  // The slot is cleared first, so attaching to an occupied slot replaces what was there, and
  // "none" below needs no further work.
  for (size_t i = 0; i < vm->attachments.size(); ++i) {
    const SIM_ATTACHMENT& a = vm->attachments[i];
    if (a.controller == c->name && a.port == port && a.device == device) {
      vm->attachments.erase(vm->attachments.begin() + i--);
    }
  }
  std::string medium = o.count("--medium") ? o["--medium"] : "none";
  if (medium == "none" || medium == "emptydrive") return 0;
  std::string kind = type == "hdd" ? "disk" : type == "dvddrive" ? "dvd" : "floppy";
  SIM_MEDIUM* m = ctx.registry.find_medium(medium);
  if (!m) {
    std::string path = absolute_path(medium);
    if (!file_exists(path)) {
      return ctx.fail(kFileError,
                      "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)");
    }
    // A second lookup by absolute path finds a medium that was named by a relative path, so the
    // same file is not registered twice.
    m = ctx.registry.find_medium(path);
    if (!m) {
      ctx.registry.media.push_back({new_uuid(), kind, path});
      m = &ctx.registry.media.back();
    }
  }
  // Only hard disks are exclusive to one registered machine; DVD and floppy images can be shared.
  if (kind == "disk" && other_users(ctx, m->uuid, vm) > 0) {
    return ctx.fail(kObjectInUse,
                    "Medium '" + m->path + "' is already attached to another machine");
  }
  // This must come before the attachment is filled in, which copies the UUID. An empty value asks
  // for a new one.
  if (o.count("--setuuid")) m->uuid = o["--setuuid"].empty() ? new_uuid() : o["--setuuid"];
  SIM_ATTACHMENT a;
  a.controller = c->name;
  a.port = port;
  a.device = device;
  a.type = type;
  // UUID and path are both kept in the attachment, so that registervm can put the medium back into
  // the registry from them.
  a.medium_uuid = m->uuid;
  a.medium_path = m->path;
  vm->attachments.push_back(a);
  return 0;
}

int cmd_closemedium(SIM_CONTEXT& ctx) {
  std::vector<std::string> rest(ctx.args.begin() + 1, ctx.args.end());
  bool remove = false;
  // --delete may stand anywhere among the arguments, so it is taken out before the rest are
  // counted.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--delete") {
      remove = true;
      rest.erase(rest.begin() + i--);
    }
  }
  if (!rest.empty() && (rest[0] == "disk" || rest[0] == "dvd" || rest[0] == "floppy")) {
    rest.erase(rest.begin());
  }
  if (rest.size() != 1) return ctx.syntax_error("Incorrect number of parameters");
  SIM_MEDIUM* m = ctx.registry.find_medium(rest[0]);
  if (!m) m = ctx.registry.find_medium(absolute_path(rest[0]));
  // The path is copied because m is no longer usable once the medium is removed from the registry.
  std::string path = m ? m->path : absolute_path(rest[0]);
  if (m) {
    // With no machine excepted, every registered user of the medium counts.
    int users = other_users(ctx, m->uuid, nullptr);
    if (users > 0) {
      return ctx.fail(kObjectInUse, "Cannot close medium '" + path +
                                        "' because it is still attached to " +
                                        std::to_string(users) + " virtual machines");
    }
    ctx.registry.remove_medium(m->uuid);
  } else if (!file_exists(path)) {
    return ctx.fail(kFileError,
                    "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)");
  }
  if (remove) {
    unlink(path.c_str());
    ctx.out += progress;
  }
  return 0;
}

int cmd_sharedfolder(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 3) return ctx.syntax_error("Not enough parameters");
  const std::string& action = ctx.args[1];
  if (action != "add" && action != "remove")
    return ctx.syntax_error("Invalid parameter '" + action + "'");
  std::map<std::string, std::string> o;
  int status = 0;
  if (!read_options(ctx, 3, {"--transient", "--readonly", "--automount"}, o, status)) return status;
  SIM_VM* vm = ctx.find_vm(ctx.args[2]);
  if (!vm) return 1;
  if (!o.count("--name")) return ctx.syntax_error("Shared folder name required");
  // --transient skips the lock check, so such a change does not depend on the machine being
  // mutable.
  if (!o.count("--transient") && !ctx.check_mutable(*vm, status)) return status;
  std::string name = o["--name"];
  auto& folders = vm->shared_folders;
  // One search serves both actions: a match is an error for "add" and the entry to erase for
  // "remove". Returning right after the erase keeps the loop from using a shifted index.
  for (size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].name != name) continue;
    if (action == "add") {
      return ctx.fail(kObjectInUse, "Shared folder named '" + name + "' already exists");
    }
    folders.erase(folders.begin() + i);
    return 0;
  }
  if (action == "remove") return not_found(ctx, "a shared folder named '" + name + "'");
  if (!o.count("--hostpath")) return ctx.syntax_error("Shared folder host path required");
  folders.push_back({name, absolute_path(o["--hostpath"])});
  return 0;
}

int cmd_bandwidthctl(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 3) return ctx.syntax_error("Not enough parameters");
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  const std::string& action = ctx.args[2];
  auto& groups = vm->bandwidth_groups;
  // Listing needs no group name and no lock, so it is handled before both are asked for.
  if (action == "list") {
    for (const SIM_BANDWIDTH_GROUP& g : groups) {
      ctx.out += "Name: '" + g.name + "', Type: " + g.type + ", Limit: " + g.limit + "\n";
    }
    return 0;
  }
  if (ctx.args.size() < 4) return ctx.syntax_error("Missing bandwidth group name");
  std::string name = ctx.args[3];
  std::map<std::string, std::string> o;
  int status = 0;
  if (!read_options(ctx, 4, {}, o, status)) return status;
  if (o.count("--limit")) {
    const std::string& l = o["--limit"];
    size_t digits = 0;
    while (digits < l.size() && isdigit(static_cast<unsigned char>(l[digits]))) ++digits;
    // One to twelve digits, then at most one unit letter: "10M" has two digits and one letter and
    // passes, "10MB" does not. The test for '\0' is needed because strchr also finds the
    // terminator of its string.
    bool ok = digits > 0 && digits <= 12 &&
              (digits == l.size() ||
               (digits + 1 == l.size() && l.back() != '\0' && strchr("kKmMgG", l.back())));
    if (!ok) return ctx.syntax_error("Invalid --limit argument '" + l + "'");
  }
  SIM_BANDWIDTH_GROUP* group = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name == name) {
      group = &groups[i];
      index = i;
    }
  }
  // `group` points into the vector and must not be used after the push_back, which may move the
  // elements.
  if (action == "add") {
    if (!ctx.check_mutable(*vm, status)) return status;
    if (group) return ctx.fail(kObjectInUse, "Bandwidth group named '" + name + "' already exists");
    if (!o.count("--type") || (o["--type"] != "network" && o["--type"] != "disk")) {
      return ctx.syntax_error("Invalid or missing --type argument");
    }
    if (!o.count("--limit")) return ctx.syntax_error("Missing --limit argument");
    groups.push_back({name, o["--type"], o["--limit"]});
    return 0;
  }
  if (action != "set" && action != "remove")
    return ctx.syntax_error("Invalid parameter '" + action + "'");
  if (!group) return not_found(ctx, "a bandwidth group named '" + name + "'");
  // Unlike add and remove, set does not call check_mutable, so a limit can be changed while the
  // machine is locked.
  if (action == "set") {
    if (!o.count("--limit")) return ctx.syntax_error("Missing --limit argument");
    group->limit = o["--limit"];
    return 0;
  }
  if (!ctx.check_mutable(*vm, status)) return status;
  groups.erase(groups.begin() + index);
  return 0;
}
