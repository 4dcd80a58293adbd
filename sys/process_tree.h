// The Linux process table read from /proc as a tree by parent id: CPU time
// of a process and all its descendants, and signals to this process's
// descendants. Every query takes a fresh snapshot; nothing is cached, so
// the functions may run on several threads at once.
#ifndef VMPILOT_SYS_PROCESS_TREE_H_
#define VMPILOT_SYS_PROCESS_TREE_H_

#include <stddef.h>

#include <span>
#include <vector>

#include "codes/error_codes.h"

// One process, from the line of /proc/<pid>/stat.
struct PROC_STATS {
  int pid = 0;
  int parent_pid = 0;
  double user_seconds = 0;
  double kernel_seconds = 0;
  char command[256] = {};  // the name between the parentheses
  bool counted = false;    // visited by a tree walk
  // This process's children are PROCESS_TABLE::child_ids[first_child ..
  // first_child + child_count), in increasing id order.
  size_t first_child = 0;
  size_t child_count = 0;
};

// A snapshot of the process table, in increasing id order.
struct PROCESS_TABLE {
  std::vector<PROC_STATS> processes;
  std::vector<int> child_ids;

  // nullptr when `pid` is not in the table.
  PROC_STATS* find(int pid);
  std::span<const int> children(const PROC_STATS& process) const;
};

// Parses one /proc/<pid>/stat line of `length` bytes (need not be
// terminated). The name runs to the LAST ')', so names holding spaces or
// parentheses parse whole. False when the line is truncated or garbled.
bool parse_proc_stat(const char* line, size_t length, PROC_STATS& out);

// Fills `table` with every process /proc shows now and links the children.
// Returns 0; when /proc cannot be read, prints
// "procinfo_setup(): can't open /proc\n" and leaves the table empty.
int procinfo_setup(PROCESS_TABLE& table);

// User plus kernel seconds of `pid` and all its descendants; 0 when the
// process is not found. Follows the kernel's per-thread children lists
// where it has them, else scans the whole table.
double tree_cpu_seconds(int pid);
// The same sum from a scan of the whole table (what kernels without the
// children lists need).
double tree_cpu_seconds_by_scan(int pid);

// Clears `out` and appends every descendant of `pid`, each before its own
// descendants.
void list_descendants(int pid, std::vector<int>& out);

// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void pause_descendants(bool resume);

// SIGTERM to every descendant of this process.
void terminate_descendants();

// SIGKILL to `pid`: 0, or kErrKill when it cannot be sent. Ids of 0 or below
// (process groups, every process) are refused with kErrKill.
int force_kill(int pid);

// A process with this id exists, possibly of another user. False for ids
// of 0 or below, which name process groups rather than a process.
bool process_alive(int pid);

// A descriptor that polls readable once process `pid` has ended (a pidfd,
// Linux 5.3 and later; close-on-exec by the kernel); -1 when the system
// gives none or `pid` is 0 or below. The caller closes it.
int open_process_fd(int pid);

#endif  // VMPILOT_SYS_PROCESS_TREE_H_
