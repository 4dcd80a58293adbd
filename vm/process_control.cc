/*
 * Carries out the process operations through system calls and the process helpers, behind one
 * shared object that holds no state of its own.
 */
#include "vm/process_control.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include "sys/process_cmdline.h"
#include "sys/process_tree.h"

namespace {

struct SYSTEM_PROCESS_CONTROL : PROCESS_CONTROL {
  bool alive(int pid) override { return process_alive(pid); }
  bool has_argument(int pid, const std::vector<std::string>& wanted) override {
    return process_has_argument(pid, wanted);
  }
  void set_niceness(int pid, int niceness) override { setpriority(PRIO_PROCESS, pid, niceness); }
  int kill(int pid) override { return force_kill(pid); }
  // The leading :: picks the free function; without it the method would call itself.
  double tree_cpu_seconds(int pid) override { return ::tree_cpu_seconds(pid); }
  bool take_exit_status(int pid, int& status) override {
    // waitpid of 0 or below would reap any child of this program.
    if (pid <= 0) return false;
    int reported = 0;
    // WNOHANG keeps this from blocking: 0 means still running, -1 no such child, and status stays
    // untouched for both.
    if (waitpid(pid, &reported, WNOHANG) != pid) return false;
    status = reported;
    return true;
  }
};

SYSTEM_PROCESS_CONTROL system_processes;

}  // namespace

PROCESS_CONTROL* system_process_control() { return &system_processes; }
