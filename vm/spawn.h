// Starting one command at the cost of a vfork.
//
// The child runs in this process's memory (clone with CLONE_VM and
// CLONE_VFORK: this thread waits until it has called exec or ended), so it
// only makes system calls: it neither allocates nor takes a lock. It first
// asks for SIGKILL when this thread ends (PR_SET_PDEATHSIG), so that no
// command outlives a vmpilot that was killed, and ends at once when its
// parent is no longer this process. Before exec it puts itself into a
// process group of its own, takes standard input from /dev/null and
// standard output and error from `out_fd`, closes every other descriptor
// above 2 (close-on-exec or not), sets every signal whose disposition is
// not the default back to it (ignored ones too, which exec would keep) and
// unblocks every signal. argv[0] is looked up as execvp
// does (no shell for a file that is not an executable).
//
// Works on kernels back to 3.2: without close_range the descriptors are
// found in /proc/self/fd, and without /proc every possible one is closed.
#ifndef VMPILOT_VM_SPAWN_H_
#define VMPILOT_VM_SPAWN_H_

#include <sys/types.h>

// Starts argv (null-terminated) with the environment `envp`, looking a
// program name without '/' up in `search_path` (PATH's form; nullptr: this
// process's PATH). Returns 0 and the child's id in `pid`, or the error
// number when it could not be started (a child that failed before its
// program ran has been reaped).
int spawn_command(char* const argv[], char* const envp[], const char* search_path, int out_fd,
                  pid_t& pid);

#endif  // VMPILOT_VM_SPAWN_H_
