// Creation, configuration and registration of the job's VM.
#include <stdio.h>

#include <string>

#include "codes/error_codes.h"
#include "floppyio/floppyio.h"
#include "ipc/init_data.h"
#include "sys/files.h"
#include "sys/result_codes.h"
#include "vm/acceleration.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

constexpr int kTimeoutSeconds = 45;

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// Prints one message whose format begins with the log prefix ("%s ").

// A build step as the closing line names it: the command, its option when
// it is a modifyvm, and the step's item ("modifyvm --cpus (modifycpu)").
// `command` is the whole argument vector as run ("VBoxManage", "-q", ...).
std::string build_step_name(const VBM_ARGS& command, const std::string& vm, const char* item) {
  size_t verb = 0;
  while (verb < command.size() && (command[verb] == "VBoxManage" || command[verb] == "-q")) ++verb;
  if (verb >= command.size()) return item;
  std::string name = command[verb];
  if (name == "modifyvm" && verb + 2 < command.size() && command[verb + 1] == vm) {
    name += " " + command[verb + 2];
  }
  return name + " (" + item + ")";
}

}  // namespace

int VBOX_MACHINE::is_vm_registered() {
  VBM_ARGS command = {"showvminfo", names.machine_name, "--machinereadable"};
  std::string output;
  const int result = vbm_command(
      command, output, "registration detection",
      {.report_errors = false, .retry_failures = false, .timeout_seconds = kTimeoutSeconds});
  registered_settings_file.clear();
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return kErrNotFound;
  if (result == 0 && contains(output, ("name=\"" + names.machine_name + "\"").c_str())) {
    parse_settings_file(output, registered_settings_file);
    return 0;
  }

  // An answer without the machine is no registration either.
  const int failure = result != 0 ? result : kErrCommandFailed;
  tell("%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n",
       vm_message_prefix().c_str(), failure, shell_quote_command(command).c_str(), output.c_str());
  std::string code_line = result_code_line(result, output);
  if (!code_line.empty()) {
    tell("%s %s", vm_message_prefix().c_str(), code_line.c_str());
  }
  return failure;
}

bool VBOX_MACHINE::settings_file_in_slot(const std::string& settings_file) const {
  const std::string slot = slot_path() + "/";
  if (settings_file.compare(0, slot.size(), slot) != 0) return false;
  // No way back out of the slot.
  for (size_t at = slot.size() - 1; at != std::string::npos; at = settings_file.find('/', at + 1)) {
    if (settings_file.compare(at, 4, "/../") == 0) return false;
  }
  return settings_file.size() > slot.size();
}

int VBOX_MACHINE::check_vm_is_ours(const std::string& ref) {
  VBM_ARGS command = {"showvminfo", ref, "--machinereadable"};
  std::string output;
  const int result = vbm_command(
      command, output, "VM owner",
      {.report_errors = false, .retry_failures = false, .timeout_seconds = kTimeoutSeconds});
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return kErrNotFound;
  if (result != 0) return result;
  std::string settings_file;
  parse_settings_file(output, settings_file);
  if (settings_file_in_slot(settings_file)) return 0;
  foreign_settings_file = settings_file;
  return kErrVmNotOurs;
}

bool VBOX_MACHINE::has_settings_file() {
  const std::string path =
      slot_path() + "/" + names.machine_name + "/" + names.machine_name + ".vbox";
  return path_exists(path.c_str());
}

int VBOX_MACHINE::register_existing_vm() {
  const TASK_INIT_DATA& init_data = context.init_data;
  const std::string slot = slot_path();

  machine_ref = names.machine_name;
  tell("%s Register VM. (%s, slot#%d) \n", vm_message_prefix().c_str(), machine_ref.c_str(),
       init_data.slot);

  VBM_ARGS command = {"registervm", slot + "/" + machine_ref + "/" + machine_ref + ".vbox"};
  std::string output;
  return vbm_command(command, output, "register", {.timeout_seconds = kTimeoutSeconds});
}

bool VBOX_MACHINE::is_disk_registered() {
  VBM_ARGS command = {"showhdinfo", slot_path() + "/" + names.disk_image_file};
  std::string output;
  const int result = vbm_command(
      command, output, "hdd registration",
      {.report_errors = false, .retry_failures = false, .timeout_seconds = kTimeoutSeconds});
  if (result) return false;
  return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
         !contains(output, "does not match the value");
}

