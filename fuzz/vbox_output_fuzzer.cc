// The readers of VBoxManage output: showvminfo state, showhdinfo owner,
// snapshot listing, debugvm statistics, the "(0x" result code, and the
// version, hostinfo, systemproperties and extpacks answers as the VM record
// reads them from a command's output.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/canned_runner.h"
#include "fuzz/fuzz_support.h"
#include "sys/clock.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"
#include "vm/vm_context.h"

namespace {

CANNED_RUNNER runner;
// Retries after failure codes sleep; the simulated clock makes that free.
constexpr double kClockStart = 1.7e9;
SIMULATED_CLOCK simulated_clock(kClockStart);

// The scripted runner on the simulated clock, in the scratch slot.
VM_CONTEXT fuzz_context() {
  VM_CONTEXT context;
  context.clock = &simulated_clock;
  context.runner = &runner;
  return context;
}

// A piece cut from the output: inside it, never spanning a line or a ")".
void check_uuid(const std::string& output, const std::string& uuid) {
  FUZZ_CHECK(output.find(uuid) != std::string::npos);
  FUZZ_CHECK(uuid.find('\n') == std::string::npos);
  FUZZ_CHECK(uuid.find(')') == std::string::npos);
}

void check_pure_parsers(const std::string& output) {
  std::string state;
  if (parse_vm_state(output, state)) {
    FUZZ_CHECK(output.find("VMState=\"" + state + "\"") != std::string::npos);
    VM_STATE_FLAGS flags = flags_for_vm_state(state);
    if (!flags.known) {
      FUZZ_CHECK(!flags.is_live && !flags.is_paused && !flags.is_saving && !flags.is_restoring &&
                 !flags.has_crashed);
    }
  }

  std::string uuid;
  if (parse_disk_owner_uuid(output, uuid)) {
    FUZZ_CHECK(!uuid.empty());
    check_uuid(output, uuid);
  }

  std::vector<std::string> kept_current = snapshots_to_delete(output, false);
  std::vector<std::string> all = snapshots_to_delete(output, true);
  FUZZ_CHECK(kept_current.size() <= all.size());
  for (const std::string& id : all) check_uuid(output, id);

  // Real counters are 64-bit integers; a sum of absurd values may reach
  // infinity, which is left alone, so only the reading itself is exercised.
  sum_statistics_counters(output);

  int code = vbm_result_code(output);
  if (output.find("(0x") == std::string::npos &&
      output.find("RPC_S_SERVER_UNAVAILABLE") == std::string::npos &&
      output.find("NS_ERROR_SOCKET_FAIL") == std::string::npos) {
    FUZZ_CHECK(code == 0);
  }
}

void check_machine_readers(const std::string& output) {
  runner.answer = output;
  VBOX_MACHINE vm(fuzz_context());
  vm.names.machine_name = "fuzz_vm";
  vm.machine_ref = "fuzz_vm";

  std::string version;
  vm.query_version(version);
  FUZZ_CHECK(version.find_first_of("\r\n") == std::string::npos);
  vm.hypervisor_version = version;
  vm.hypervisor_newer_than(5, 0, 0);

  std::string iso;
  if (vm.find_guest_additions_iso(iso) == 0) FUZZ_CHECK(!iso.empty());

  if (vm.has_extension_pack()) {
    FUZZ_CHECK(output.find("VBoxVRDP") != std::string::npos);
  }

  std::string message;
  if (vm.check_host_ready(message)) {
    FUZZ_CHECK(output.find("Processor count:") != std::string::npos);
  } else {
    FUZZ_CHECK(!message.empty() || vbm_result_code(output) != 0);
  }

  double received = 0;
  vm.read_bytes_received(received);
  vm.is_vm_registered();
  vm.is_disk_registered();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_scratch_dir();
  set_clock(&simulated_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  check_pure_parsers(output);
  check_machine_readers(output);
  clear_scratch_dir();
  simulated_clock.current = kClockStart;  // every input starts at the same time
  return 0;
}
