#include "driver/host_checks.h"

#include <stdio.h>

#include "api/end_line.h"
#include "codes/job_end.h"
#include "driver/task_end.h"
#include "sys/files.h"
#include "sys/log_prefix.h"

void check_additions_image(VBOX_MACHINE& vm) {
  if (!vm.job.enable_isocontextualization || !vm.guest_additions_iso.empty()) return;
  char prefix[256];
  log_prefix(prefix, sizeof(prefix));
  std::string said = vm.missing_additions_reason();
  fprintf(stderr,
          "%s The job attaches VirtualBox's guest additions image, but VirtualBox names none "
          "(VBoxGuestAdditions.iso;\n"
          "%s   some distributions ship it in a package of its own). Rescheduling execution for a "
          "later date.\n",
          prefix, prefix);
  if (!said.empty()) fprintf(stderr, "%s   VirtualBox says: %s\n", prefix, said.c_str());
  std::string reason = "VirtualBox has no guest additions image (VBoxGuestAdditions.iso)";
  reason += said.empty() ? "." : ": " + said + ".";
  zoren_set_end_reason(kJobEndNoAdditionsImage, said.empty() ? nullptr : said.c_str());
  end_temporarily(kRetryLater, reason.c_str(), false);
}

bool is_incompatible_version(const std::string& version) {
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (version.find(bad) != std::string::npos) return true;
  }
  return false;
}

void check_hypervisor_environment(VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data,
                                  bool standalone) {
  char prefix[256];
  if (vm.prepare_environment() != 0) {
    // A stop cuts the command: the failure is the stop's.
    end_if_stopped_before_the_vm();
    fprintf(stderr, "%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
            log_prefix(prefix, sizeof(prefix)));
    zoren_set_end_reason(kJobEndNoHypervisor, "Detection of VM Hypervisor failed.");
    end_temporarily(kRetryLater, "Detection of VM Hypervisor failed.", false);
  }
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
  if (init_data.using_sandbox && init_data.vbox_window) {
    log_prefix(prefix, sizeof(prefix));
    fprintf(stderr,
            "%s Invalid configuration detected.\n"
            "%s NOTE: ZOREN cannot be installed as a service and run VirtualBox in headfull "
            "mode at the same time.\n",
            prefix, prefix);
    zoren_set_end_reason(kJobEndBadConfiguration,
                         "a service installation cannot show the VirtualBox window");
    end_temporarily(kRetryLater, "Incompatible configuration detected.", false);
  }
  if (is_incompatible_version(vm.hypervisor_version)) {
    fprintf(stderr,
            "%s Incompatible version of VirtualBox detected. Please upgrade to a later "
            "version.\n",
            log_prefix(prefix, sizeof(prefix)));
    zoren_set_end_reason(kJobEndBadVersion, vm.hypervisor_version.c_str());
    end_temporarily(kRetryLater, "Incompatible version of VirtualBox detected; please upgrade.",
                    true);
  }
  std::string reason;
  if (!vm.check_host_ready(reason)) {
    end_if_stopped_before_the_vm();
    fprintf(stderr,
            "%s Could not communicate with VM Hypervisor. Rescheduling execution for a later "
            "date.\n",
            log_prefix(prefix, sizeof(prefix)));
    zoren_set_end_reason(kJobEndHypervisorSilent, reason.c_str());
    end_temporarily(kRetryLater, reason.c_str(), false);
  }
}
