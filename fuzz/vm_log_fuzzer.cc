// The VM execution log as the VM record reads it: the copy into the slot and
// its 8 KB tail, the process id line, the stamped "Guest Log:" lines, the
// failure markers and the classification of a failed start. The same bytes
// also stand for the showvminfo answer of the state poll that reads the tail.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "driver/start_failure.h"
#include "fuzz/canned_runner.h"
#include "fuzz/fuzz_support.h"
#include "sys/clock.h"
#include "vm/output_parsers.h"
#include "vm/process_id.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"
#include "vm/vm_context.h"

namespace {

CANNED_RUNNER runner;
constexpr double kClockStart = 1.7e9;
SIMULATED_CLOCK simulated_clock(kClockStart);

// The scripted runner on the simulated clock, in the scratch slot.
VM_CONTEXT fuzz_context() {
  VM_CONTEXT context;
  context.clock = &simulated_clock;
  context.runner = &runner;
  return context;
}

// bring_up results and VBoxManage codes the classifier tells apart.
const int kStartCodes[] = {0,
                           -1,
                           kErrFopen,
                           kErrExec,
                           kErrProcessNotExited,
                           kErrNotFound,
                           kErrInvalidParameter,
                           kErrTimeout,
                           kErrRegistrationProbeTimeout,
                           kVbmSessionLocked,
                           kVbmServiceUnreachable,
                           kVbmServiceUnavailable,
                           static_cast<int>(0x80004005u)};

bool equal_stamps(const LOG_STAMP& a, const LOG_STAMP& b) {
  return !a.later_than(b) && !b.later_than(a);
}

void check_guest_lines(const std::string& tail) {
  LOG_STAMP last;
  std::vector<std::string> lines = new_guest_log_lines(tail, last);
  for (const std::string& line : lines) FUZZ_CHECK(tail.find(line) != std::string::npos);
  if (lines.empty()) FUZZ_CHECK(equal_stamps(last, LOG_STAMP()));
  // The next poll of the same tail prints nothing again.
  const LOG_STAMP after_first = last;
  FUZZ_CHECK(new_guest_log_lines(tail, last).empty());
  FUZZ_CHECK(equal_stamps(last, after_first));
}

void check_tail_cut(const std::string& text) {
  std::string cut = text;
  cut_to_line_boundary(cut);
  FUZZ_CHECK(cut.size() <= text.size());
  FUZZ_CHECK(text.compare(text.size() - cut.size(), cut.size(), cut) == 0);
  if (text.size() <= 7999) FUZZ_CHECK(cut == text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_scratch_dir();
  set_clock(&simulated_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // A reader that stops at a NUL byte would see this much.
  const std::string text = bytes.substr(0, bytes.find('\0'));

  int pid = 0;
  if (parse_process_id(text, pid)) FUZZ_CHECK(pid > 0);
  check_tail_cut(bytes);
  check_guest_lines(bytes);
  check_guest_lines(text);

  {
    VBOX_MACHINE vm(fuzz_context());
    vm.names.machine_name = "fuzz_vm";
    vm.machine_ref = "fuzz_vm";
    write_scratch_file("fuzz_vm/Logs/VBox.log", data, size);
    runner.answer = bytes;

    vm.refresh_state(true);
    FUZZ_CHECK(vm.vm_log_tail.size() <= 8192);
    check_guest_lines(vm.vm_log_tail);

    std::string whole;
    FUZZ_CHECK(vm.read_vm_log(whole, false) == 0);
    // Every byte, NULs included.
    FUZZ_CHECK(whole == bytes);

    // Only a positive process id is ever taken from the log.
    int found = vm.find_vm_pid();
    FUZZ_CHECK(found == 0 ? vm.vm_process_id > 0 : vm.vm_process_id == 0);

    for (int code : kStartCodes) {
      START_FAILURE failure = classify_start_failure(vm, code);
      FUZZ_CHECK(failure.row >= 1 && failure.row <= kStartFailureRowCount);
      FUZZ_CHECK(failure.finish || failure.reason != nullptr);
    }
    vm.vm_process_id = 0;  // never signal or reap what the log named
  }
  clear_scratch_dir();
  simulated_clock.current = kClockStart;  // every input starts at the same time
  return 0;
}
