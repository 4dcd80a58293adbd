#include "driver/host_checks.h"

#include <stdio.h>

#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/task_end.h"
#include "sys/files.h"
#include "sys/log_prefix.h"

namespace {

constexpr const char kRescheduling[] = "Rescheduling execution for a later date.";

// A check's command failed: when a stop cut it, the failure is the stop's.
JOB_END stop_or(const JOB_END& end) {
  JOB_END stop = client_stop_end(read_client_requests(), false);
  return stop.ends ? stop : end;
}

}  // namespace

JOB_END no_hypervisor_end() {
  JOB_END end = temporary_end(kJobEndNoHypervisor, "Detection of VM Hypervisor failed.",
                              kRetryLater, "Detection of VM Hypervisor failed.");
  end.message = {std::string("Could not detect VM Hypervisor. ") + kRescheduling + "\n"};
  return end;
}

JOB_END bad_configuration_end() {
  JOB_END end = temporary_end(kJobEndBadConfiguration,
                              "a service installation cannot show the VirtualBox window",
                              kRetryLater, "Incompatible configuration detected.");
  end.message = {"Invalid configuration detected.\n",
                 "NOTE: ZOREN cannot be installed as a service and run VirtualBox in headfull "
                 "mode at the same time.\n"};
  return end;
}

JOB_END bad_version_end(const std::string& version) {
  JOB_END end = temporary_end(kJobEndBadVersion, version, kRetryLater,
                              "Incompatible version of VirtualBox detected; please upgrade.");
  end.notice = true;
  end.message = {
      "Incompatible version of VirtualBox detected. Please upgrade to a later version.\n"};
  return end;
}

JOB_END host_not_ready_end(const std::string& reason) {
  JOB_END end = temporary_end(kJobEndHypervisorSilent, reason, kRetryLater, reason.c_str());
  end.message = {std::string("Could not communicate with VM Hypervisor. ") + kRescheduling + "\n"};
  return end;
}

JOB_END no_additions_image_end(const std::string& said) {
  std::string reason = "VirtualBox has no guest additions image (VBoxGuestAdditions.iso)";
  reason += said.empty() ? "." : ": " + said + ".";
  JOB_END end = temporary_end(kJobEndNoAdditionsImage, said, kRetryLater, reason.c_str());
  end.message = {
      "The job attaches VirtualBox's guest additions image, but VirtualBox names none "
      "(VBoxGuestAdditions.iso;\n",
      "  some distributions ship it in a package of its own). Rescheduling execution for a "
      "later date.\n"};
  if (!said.empty()) end.message.push_back("  VirtualBox says: " + said + "\n");
  return end;
}

JOB_END check_additions_image(VBOX_MACHINE& vm) {
  if (!vm.job.enable_isocontextualization || !vm.guest_additions_iso.empty()) return JOB_END();
  return no_additions_image_end(vm.missing_additions_reason());
}

// The search is for a substring: "4.3.0r93012" is refused and "4.3.12r93733" is not. An empty
// version matches nothing and passes.
bool is_incompatible_version(const std::string& version) {
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (version.find(bad) != std::string::npos) return true;
  }
  return false;
}

JOB_END check_hypervisor_environment(VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data,
                                     bool standalone) {
  char prefix[256];
  if (vm.prepare_environment() != 0) return stop_or(no_hypervisor_end());
  if (!vm.hypervisor_version.empty()) {
    fprintf(stderr, "%s Detected: VirtualBox %s\n", log_prefix(prefix, sizeof(prefix)),
            vm.hypervisor_version.c_str());
  }
  std::string app_info = std::string(init_data.project_dir) + "/app_info.xml";
  if (path_exists(app_info.c_str())) {
    fprintf(stderr, "%s Detected: Anonymous Platform Enabled\n",
            log_prefix(prefix, sizeof(prefix)));
  }
  if (init_data.using_sandbox) {
    fprintf(stderr, "%s Detected: Sandbox Configuration Enabled\n",
            log_prefix(prefix, sizeof(prefix)));
  }
  if (init_data.vbox_window || standalone) {
    fprintf(stderr, "%s Detected: Headless Mode Disabled\n", log_prefix(prefix, sizeof(prefix)));
    vm.names.run_headless = false;
  }
  if (init_data.using_sandbox && init_data.vbox_window) return bad_configuration_end();
  if (is_incompatible_version(vm.hypervisor_version)) {
    return bad_version_end(vm.hypervisor_version);
  }
  std::string reason;
  if (!vm.check_host_ready(reason)) return stop_or(host_not_ready_end(reason));
  return JOB_END();
}
