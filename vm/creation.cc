// Creation, configuration and registration of the job's VM.
#include <stdio.h>

#include <string>

#include "codes/error_codes.h"
#include "floppyio/floppyio.h"
#include "ipc/init_data.h"
#include "sys/files.h"
#include "sys/result_codes.h"
#include "vm/acceleration.h"
#include "vm/build_plan.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

constexpr int kTimeoutSeconds = 45;

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

// Returns 0 when the VM is registered, kErrNotFound when VBoxManage does not know it, and
// otherwise the failure, which is also reported here. The not-found text is looked for before the
// result code, so an unknown VM gives kErrNotFound whatever the command returned.
int VBOX_MACHINE::is_vm_registered() {
  VBM_ARGS command = {"showvminfo", names.machine_name, "--machinereadable"};
  std::string output;
  const int result = vbm_command(
      command, output, "registration detection",
      {.report_errors = false, .retry_failures = false, .timeout_seconds = kTimeoutSeconds});
  // Cleared on each probe, so that no path from an earlier answer survives one that finds no VM.
  registered_settings_file.clear();
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return kErrNotFound;
  // The closing quote makes this a match on the whole name: a listing with name="x_old" does not
  // pass for a VM called x.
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

// Compares text only and does not touch the file system, so the path need not exist.
bool VBOX_MACHINE::settings_file_in_slot(const std::string& settings_file) const {
  // The trailing slash keeps a sibling with a longer name out: with slot "/slots/3", the path
  // "/slots/31/x.vbox" does not match "/slots/3/".
  const std::string slot = slot_path() + "/";
  if (settings_file.compare(0, slot.size(), slot) != 0) return false;
  // No way back out of the slot.
  for (size_t at = slot.size() - 1; at != std::string::npos; at = settings_file.find('/', at + 1)) {
    // The first slash tested is the one that ends the slot prefix, so "/slots/3/../4/x.vbox" is
    // already rejected on the first pass.
    if (settings_file.compare(at, 4, "/../") == 0) return false;
  }
  return settings_file.size() > slot.size();
}

// Returns 0 only if the settings file named in the answer lies below the slot. A path that stays
// empty fails the prefix test and counts as not ours. foreign_settings_file is set only together
// with kErrVmNotOurs.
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

// Resets machine_ref to the VM's name first, because both the message and the settings path are
// built from it. Unlike the probes, this command leaves reporting and retrying at their defaults.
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
  // Error text counts against the disk even when the command returned 0.
  return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
         !contains(output, "does not match the value");
}

namespace {

// Carries out one step of the build; 0 or the step's failure. What a
// step finds goes into `found`, and into the VM's state where it stays.
int run_build_step(VBOX_MACHINE& vm, const BUILD_STEP& step, BUILD_FINDINGS& found) {
  switch (step.kind) {
    case BUILD_STEP_KIND::kConnectNetwork:
      // Cleared before the command runs, so the flag stays cleared even if that command fails.
      vm.network_cut_off = false;
      [[fallthrough]];
    case BUILD_STEP_KIND::kCommand: {
      VBM_ARGS command = step.args;
      std::string output;
      return vm.vbm_command(command, output, step.item.c_str(),
                            {.report_errors = step.report_and_retry,
                             .retry_failures = step.report_and_retry,
                             .timeout_seconds = kTimeoutSeconds});
    }
    case BUILD_STEP_KIND::kListExtensionPacks:
      found.extension_pack = vm.has_extension_pack();
      return 0;
    case BUILD_STEP_KIND::kAddWebForward: {
      PORT_MAPPING mapping = step.forward;
      // Host port 0 asks for a free one. The choice goes into the findings for the next plan and
      // into effective_pf_host_port for the VM, while the step itself keeps its 0.
      if (mapping.host_port == 0) {
        const int result = VBOX_MACHINE::find_free_port(false, mapping.host_port);
        if (result) return result;
        found.web_port = mapping.host_port;
        vm.effective_pf_host_port = mapping.host_port;
      }
      vm.effective_port_mappings.push_back(mapping);
      return 0;
    }
    case BUILD_STEP_KIND::kChooseDesktopPort: {
      const int result = VBOX_MACHINE::find_free_port(false, vm.desktop_port);
      if (result == 0) found.desktop_port = vm.desktop_port;
      return result;
    }
    case BUILD_STEP_KIND::kCreateFloppy:
      // The channel is stored before it is checked, so after a failure its error code and text can
      // still be read from the VM.
      vm.floppy = std::make_unique<FloppyIO>(step.path, 0);
      if (!vm.floppy->is_usable()) {
        const std::string prefix = vm_message_prefix();
        vm.tell("%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message '%s'\n",
                prefix.c_str(), prefix.c_str(), vm.floppy->error_code,
                vm.floppy->error_text.c_str());
        return kErrFwrite;
      }
      return 0;
    case BUILD_STEP_KIND::kRefuse:
      return step.refusal_code;
    case BUILD_STEP_KIND::kMessage:
      // Nothing is left to do, as build_vm has already said the step's messages.
      return 0;
  }
  return 0;
}

}  // namespace

// Plans the whole build, then runs the steps in order. After a step that finds something, such as
// a free port, the plan is computed again with the findings so far. The host values are read once,
// before the loop.
int VBOX_MACHINE::build_vm() {
  machine_ref = names.machine_name;

  BUILD_HOST host;
  host.slot_dir = slot_path();
  host.slot = context.init_data.slot;
  host.hypervisor_version = hypervisor_version;
  host.guest_additions_iso = guest_additions_iso;
  host.acceleration = decide_acceleration(context.init_data, names.cpu_count_text);
  host.web_port = effective_pf_host_port;
  host.share_directory = effective_shared_directory;
  BUILD_FINDINGS found;
  BUILD_PLAN plan = plan_build(job, names, host, found);
  effective_controller_type = plan.controller_type;
  effective_controller_model = plan.controller_model;

  // The loop goes by index because the plan may be replaced on the way. This relies on a new plan
  // keeping the steps up to and including i in place; otherwise steps would be skipped or run
  // twice.
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const BUILD_STEP step = plan.steps[i];
    for (const MESSAGE& message : step.messages) say_message(*context.messages, message);
    const int result = run_build_step(*this, step, found);
    // A failure of a step that does not stop the build is dropped here. failed_build_step is
    // written only on a stop, so it has meaning only after a nonzero return.
    if (result && step.stops_build) {
      failed_build_step = step.failed_step;
      return result;
    }
    // The steps after this one depend on what it found.
    if (finds_for_plan(step.kind)) plan = plan_build(job, names, host, found);
  }
  return 0;
}

int VBOX_MACHINE::send_to_floppy(const std::string& text) {
  if (!job.enable_floppyio || !floppy) return 1;
  floppy->put_text(text);
  return 0;
}
