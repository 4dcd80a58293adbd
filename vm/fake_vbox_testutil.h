// Test support for the VM operations: a scripted VBoxManage behind the
// process-runner seam, and a fixture that runs each test in its own slot
// directory on a simulated clock.
#ifndef VMPILOT_VM_FAKE_VBOX_TESTUTIL_H_
#define VMPILOT_VM_FAKE_VBOX_TESTUTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "ipc/init_data.h"
#include "sys/clock.h"
#include "testsupport/temp_dir.h"
#include "vm/environment.h"
#include "vm/message_sink.h"
#include "vm/process_control.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

// Answers each command (its arguments after "VBoxManage -q") with the
// outputs of the first rule whose arguments it starts with, in turn, the last
// one repeating; commands without a rule print nothing.
struct FAKE_VBOX : PROCESS_RUNNER {
  struct RULE {
    VBM_ARGS prefix;
    std::vector<std::string> outputs;
    int run_result = 0;  // what the runner itself reports (kErrTimeout: time limit)
    size_t used = 0;
  };
  std::vector<RULE> rules;
  std::vector<VBM_ARGS> calls;
  std::vector<int> time_limits;  // the time limit of each call
  // Called before a command is answered, e.g. to let a VM write its log.
  std::function<void(const VBM_ARGS&)> on_call;

  void answer(VBM_ARGS prefix, std::vector<std::string> outputs, int run_result = 0);
  // The calls whose first argument is `verb`.
  std::vector<VBM_ARGS> calls_of(const std::string& verb) const;
  int run(const VBM_ARGS& argv, int timeout_seconds, bool (*stop_requested)(), std::string& output,
          int& error_number) override;
};

// A table of processes by id in place of the system's: what each carries,
// its nice value and CPU seconds, whether it was killed, how it ended.
struct FAKE_PROCESSES : PROCESS_CONTROL {
  struct PROCESS {
    std::vector<std::string> arguments;
    int niceness = 0;
    double cpu_seconds = 0;
    int exit_status = -1;  // the wait status of a child that ended; -1: runs
    bool killed = false;
  };
  std::map<int, PROCESS> table;
  std::vector<int> killed;  // every id a kill was sent to, in order

  // Adds a running process carrying the arguments VirtualBox gives a VM
  // process (with `name`); returns its id.
  int add_vm_process(const std::string& name);
  bool alive(int pid) override;
  bool has_argument(int pid, const std::vector<std::string>& wanted) override;
  void set_niceness(int pid, int niceness) override;
  int kill(int pid) override;
  double tree_cpu_seconds(int pid) override;
  bool take_exit_status(int pid, int& status) override;
};

// Variables and a working directory in place of the process's own.
struct FAKE_ENVIRONMENT : ENVIRONMENT {
  std::map<std::string, std::string> variables;
  std::string working_dir;  // empty: it cannot be read
  bool get(const char* name, std::string& value) override;
  int set(const char* name, const std::string& value) override;
  bool working_directory(std::string& path) override;
};

// The VM code's messages, kept; each must be one write that begins with
// the log prefix, or a block of log text (which begins with a new line).
struct CHECKED_MESSAGES : KEPT_MESSAGES {
  void write(const std::string& message) override;
};

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes `text` to `path` (relative to the slot directory, which is not
  // the working directory), creating its folders.
  void write_file(const std::string& path, const std::string& text);
  std::string read_file(const std::string& path);
  bool exists(const std::string& path);
  // The VM log VirtualBox writes, inside the VM's folder.
  std::string vm_log_path() const { return in_slot(vm_.names.machine_name + "/Logs/VBox.log"); }

  // `path` in the slot directory, unless it is absolute.
  std::string in_slot(const std::string& path) const;

  TEMP_DIR slot_dir_{"vmpilot_vm_test"};
  std::string slot_;  // the slot directory's resolved path
  SIMULATED_CLOCK clock_{1000.0};
  FAKE_VBOX vbox_;
  FAKE_PROCESSES processes_;
  FAKE_ENVIRONMENT environment_;
  CHECKED_MESSAGES messages_;
  VBOX_MACHINE vm_;
};

// `message` begins with the log prefix of this process, as in
// "2015-03-02 14:07:33 (4711): ".
bool begins_with_log_prefix(const std::string& message);

// Reads the init data file at `path` as the client's API would: 0, or the
// reader's code.
int read_init_data(const std::string& path, TASK_INIT_DATA& data);

#endif  // VMPILOT_VM_FAKE_VBOX_TESTUTIL_H_
