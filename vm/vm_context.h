// What the VM code needs from the process around it. Whoever creates a
// VBOX_MACHINE hands one over: vmpilot's main builds it once for the job
// (the system's clock, runner, processes, environment and standard error,
// the process's stop check, the task's init data, the slot directory); tests and the checker build
// their own with a simulated clock and runner. The VM code reads no global state: what it uses of
// the world is here.
#ifndef VMPILOT_VM_VM_CONTEXT_H_
#define VMPILOT_VM_VM_CONTEXT_H_

#include <string>

#include "ipc/init_data.h"
#include "sys/clock.h"
#include "vm/environment.h"
#include "vm/message_sink.h"
#include "vm/process_control.h"
#include "vm/vbm_runner.h"

struct VM_CONTEXT {
  // Every sleep, time limit and deadline of the VM code.
  CLOCK* clock = system_clock();
  // How each VBoxManage command runs.
  PROCESS_RUNNER* runner = system_process_runner();
  // The VM's process: whether it lives, its priority, killing it, its CPU
  // time and its exit status.
  PROCESS_CONTROL* processes = system_process_control();
  // The variables VirtualBox's home is chosen by, and the working directory.
  ENVIRONMENT* environment = system_environment();
  // Where the VM code's messages go (standard error).
  MESSAGE_SINK* messages = system_message_sink();
  // The one stop check of the VM code, asked during the waits that can last
  // (a running command, which the runner is handed it for, retries, the VM
  // coming online): true ends them early. nullptr: nothing asks.
  bool (*stop_requested)() = nullptr;
  // Called when VirtualBox's service stayed unreachable through all the
  // retries of a command (`item` names it): vmpilot ends the task there, at
  // whichever step it was. nullptr: the command returns its code.
  void (*service_lost)(const char* item) = nullptr;
  // The task as the client described it: the slot number, the project
  // directory, the sandbox, the host's processor features.
  TASK_INIT_DATA init_data;
  // The slot directory as an absolute path; empty: the environment's
  // working directory.
  std::string slot_dir;
};

#endif  // VMPILOT_VM_VM_CONTEXT_H_
