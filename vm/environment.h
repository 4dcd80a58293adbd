// What the VM code reads and writes of the process's environment: its
// variables (VBOX_USER_HOME, HOME) and its working directory, the slot
// directory when the context names none. The system's implementation is the
// process's own; tests hand a table of variables and a directory.
#ifndef VMPILOT_VM_ENVIRONMENT_H_
#define VMPILOT_VM_ENVIRONMENT_H_

#include <string>

struct ENVIRONMENT {
  virtual ~ENVIRONMENT() = default;
  // The value of variable `name`: true, or false when it is not set.
  virtual bool get(const char* name, std::string& value) = 0;
  // Sets variable `name`, also for the commands started after: 0, or the
  // system error.
  virtual int set(const char* name, const std::string& value) = 0;
  // The working directory as an absolute path: true, or false and an empty
  // text when it cannot be read.
  virtual bool working_directory(std::string& path) = 0;
};

// The process's environment; lives as long as the process.
ENVIRONMENT* system_environment();

// The current working directory (the slot directory), without a length
// limit; false and an empty text when it cannot be read.
bool working_dir_path(std::string& path);

#endif  // VMPILOT_VM_ENVIRONMENT_H_
