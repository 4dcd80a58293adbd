/*
 * Looks for the CPU extensions in the host's feature text, then for signs that they cannot be
 * used, and collects a reason for each finding against them; the checks do not stop at the first,
 * so several reasons can add up in order.
 */
#include "vm/acceleration.h"

#include <string.h>

#include "ipc/init_data.h"
#include "vm/version_compare.h"

ACCELERATION_VERDICT decide_acceleration(const TASK_INIT_DATA& init_data,
                                         const std::string& cpu_count_text) {
  ACCELERATION_VERDICT verdict;
  const char* features = init_data.host_info.p_features;
  auto turn_off = [&verdict](const MESSAGE& reason) {
    verdict.allowed = false;
    verdict.reasons.push_back(reason);
  };

  if (!strstr(features, "vmx") && !strstr(features, "svm")) {
    turn_off(
        {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
         "acceleration support.\n"});
  }
  if (strstr(features, "hypervisor")) {
    turn_off({"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n"});
  }
  // The test is strict, so 7.2.16 itself takes the branch below, where vm_extensions_disabled is
  // not looked at and a count of "1" decides.
  if (version_later_than(init_data.major_version, init_data.minor_version, init_data.release, 7, 2,
                         16)) {
    if (init_data.vm_extensions_disabled) {
      turn_off(
          {"Hardware acceleration failed with previous execution. Disabling VirtualBox "
           "hardware acceleration support.\n"});
    }
  } else if (cpu_count_text == "1") {
    turn_off(
        {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
         "support.\n",
         "NOTE: Upgrading to ZOREN 7.2.16 or better may re-enable hardware acceleration.\n"});
  }
  return verdict;
}
