// The heartbeat and control messages the timer thread takes from the
// client, as a sequence of mailbox texts applied to one set of flags.
//
// Input: one byte of switches (bit 0 self_suspend, bit 1 manage_children,
// bits 2-7 whether the nth message arrives inside a critical section), then
// the messages separated by NUL bytes, each cut to what a 1024-byte mailbox
// holds.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "api/client_messages.h"
#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMailboxText = 1023;

void check_heartbeat(const char* text) {
  HEARTBEAT_READING reading = read_heartbeat_text(text);
  if (reading.has_wss) FUZZ_CHECK(std::isfinite(reading.wss));
  if (reading.has_max_wss) FUZZ_CHECK(std::isfinite(reading.max_wss));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    check_heartbeat("");
    return 0;
  }
  const uint8_t switches = data[0];
  API_OPTIONS options;
  options.self_suspend = switches & 1;
  options.manage_children = (switches >> 1) & 1;
  CONTROL_FLAGS flags;

  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t start = 0;
  for (int index = 0; start <= rest.size(); ++index) {
    size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    std::string text = rest.substr(start, std::min(end - start, kMailboxText));
    start = end + 1;

    check_heartbeat(text.c_str());

    const int depth = (switches >> (2 + index % 6)) & 1;
    const bool had_quit = flags.quit_requested;
    const bool had_abort = flags.abort_requested;
    CONTROL_EFFECTS effects = apply_control_text(text.c_str(), options, depth, flags);

    // A recorded quit or abort is never forgotten.
    FUZZ_CHECK(!had_quit || flags.quit_requested);
    FUZZ_CHECK(!had_abort || flags.abort_requested);
    FUZZ_CHECK(effects.exit_status == -1 || effects.exit_status == kExitTemporary ||
               effects.exit_status == kExitAborted);
    // Only a runtime that acts by itself, outside a critical section, ends
    // the process, and then exactly for a recorded request.
    if (effects.exit_status != -1) FUZZ_CHECK(options.self_suspend && depth == 0);
    if (effects.exit_status == 0) FUZZ_CHECK(flags.quit_requested);
    if (effects.exit_status == kExitAborted) FUZZ_CHECK(flags.abort_requested);
    if (options.self_suspend && depth == 0 && (flags.quit_requested || flags.abort_requested)) {
      FUZZ_CHECK(effects.exit_status != -1);
    }
    if (effects.pause_children || effects.resume_children) {
      FUZZ_CHECK(options.self_suspend && options.manage_children);
    }
    if (effects.exit_status != -1) break;  // the process ends here
  }
  return 0;
}