int VBOX_MACHINE::build_vm() {
  const TASK_INIT_DATA& init_data = context.init_data;
  const std::string slot = slot_path();

  machine_ref = names.machine_name;
  const std::string& vm = machine_ref;
  tell("%s Create VM. (%s, slot#%d) \n", vm_message_prefix().c_str(), vm.c_str(), init_data.slot);

  // The contextualization ISO and the guest additions need more ports than
  // the IDE default offers.
  if (job.enable_isocontextualization && effective_controller_model == "PIIX4") {
    log_message("Updating drive controller type and model for desired configuration.\n");
    effective_controller_type = "sata";
    effective_controller_model = "IntelAHCI";
  }

  std::string output;
  // A failing step that ends the build is named for the closing line.
  auto run = [&](VBM_ARGS command, const char* item, bool report_and_retry) {
    int rc = vbm_command(command, output, item,
                         {.report_errors = report_and_retry,
                          .retry_failures = report_and_retry,
                          .timeout_seconds = kTimeoutSeconds});
    if (rc && report_and_retry) failed_build_step = build_step_name(command, vm, item);
    return rc;
  };
  auto modify = [&](std::initializer_list<std::string> options) {
    VBM_ARGS command = {"modifyvm", vm};
    command.insert(command.end(), options);
    return command;
  };
  int result = 0;

  result =
      run({"createvm", "--name", vm, "--basefolder", slot, "--ostype", job.os_name, "--register"},
          "create", true);
  if (result) return result;

  run(modify({"--description", names.vm_description}), "modifydescription", false);

  tell("%s Setting CPU Count for VM. (%s)\n", vm_message_prefix().c_str(),
       names.cpu_count_text.c_str());
  result = run(modify({"--cpus", names.cpu_count_text}), "modifycpu", true);
  if (result) return result;

  tell("%s Setting Memory Size for VM. (%sMB)\n", vm_message_prefix().c_str(),
       job.memory_size_mb.c_str());
  result = run(modify({"--memory", job.memory_size_mb}), "modifymem", true);
  if (result) return result;

  log_message("Setting Chipset Options for VM.\n");
  result = run(modify({"--acpi", "on", "--ioapic", "on"}), "modifychipset", true);
  if (result) return result;

  log_message("Setting Boot Options for VM.\n");
  result = run(modify({"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}),
               "modifyboot", true);
  if (result) return result;

  if (job.network_bridged_mode) {
    log_message("Setting Network Configuration for Bridged Mode.\n");
    result =
        run(modify({"--nic1", "bridged", "--cableconnected1", "off"}), "set bridged mode", true);
  } else {
    log_message("Setting Network Configuration for NAT.\n");
    result = run(modify({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
                 "modifynetwork", true);
  }
  if (result) return result;

  log_message("Disabling USB Support for VM.\n");
  run(modify({"--usb", "off"}), "modifyusb", false);
  log_message("Disabling COM Port Support for VM.\n");
  run(modify({"--uart1", "off", "--uart2", "off"}), "modifycom", false);
  log_message("Disabling LPT Port Support for VM.\n");
  run(modify({"--lpt1", "off", "--lpt2", "off"}), "modifylpt", false);
  log_message("Disabling Audio Support for VM.\n");
  run(modify({"--audio", "none"}), "modifyaudio", false);
  log_message("Disabling Clipboard Support for VM.\n");
  run(modify({"--clipboard", "disabled"}), "modifyclipboard", false);
  log_message("Disabling Drag and Drop Support for VM.\n");
  run(modify({"--draganddrop", "disabled"}), "modifydragdrop", false);

  if (!hardware_acceleration_allowed(init_data, names.cpu_count_text, *context.messages)) {
    if (job.os_name.find("_64") != std::string::npos) {
      // A 64-bit guest cannot run without acceleration.
      log_message(
          "ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it.\n");
      failed_build_step = "64-bit guest without hardware acceleration";
      return kErrInvalidParameter;
    }
    log_message("Disabling hardware acceleration support for virtualization.\n");
    result = run(modify({"--hwvirtex", "off"}), "VT-x/AMD-V support", true);
    if (result) return result;
  }

  log_message("Adding storage controller to VM.\n");
  VBM_ARGS controller = {"storagectl",    vm,
                         "--name",        "Hard Disk Controller",
                         "--add",         effective_controller_type,
                         "--controller",  effective_controller_model,
                         "--hostiocache", "off"};
  if (effective_controller_type == "sata" || effective_controller_type == "SATA") {
    controller.push_back(hypervisor_newer_than(4, 3, 0) ? "--portcount" : "--sataportcount");
    controller.push_back("3");
  }
  result = run(controller, "add storage controller (fixed disk)", true);
  if (result) return result;

  if (job.enable_floppyio) {
    result = run({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
                 "add storage controller (floppy)", true);
    if (result) return result;
  }

  if (job.enable_isocontextualization) {
    tell("%s Adding virtual ISO 9660 disk drive to VM. (%s)\n", vm_message_prefix().c_str(),
         names.context_iso_file.c_str());
    result =
        run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
             "0", "--type", "dvddrive", "--medium", slot + "/" + names.context_iso_file},
            "storage attach (ISO 9660 image)", true);
    if (result) return result;

    log_message("Adding VirtualBox Guest Additions to VM.\n");
    result = run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "2",
                  "--device", "0", "--type", "dvddrive", "--medium", guest_additions_iso},
                 "storage attach (guest additions image)", true);
    if (result) return result;

    if (job.enable_cache_disk) {
      tell("%s Adding virtual cache disk drive to VM. (%s)\n", vm_message_prefix().c_str(),
           names.cache_disk_file.c_str());
      result = run(
          {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
           "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + names.cache_disk_file},
          "storage attach (cached disk)", true);
      if (result) return result;
    }
  } else {
    tell("%s Adding virtual disk drive to VM. (%s)\n", vm_message_prefix().c_str(),
         names.disk_image_file.c_str());
    result =
        run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
             "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + names.disk_image_file},
            "storage attach (fixed disk)", true);
    if (result) return result;
  }

  if (hypervisor_newer_than(4, 2, 0)) {
    log_message("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    result = run({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
                 "network throttle group (add)", true);
    if (result) return result;
  }

  if (job.enable_floppyio) {
    floppy = std::make_unique<FloppyIO>(slot_file(names.floppy_image_file), 0);
    if (!floppy->is_usable()) {
      const std::string prefix = vm_message_prefix();
      tell("%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message '%s'\n",
           prefix.c_str(), prefix.c_str(), floppy->error_code, floppy->error_text.c_str());
      failed_build_step = "floppy image";
      return kErrFwrite;
    }
    log_message("Adding virtual floppy disk drive to VM.\n");
    result = run({"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0",
                  "--device", "0", "--medium", slot + "/" + names.floppy_image_file},
                 "storage attach (floppy disk)", true);
    if (result) return result;
  }

  if (job.enable_network) {
    set_network_enabled(true);

    if (job.pf_guest_port) {
      PORT_MAPPING mapping;
      mapping.guest_port = job.pf_guest_port;
      mapping.host_port = effective_pf_host_port;
      mapping.is_remote = false;
      if (effective_pf_host_port == 0) {
        result = find_free_port(false, mapping.host_port);
        if (result) {
          failed_build_step = "free port for the port forward";
          return result;
        }
        effective_pf_host_port = mapping.host_port;
      }
      effective_port_mappings.push_back(mapping);
    }

    for (const PORT_MAPPING& mapping : effective_port_mappings) {
      tell("%s forwarding host port %d to guest port %d\n", vm_message_prefix().c_str(),
           mapping.host_port, mapping.guest_port);
      char rule[256];
      snprintf(rule, sizeof rule, ",tcp,%s,%d,,%d", mapping.is_remote ? "" : "127.0.0.1",
               mapping.host_port, mapping.guest_port);
      result = run(modify({"--natpf1", rule}), "add updated port forwarding rule", true);
      if (result) return result;
    }
  }

  if (job.enable_remotedesktop) {
    log_message("Enabling remote desktop for VM.\n");
    if (!has_extension_pack()) {
      log_message("Required extension pack not installed, remote desktop not enabled.\n");
    } else {
      result = find_free_port(false, desktop_port);
      if (result) {
        failed_build_step = "free port for the remote desktop";
        return result;
      }
      // The server runs without authentication, so it listens on loopback only.
      result = run(modify({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
                           "default", "--vrdeauthtype", "null", "--vrdeaddress", "127.0.0.1",
                           "--vrdeport", std::to_string(desktop_port)}),
                   "remote desktop", true);
      if (result) return result;
    }
  }

  if (effective_shared_directory) {
    log_message("Enabling shared directory for VM.\n");
    return run({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"},
               "enable shared dir", true);
  }
  return 0;
}

int VBOX_MACHINE::send_to_floppy(const std::string& text) {
  if (!job.enable_floppyio || !floppy) return 1;
  floppy->put_text(text);
  return 0;
}
