/*
 * Backs the ENVIRONMENT interface with the C library's process-wide variables and working
 * directory, through one static object whose address system_environment() hands out.
 */
#include "vm/environment.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

struct SYSTEM_ENVIRONMENT : ENVIRONMENT {
  bool get(const char* name, std::string& value) override {
    const char* found = getenv(name);
    value = found ? found : "";
    return found != nullptr;
  }
  int set(const char* name, const std::string& value) override {
    return setenv(name, value.c_str(), 1) == 0 ? 0 : errno;
  }
  bool working_directory(std::string& path) override { return working_dir_path(path); }
};

SYSTEM_ENVIRONMENT system_process_environment;

}  // namespace

ENVIRONMENT* system_environment() { return &system_process_environment; }

bool working_dir_path(std::string& path) {
  path.clear();
  // Given a null buffer and size 0, glibc's getcwd allocates as much as the path needs; the caller
  // must free it.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return false;
  path = cwd;
  free(cwd);
  return true;
}
