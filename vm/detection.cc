// Environment and detection: the VirtualBox user home, the version, the
// guest additions image, the extension pack and the host check.
#include <stdio.h>

#include <string>

#include "codes/error_codes.h"
#include "ipc/init_data.h"
#include "sys/files.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"
#include "vm/version_compare.h"
#include "xml/strings.h"

namespace {

constexpr int kQueryTimeoutSeconds = 45;

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

// Fills user_home_dir, then hypervisor_version, then guest_additions_iso. A failing version query
// returns its code before the additions query is sent, so guest_additions_iso then keeps its
// earlier value.
int VBOX_MACHINE::prepare_environment() {
  const TASK_INIT_DATA& init_data = context.init_data;

  ENVIRONMENT& environment = *context.environment;
  std::string vbox_user_home;
  std::string home;
  // HOME is looked up even when VBOX_USER_HOME is set, because its absence alone forces the
  // project folder below.
  const bool has_home = environment.get("HOME", home);
  if (environment.get("VBOX_USER_HOME", vbox_user_home)) {
    user_home_dir = vbox_user_home;
  } else if (has_home) {
    // VirtualBox's own default; nothing is written to the environment.
    user_home_dir = home + "/.VirtualBox";
  }

  // Overrides either choice above. With project_dir "/p/example" the folder becomes
  // "/p/example/../virtualbox", a sibling of the project directory. Unlike the HOME default,
  // VirtualBox would not find this path by itself, so it goes into the environment before the
  // first command below runs.
  if (init_data.using_sandbox || !has_home) {
    user_home_dir = std::string(init_data.project_dir) + "/../virtualbox";
    if (!path_exists(user_home_dir.c_str())) make_directory(user_home_dir.c_str());
    if (environment.set("VBOX_USER_HOME", user_home_dir) != 0) {
      tell("%s Failed to modify the VBOX_USER_HOME path.\n", vm_message_prefix().c_str());
    }
  }

  int result = query_version(hypervisor_version);
  if (result) return result;
  // Only a job that attaches the additions image needs it: its absence is
  // a note here and an end only for such a job (missing_additions_reason).
  result = find_guest_additions_iso(guest_additions_iso);
  if (result == kErrNotFound) {
    // The query leaves its argument alone when the label is missing, so a path from an earlier
    // call would survive without this.
    guest_additions_iso.clear();
    say("%s Detected: VirtualBox names no guest additions image (VBoxGuestAdditions.iso).\n");
    return 0;
  }
  return result;
}

std::string VBOX_MACHINE::missing_additions_reason() {
  static const char kMarker[] = "Cannot determine default Guest Additions ISO location";
  std::string log;
  read_system_log(log, true);
  // Searching from the end picks the latest mention in the log. The text runs from the marker up
  // to the first "}" or line feed, or to the end of the log when neither follows.
  size_t at = log.rfind(kMarker);
  if (at == std::string::npos) return "";
  size_t end = log.find_first_of("}\n", at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int VBOX_MACHINE::query_version(std::string& version) {
  VBM_ARGS command = {"--version"};
  std::string output;
  const int result =
      vbm_command(command, output, "version check", {.timeout_seconds = kQueryTimeoutSeconds});
  // Parsed even when the command failed, so version may then hold error text; callers must look at
  // the result first.
  version = parse_version_output(output);
  return result;
}

int VBOX_MACHINE::find_guest_additions_iso(std::string& path) {
  static const std::string kLabel = "Default Guest Additions ISO:";
  VBM_ARGS command = {"list", "systemproperties"};
  std::string output;
  const int result =
      vbm_command(command, output, "guest additions", {.timeout_seconds = kQueryTimeoutSeconds});

  if (result) return result;
  const size_t label = output.find(kLabel);
  // Here path keeps the caller's value, whereas a label followed only by blanks empties it and
  // gives the same code.
  if (label == std::string::npos) return kErrNotFound;
  const size_t start = label + kLabel.size();
  const size_t end = output.find('\n', start);
  path = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  trim_blanks(path);
  return path.empty() ? kErrNotFound : 0;
}

bool VBOX_MACHINE::has_extension_pack() {
  VBM_ARGS command = {"list", "extpacks"};
  std::string output;
  const int result = vbm_command(
      command, output, "extpack detection",
      {.report_errors = false, .retry_failures = false, .timeout_seconds = kQueryTimeoutSeconds});
  // A nonzero result outweighs the listing: even output that names the pack counts as not
  // installed.
  if (result) return false;
  return lists_desktop_extension_pack(output);
}

bool VBOX_MACHINE::check_host_ready(std::string& message) {
  VBM_ARGS command = {"list", "hostinfo"};
  std::string output;
  const int result =
      vbm_command(command, output, "host info", {.timeout_seconds = kQueryTimeoutSeconds});

  // Starts from the command's result and can only turn false below. If the command fails but its
  // output passes the checks, the answer is false and message stays as the caller left it.
  bool ready = result == 0;
  host_processor_count = parse_processor_count(output);
  if (output.empty()) {
    tell("%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
         vm_message_prefix().c_str());
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  // Empty output lacks this label too, so both warnings are printed and this message replaces the
  // out-of-memory one.
  if (!contains(output, "Processor count:")) {
    tell("%s WARNING: Communication with VM Hypervisor failed.\n", vm_message_prefix().c_str());
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // Checked last so that the driver advice, the most specific reason, is the one left in message.
  if (reports_missing_kernel_driver(output)) {
    const std::string prefix = vm_message_prefix();
    tell(
        "%s WARNING: The vboxdrv kernel module is not loaded.\n"
        "%s WARNING: Please update/recompile VirtualBox kernel drivers.\n",
        prefix.c_str(), prefix.c_str());
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  return ready;
}

// Strictly newer: 4.3.0 is not newer than 4, 3, 0, but 4.3.1 is. It reads the stored
// hypervisor_version, so prepare_environment must have filled that before.
bool VBOX_MACHINE::hypervisor_newer_than(int major, int minor, int release) const {
  return version_text_later_than(hypervisor_version, major, minor, release);
}
