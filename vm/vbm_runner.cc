#include "vm/vbm_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "codes/error_codes.h"
#include "sys/process_tree.h"
#include "sys/stop_request.h"
#include "vm/bounded_output.h"
#include "vm/spawn.h"
#include "vm/vbm_environment.h"

namespace {

SPAWN_PROCESS_RUNNER system_runner;

double steady_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// How often a command without anything to read looks whether the job is
// being stopped.
constexpr int kStopCheckMilliseconds = 250;

// Child wait that survives interrupting signals.
pid_t wait_child(pid_t pid, int flags, int& status) {
  pid_t r;
  do {
    r = waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Appends one chunk of the pipe; false at end of file or on an error.
bool read_chunk(int fd, BOUNDED_OUTPUT& output) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Appends whatever the pipe holds now, without waiting for more.
void read_what_is_there(int fd, BOUNDED_OUTPUT& output) {
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && read_chunk(fd, output)) {
  }
}

// Starts argv with stdout and stderr on `out_fd`, in a new process group,
// with default signal handling and no other descriptor than 0, 1 and 2.
int spawn_child(const VBM_ARGS& argv, const std::string& search_path, int out_fd, pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return spawn_command(args.data(), vbm_child_environment(),
                       search_path.empty() ? nullptr : search_path.c_str(), out_fd, pid);
}

bool needs_no_quoting(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return strchr("_@%+=:,./-", c) != nullptr;
}

}  // namespace

int SPAWN_PROCESS_RUNNER::run(const VBM_ARGS& argv, int timeout_seconds, bool (*stop_requested)(),
                              std::string& output, int& error_number) {
  output.clear();
  error_number = 0;
  wait_status = 0;
  if (argv.empty()) {
    error_number = EINVAL;
    return kErrFopen;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_number = errno;
    return kErrFopen;
  }
  pid_t pid = 0;
  int rc = spawn_child(argv, search_path, fds[1], pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error_number = rc;
    return kErrFopen;
  }
  set_running_command_group(pid);
  // Read until end of file. A command that exited but left something behind
  // holding the pipe is done once the pipe is drained: its output is complete.
  // One that closed its output but runs on is still held to its limit. The
  // child's pidfd wakes the wait the moment it exits; without one (old
  // kernels) the child is checked every 200 ms. A stop of the job (a stop
  // signal, the client quitting, aborting or gone) that comes while the
  // command runs cuts it like its time limit; one that came before lets it
  // run, since the commands of the job's end run then.
  const double deadline = timeout_seconds > 0 ? steady_seconds() + timeout_seconds : 0;
  auto asked_to_stop = [stop_requested] { return stop_requested && stop_requested(); };
  const bool stopping_already = asked_to_stop();
  const int exit_fd = open_process_fd(pid);
  pollfd watch[2] = {{fds[0], POLLIN, 0}, {exit_fd, POLLIN, 0}};
  BOUNDED_OUTPUT kept;
  bool reaped = false;
  bool timed_out = false;
  for (;;) {
    int wait_ms = exit_fd >= 0 ? -1 : 200;
    if (!stopping_already) {
      if (asked_to_stop()) {
        timed_out = true;
        break;
      }
      if (wait_ms < 0 || wait_ms > kStopCheckMilliseconds) wait_ms = kStopCheckMilliseconds;
    }
    if (deadline > 0) {
      double left = deadline - steady_seconds();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      int left_ms = static_cast<int>(left * 1000) + 1;
      if (wait_ms < 0 || left_ms < wait_ms) wait_ms = left_ms;
    }
    int ready = poll(watch, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && watch[0].revents != 0 && !read_chunk(fds[0], kept)) {
      watch[0].fd = -1;  // end of file
      // Without a limit or a stop to watch for, just wait for the exit.
      if (deadline == 0 && stopping_already) break;
    }
    bool may_have_exited = exit_fd < 0 || (ready > 0 && watch[1].revents != 0);
    if (may_have_exited && wait_child(pid, WNOHANG, wait_status) == pid) {
      reaped = true;
      if (watch[0].fd >= 0) read_what_is_there(fds[0], kept);
      break;
    }
  }
  if (exit_fd >= 0) close(exit_fd);
  close(fds[0]);
  if (timed_out) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  if (!reaped) wait_child(pid, 0, wait_status);
  set_running_command_group(0);
  output = kept.text();
  if (timed_out) wait_status = 0;
  return timed_out ? kErrTimeout : 0;
}

PROCESS_RUNNER* system_process_runner() { return &system_runner; }

namespace {

// The hexadecimal number of the "(0x" at `at`, up to the next ")" (or the
// end of the text).
int code_at(const std::string& output, size_t at) {
  size_t pos = at + 1;
  size_t end = output.find(')', pos);
  if (end == std::string::npos) end = output.size();
  if (end - pos >= 2 && output[pos] == '0' && (output[pos + 1] == 'x' || output[pos + 1] == 'X')) {
    pos += 2;
  }
  // Hexadecimal digits up to the first other character; a number too large
  // for 32 bits saturates, as the C library's conversion does.
  uint64_t value = 0;
  for (; pos < end; ++pos) {
    char c = output[pos];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + digit;
    if (value > UINT32_MAX) value = UINT64_C(1) << 32;
  }
  if (value > UINT32_MAX) value = UINT32_MAX;
  return static_cast<int>(static_cast<uint32_t>(value));
}

// Where the "(0x" of the first "Details: code NAME (0x...)" line is; npos
// when no such line has one. Earlier error lines may carry other numbers in
// parentheses (a VM process's exit code), which are no result codes.
size_t details_code_at(const std::string& output) {
  static const char kDetails[] = "Details: code ";
  for (size_t at = output.find(kDetails); at != std::string::npos;
       at = output.find(kDetails, at + 1)) {
    size_t line_end = output.find('\n', at);
    if (line_end == std::string::npos) line_end = output.size();
    size_t code = output.find("(0x", at);
    if (code != std::string::npos && code < line_end) return code;
  }
  return std::string::npos;
}

}  // namespace

int vbm_result_code(const std::string& output) {
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
    return kVbmServiceUnavailable;
  }
  // The name decides for the IPC socket's failure, whatever number it shows.
  if (output.find("NS_ERROR_SOCKET_FAIL") != std::string::npos) return kVbmSocketFail;
  size_t at = details_code_at(output);
  if (at == std::string::npos) at = output.find("(0x");
  if (at == std::string::npos) return 0;
  return code_at(output, at);
}

int vbm_exit_code(int wait_status, std::string& note) {
  note.clear();
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    const char* name = strsignal(signal);
    note = "VBoxManage was ended by signal " + std::to_string(signal) + " (" +
           (name ? name : "unknown") + ") without printing a result code.";
    return kErrSignal;
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    note = "VBoxManage exited with status " + std::to_string(WEXITSTATUS(wait_status)) +
           " without printing a result code.";
    return kErrCommandFailed;
  }
  return 0;
}

std::string shell_quote(const std::string& text) {
  if (!text.empty()) {
    bool plain = true;
    for (char c : text) plain = plain && needs_no_quoting(c);
    if (plain) return text;
  }
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_quote_command(const VBM_ARGS& command) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i) line += ' ';
    line += shell_quote(command[i]);
  }
  return line;
}
