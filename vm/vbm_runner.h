// Running VBoxManage: one process per command, no shell in between.
//
// A command is an argument vector; every value (VM names, paths, job-file
// texts) is one argument and is never interpreted by a shell. The process
// runner starts the program found on PATH with standard output and standard
// error joined in one pipe, reads that pipe in order, and kills the process
// group of a command that outlives its time limit.
//
// PROCESS_RUNNER is abstract so it can be mocked out for tests; the retry
// policy, the trace files and the error report live in
// VBOX_MACHINE::vbm_command (vbm_command.cc).
#ifndef VMPILOT_VM_VBM_RUNNER_H_
#define VMPILOT_VM_VBM_RUNNER_H_

#include <string>
#include <vector>

#include "codes/error_codes.h"

using VBM_ARGS = std::vector<std::string>;

// Result codes that VBoxManage prints, and the one the runner sets itself.
constexpr int kVbmSessionLocked = static_cast<int>(0x80BB0007u);
constexpr int kVbmServiceUnreachable = static_cast<int>(0x80080005u);
constexpr int kVbmServiceUnavailable = static_cast<int>(0x800706BAu);
// The service unreachable on Linux (XPCOM): its component is not registered,
// or the IPC daemon's socket failed.
constexpr int kVbmFactoryNotRegistered = static_cast<int>(0x80040154u);
constexpr int kVbmSocketFail = static_cast<int>(0xC1F30200u);

// The code says VirtualBox's service cannot be reached (0x80080005 and the
// two XPCOM forms): retried like a session lock, whatever the options say.
bool vbm_service_unreachable(int code);

// Runs one argument vector once.
struct PROCESS_RUNNER {
  virtual ~PROCESS_RUNNER() = default;
  // Runs `argv` (argv[0] looked up on PATH) and replaces `output` with what
  // it printed on standard output and standard error, in order (at most
  // kCommandOutputLimit bytes of it: head and tail).
  // Returns 0 when the command ran and ended (or closed its output), with
  // its wait status in `wait_status`; kErrFopen when it could not be started,
  // with the system error in `error_number`; kErrTimeout when it was still running
  // after `timeout_seconds` (0: no limit), or when `stop_requested` (the VM
  // context's stop check; nullptr: nothing asks) turned true while it ran,
  // and was killed together with everything it started. A stop that already
  // held when the command started lets it run: the commands of the job's
  // end run then.
  virtual int run(const VBM_ARGS& argv, int timeout_seconds, bool (*stop_requested)(),
                  std::string& output, int& error_number) = 0;
  // The wait status of the last run that returned 0 (0 for a clean exit,
  // and from runners that do not report one).
  int wait_status = 0;
};

// The real runner: spawn_command (vm/spawn.h) into a process group of its
// own, stdin from /dev/null, no descriptor of this process inherited, the
// environment of vm/vbm_environment.h (English output whatever the caller's
// locale). The group is known to set_running_command_group() while the
// command runs, so that the end of the process takes it down too.
struct SPAWN_PROCESS_RUNNER : PROCESS_RUNNER {
  // Asks `stop_requested` every fraction of a second while a command runs.
  int run(const VBM_ARGS& argv, int timeout_seconds, bool (*stop_requested)(), std::string& output,
          int& error_number) override;
  // Where a program name without '/' is looked up, in PATH's form; empty:
  // this process's PATH.
  std::string search_path;
};

// A SPAWN_PROCESS_RUNNER that searches this process's PATH; it lives as long
// as the process.
PROCESS_RUNNER* system_process_runner();

// The result code printed in VBoxManage output, a pure function of the text:
// kVbmServiceUnavailable whenever it holds "RPC_S_SERVER_UNAVAILABLE";
// kVbmSocketFail whenever it names NS_ERROR_SOCKET_FAIL, whatever number
// follows; else the hexadecimal number in parentheses on the first
// "Details: code NAME (0x...)" line; else the one after the first "(0x" (up
// to the next ")"); else 0.
int vbm_result_code(const std::string& output);

// The result code of a command that printed none, from its wait status: 0 for
// a clean exit, kErrSignal for a death by a signal, kErrCommandFailed for a
// non-zero exit status. `note` says which (empty for 0).
int vbm_exit_code(int wait_status, std::string& note);

// POSIX shell quoting: the text unchanged when it holds only characters that
// need no quoting, else in single quotes ('' for an empty text).
std::string shell_quote(const std::string& text);
// The arguments quoted and joined with blanks: a line a shell runs as the
// same argument vector.
std::string shell_quote_command(const VBM_ARGS& command);

// Names of the trace files, relative to the slot directory.
constexpr const char* kVbmReplayFile = "vbox_replay.txt";
constexpr const char* kVbmTraceFile = "vbox_trace.txt";

#endif  // VMPILOT_VM_VBM_RUNNER_H_
