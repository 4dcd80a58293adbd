// A working directory for the length of a scope, for tests and benchmarks
// of code that works relative to its current directory (as vmpilot does in
// its slot).
//
// enter() makes `dir` the working directory, remembering the one it left
// the first time; leave(), or the destructor, goes back there. Test support
// only, like TEMP_DIR (testsupport/temp_dir.h).
#ifndef VMPILOT_TESTSUPPORT_WORKING_DIR_H_
#define VMPILOT_TESTSUPPORT_WORKING_DIR_H_

#include <string>

struct WORKING_DIR_SCOPE {
  WORKING_DIR_SCOPE() = default;
  ~WORKING_DIR_SCOPE();
  WORKING_DIR_SCOPE(const WORKING_DIR_SCOPE&) = delete;
  WORKING_DIR_SCOPE& operator=(const WORKING_DIR_SCOPE&) = delete;

  // False, with the working directory unchanged, when `dir` cannot be
  // entered or the current directory cannot be named.
  bool enter(const std::string& dir);
  // Back to the directory the first enter() left; true when there (or when
  // nothing was entered). Afterwards the scope is as new.
  bool leave();

  // The directory the first enter() left; empty before.
  std::string previous;
};

#endif  // VMPILOT_TESTSUPPORT_WORKING_DIR_H_
