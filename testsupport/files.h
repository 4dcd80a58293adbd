// Files for the tests: a whole file as text, and the source tree's fixtures.
//
// source_dir() is the source tree: $VMPILOT_SOURCE_DIR, which ctest sets,
// or, when that is unset or empty (a test binary run by hand), the tree this
// file was compiled from. Test support only, like TEMP_DIR.
#ifndef VMPILOT_TESTSUPPORT_FILES_H_
#define VMPILOT_TESTSUPPORT_FILES_H_

#include <string>

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::string& path);
// The bytes of `path` in `text`; false, with `text` empty, when `path`
// cannot be opened or read (a directory cannot).
bool try_read_file(const std::string& path, std::string& text);

std::string source_dir();
// `relative` (such as "vm/testdata/x.txt") in the source tree.
std::string source_path(const std::string& relative);

#endif  // VMPILOT_TESTSUPPORT_FILES_H_
