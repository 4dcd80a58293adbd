// Names of files in the shared directory that the job file gives.
#ifndef VMPILOT_JOB_SHARED_NAMES_H_
#define VMPILOT_JOB_SHARED_NAMES_H_

#include <cstddef>
#include <string>

// Longest name accepted for a file in "shared" (trigger names are kept in
// 256-byte buffers by the guest side too).
constexpr size_t kMaxSharedNameBytes = 255;

// The shared directory, relative to the slot directory.
constexpr const char kSharedDir[] = "shared";

// A name that stays inside "shared": not empty, not "." or "..", no "/",
// no NUL, at most kMaxSharedNameBytes bytes.
bool is_plain_file_name(const std::string& name);

// "shared/" followed by `name`.
std::string shared_path(const std::string& name);

#endif  // VMPILOT_JOB_SHARED_NAMES_H_
