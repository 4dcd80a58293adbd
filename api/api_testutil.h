// Test helpers: put the runtime's process-wide state back to its start so
// that a test can drive timer ticks and API calls without starting threads.
#ifndef VMPILOT_API_API_TESTUTIL_H_
#define VMPILOT_API_API_TESTUTIL_H_

#include <string>

#include "api/api_state.h"

// Resets API_STATE and client_status as after api_setup with `options`, a
// client with no known pid, and `block` attached (nullptr: standalone). No
// worker is reachable: decisions are only counted in worker_signals.
void reset_api_state(const API_OPTIONS& options, CLIENT_SHM* block);

// Runs `ticks` timer ticks; stops early when the thread would end.
void run_ticks(int ticks);

API_OPTIONS driver_api_options();

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);

#endif  // VMPILOT_API_API_TESTUTIL_H_
