// What every fuzz target shares: a private scratch directory that is the
// working directory while inputs run, files written from the input bytes,
// and a check that stops the run in every build type.
//
// Targets call enter_scratch_dir() once, write what they need, run the code
// under test and call clear_scratch_dir() before returning, so that no input
// sees what an earlier one left behind.
#ifndef VMPILOT_FUZZ_FUZZ_SUPPORT_H_
#define VMPILOT_FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

// Creates a directory under $TMPDIR (or /tmp) on the first call and makes it
// the working directory; it is removed at exit. Aborts when it cannot be set
// up, since the targets must never write into the directory they started in.
void enter_scratch_dir();

// Removes everything below the scratch directory, never following links.
void clear_scratch_dir();

// Writes `size` bytes to `path` below the scratch directory, creating the
// directories the path names. Aborts when the file cannot be written.
void write_scratch_file(const std::string& path, const uint8_t* data, size_t size);

// Reports the failed condition through the sanitizer's report channel (it
// stays open when the fuzzer silences the target's standard error) and
// aborts, which the fuzzer records as a crash with its input. The scratch
// directory is removed first.
[[noreturn]] void fuzz_check_failed(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : fuzz_check_failed(#condition, __FILE__, __LINE__))

#endif  // VMPILOT_FUZZ_FUZZ_SUPPORT_H_
