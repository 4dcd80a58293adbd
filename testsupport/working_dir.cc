/*
 * Switches the process-wide working directory and restores it by the saved path, not by an open
 * handle.
 */
#include "testsupport/working_dir.h"

#include <stdlib.h>
#include <unistd.h>

WORKING_DIR_SCOPE::~WORKING_DIR_SCOPE() { leave(); }

bool WORKING_DIR_SCOPE::enter(const std::string& dir) {
  // Kept local until chdir succeeds, so a failed enter() leaves `previous` alone.
  std::string current = previous;
  if (current.empty()) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return false;
    current = cwd;
    free(cwd);
  }
  if (chdir(dir.c_str()) != 0) return false;
  previous = current;
  return true;
}

bool WORKING_DIR_SCOPE::leave() {
  if (previous.empty()) return true;
  bool back = chdir(previous.c_str()) == 0;
  previous.clear();
  return back;
}
