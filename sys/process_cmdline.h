// The command line of another process, from /proc/<pid>/cmdline: used to
// make sure a process id read from a file really names the process it
// should before it is signalled or re-prioritised.
#ifndef VMPILOT_SYS_PROCESS_CMDLINE_H_
#define VMPILOT_SYS_PROCESS_CMDLINE_H_

#include <string>
#include <vector>

// At most this many bytes of a command line are read.
constexpr size_t kMaxCmdlineBytes = 65536;

// The arguments of process `pid` (the program first), read from
// /proc/<pid>/cmdline; false when the process is gone, unreadable, has no
// arguments (a kernel thread, a zombie) or `pid` is 0 or below. A line
// longer than kMaxCmdlineBytes is cut there.
bool read_process_arguments(int pid, std::vector<std::string>& arguments);

// One argument of process `pid` is exactly one of `wanted` (empty texts
// never match).
bool process_has_argument(int pid, const std::vector<std::string>& wanted);

#endif  // VMPILOT_SYS_PROCESS_CMDLINE_H_
