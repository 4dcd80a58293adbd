// Network cable, bandwidth and CPU caps, and the network byte counters.
#include <stdio.h>

#include <string>

#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

int run_change(VBOX_MACHINE& vm, VBM_ARGS command, const char* item) {
  std::string output;
  return vm.vbm_command(command, output, item, {});
}

// Sums the statistics counters matching `pattern`; `total` stays as it was
// when the query fails.
int read_counters(VBOX_MACHINE& vm, const char* pattern, const char* item, double& total) {
  VBM_ARGS command{"debugvm", vm.machine_ref, "statistics", "--pattern", pattern};
  std::string output;
  int rc = vm.vbm_command(command, output, item, {});
  if (rc) return rc;
  total = sum_statistics_counters(output);
  return 0;
}

}  // namespace

int VBOX_MACHINE::set_network_enabled(bool enabled) {
  network_cut_off = !enabled;
  tell(enabled ? "%s Enabling network access for VM.\n" : "%s Disabling network access for VM.\n",
       vm_message_prefix().c_str());
  const char* item = enabled ? "enable network" : "disable network";
  // The settings of a running or paused VM are locked by its session; its
  // link is switched through the session instead.
  if (is_live) {
    return run_change(*this, {"controlvm", machine_ref, "setlinkstate1", enabled ? "on" : "off"},
                      item);
  }
  return run_change(*this, {"modifyvm", machine_ref, "--cableconnected1", enabled ? "on" : "off"},
                    item);
}

int VBOX_MACHINE::set_bandwidth_limit(int kilobytes) {
  if (kilobytes != 0) {
    tell("%s Setting network throttle for VM. (%dKB)\n", vm_message_prefix().c_str(), kilobytes);
  } else {
    tell("%s Setting network throttle for VM. (1024GB)\n", vm_message_prefix().c_str());
  }
  const std::string& ref = machine_ref;
  if (!hypervisor_newer_than(4, 2, 0)) {
    // The adapter speed is a machine setting, locked while the VM runs.
    if (is_live) {
      tell("%s Network throttle not applied: VirtualBox %s sets it only while the VM is off.\n",
           vm_message_prefix().c_str(), hypervisor_version.c_str());
      return 0;
    }
    return run_change(*this, {"modifyvm", ref, "--nicspeed1", std::to_string(kilobytes)},
                      "network throttle");
  }
  if (kilobytes != 0) {
    return run_change(
        *this,
        {"bandwidthctl", ref, "set", ref + "_net", "--limit", std::to_string(kilobytes) + "K"},
        "network throttle (set)");
  }
  return run_change(*this, {"bandwidthctl", ref, "set", ref + "_net", "--limit", "1024G"},
                    "network throttle (set default value)");
}

int VBOX_MACHINE::set_cpu_cap(int percent) {
  tell("%s Setting CPU throttle for VM. (%d%%)\n", vm_message_prefix().c_str(), percent);
  return run_change(*this, {"controlvm", machine_ref, "cpuexecutioncap", std::to_string(percent)},
                    "CPU throttle");
}

int VBOX_MACHINE::read_bytes_received(double& total) {
  return read_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", total);
}

int VBOX_MACHINE::read_bytes_sent(double& total) {
  return read_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", total);
}
