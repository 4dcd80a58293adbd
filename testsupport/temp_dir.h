// Scratch directories for tests, benchmarks and fuzz targets.
//
// A TEMP_DIR makes a new directory "<prefix>.XXXXXX" under $TMPDIR (/tmp
// when that is unset or empty) and, when it goes out of scope or at
// remove(), deletes it with everything below it: symbolic links are removed,
// never followed, and directories a test left without permissions are opened
// up first. `path` is empty when the directory could not be made.
//
// Test support only: vmpilot and its libraries never link it. It needs
// nothing but the C++ library and POSIX, so benchmarks and fuzz support can
// use it as well as the GoogleTest binaries.
#ifndef VMPILOT_TESTSUPPORT_TEMP_DIR_H_
#define VMPILOT_TESTSUPPORT_TEMP_DIR_H_

#include <string>

struct TEMP_DIR {
  explicit TEMP_DIR(const std::string& prefix);
  ~TEMP_DIR();
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;

  // Deletes the tree now and empties `path`; true when nothing is left.
  bool remove();
  // Deletes what is inside and keeps the directory; true when it is empty.
  bool clear() const;

  std::string path;
};

// Deletes `path` and, when it is a directory, everything below it, without
// following symbolic links; true when it is gone (or was never there).
bool remove_dir_tree(const std::string& path);

#endif  // VMPILOT_TESTSUPPORT_TEMP_DIR_H_
