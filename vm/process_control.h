// The processes the VM code looks at and acts on, each named by its id:
// the VM's own process, whose id VirtualBox's log gives. The system's
// implementation asks the operating system (/proc, setpriority, kill,
// waitpid); tests hand a table of their own processes through the VM
// context, as they hand a simulated clock.
#ifndef VMPILOT_VM_PROCESS_CONTROL_H_
#define VMPILOT_VM_PROCESS_CONTROL_H_

#include <string>
#include <vector>

struct PROCESS_CONTROL {
  virtual ~PROCESS_CONTROL() = default;
  // A process with this id exists; false for 0 or below.
  virtual bool alive(int pid) = 0;
  // One argument of the process is exactly one of `wanted` (empty texts
  // never match); false when its arguments cannot be read.
  virtual bool has_argument(int pid, const std::vector<std::string>& wanted) = 0;
  // Sets the process's nice value; a refusal is not reported.
  virtual void set_niceness(int pid, int niceness) = 0;
  // SIGKILL to the process: 0, or kErrKill (also for ids of 0 or below).
  virtual int kill(int pid) = 0;
  // User plus kernel seconds of the process and all its descendants; 0 when
  // it is not found.
  virtual double tree_cpu_seconds(int pid) = 0;
  // The process is a child of this one that has ended: true, with its wait
  // status, and the child is reaped. False while it runs, or when it is no
  // child (anymore); ids of 0 or below are never asked about.
  virtual bool take_exit_status(int pid, int& status) = 0;
};

// The operating system's processes; lives as long as the process.
PROCESS_CONTROL* system_process_control();

#endif  // VMPILOT_VM_PROCESS_CONTROL_H_
