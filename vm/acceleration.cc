#include "vm/acceleration.h"

#include <stdio.h>
#include <string.h>

#include "ipc/init_data.h"
#include "vm/message_prefix.h"
#include "vm/version_compare.h"

bool hardware_acceleration_allowed(const TASK_INIT_DATA& init_data,
                                   const std::string& cpu_count_text, MESSAGE_SINK& messages) {
  bool allowed = true;
  const char* features = init_data.host_info.p_features;

  if (!strstr(features, "vmx") && !strstr(features, "svm")) {
    print_message(
        messages,
        "%s Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n",
        vm_message_prefix().c_str());
    allowed = false;
  }
  if (strstr(features, "hypervisor")) {
    print_message(
        messages,
        "%s Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n",
        vm_message_prefix().c_str());
    allowed = false;
  }
  if (version_later_than(init_data.major_version, init_data.minor_version, init_data.release, 7, 2,
                         16)) {
    if (init_data.vm_extensions_disabled) {
      print_message(messages,
                    "%s Hardware acceleration failed with previous execution. Disabling VirtualBox "
                    "hardware acceleration support.\n",
                    vm_message_prefix().c_str());
      allowed = false;
    }
  } else if (cpu_count_text == "1") {
    const std::string prefix = vm_message_prefix();
    print_message(
        messages,
        "%s Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n%s NOTE: Upgrading to ZOREN 7.2.16 or better may re-enable hardware "
        "acceleration.\n",
        prefix.c_str(), prefix.c_str());
    allowed = false;
  }
  return allowed;
}
