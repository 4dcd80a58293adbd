#include "vm/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's frames: the name buffer of the PATH search or one directory
// read at a time, with a wide margin.
constexpr size_t kChildStackBytes = 32 * 1024;
constexpr int kKernelSignals = 64;
constexpr long kKernelSigsetBytes = 8;
// Without close_range and /proc, descriptors are closed up to the limit,
// but not beyond this many.
constexpr uint64_t kMostDescriptors = 1 << 20;
constexpr const char kDefaultSearchPath[] = "/bin:/usr/bin";

struct CHILD_PLAN {
  char* const* argv;
  char* const* envp;
  const char* search_path;  // PATH, for a name without a slash
  int out_fd;
  pid_t parent;  // this process, taken before the clone
  int error;     // what went wrong, set by a child that could not exec
};

// The kernel's struct sigaction (the same order on x86-64 and i386).
struct KERNEL_SIGACTION {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint32_t mask[2];
};

struct LINUX_DIRENT64 {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Code that runs in the child: system calls through syscall() only, so no
// library wrapper or sanitizer hook runs while the memory is shared.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

CHILD_CODE long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  do {
    result = syscall(number, a, b, c, d);
  } while (result < 0 && errno == EINTR);
  return result;
}

CHILD_CODE int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds the set of one "\nSigIgn:" or "\nSigCgt:" line at text[at] to
// `handled`: 1 when added, 0 when it is another line, -1 when the line is
// not complete or not readable.
CHILD_CODE int add_signal_line(const char* text, long at, long length, uint64_t& handled) {
  if (at + 8 >= length) return -1;
  const char* p = text + at;
  if (p[1] != 'S' || p[2] != 'i' || p[3] != 'g') return 0;
  bool ignored = p[4] == 'I' && p[5] == 'g' && p[6] == 'n' && p[7] == ':';
  bool caught = p[4] == 'C' && p[5] == 'g' && p[6] == 't' && p[7] == ':';
  if (!ignored && !caught) return 0;
  const char* end = text + length;
  for (p += 8; p < end && (*p == '\t' || *p == ' ');) ++p;
  uint64_t set = 0;
  int digits = 0;
  for (; p < end && hex_digit(*p) >= 0 && digits < 16; ++p, ++digits) {
    set = set << 4 | static_cast<uint64_t>(hex_digit(*p));
  }
  if (digits == 0 || p == end || *p != '\n') return -1;
  handled |= set;
  return 1;
}

// The signals that are ignored or caught, from the SigIgn and SigCgt lines
// of /proc/self/status, read only as far as those lines. False when they
// cannot be read.
CHILD_CODE bool read_handled_signals(uint64_t& handled) {
  long fd =
      call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  long length = 0, scanned = 0;
  int found = 0;
  handled = 0;
  while (found < 2 && length < static_cast<long>(sizeof text)) {
    long n = call(SYS_read, fd, reinterpret_cast<long>(text + length),
                  static_cast<long>(sizeof text) - length);
    if (n <= 0) break;
    length += n;
    // Lines are taken whole: one cut by the end of this read waits for
    // the next.
    for (; scanned < length && found < 2; ++scanned) {
      if (text[scanned] != '\n') continue;
      int added = add_signal_line(text, scanned, length, handled);
      if (added < 0) break;
      found += added;
    }
  }
  call(SYS_close, fd);
  return found == 2;
}

// Every signal that is not at its default goes back to it; when the
// dispositions cannot be read, every signal does.
CHILD_CODE void reset_signals() {
  uint64_t handled;
  if (!read_handled_signals(handled)) handled = ~uint64_t{0};
  KERNEL_SIGACTION default_action = {};
  for (int signal_number = 1; signal_number <= kKernelSignals; ++signal_number) {
    if (!(handled >> (signal_number - 1) & 1)) continue;
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    call(SYS_rt_sigaction, signal_number, reinterpret_cast<long>(&default_action), 0,
         kKernelSigsetBytes);
  }
}

CHILD_CODE long duplicate_onto(int from, int to) {
#ifdef SYS_dup2
  return call(SYS_dup2, from, to);
#else
  return call(SYS_dup3, from, to, 0);
#endif
}

// Closes the descriptors from `lowest` up that /proc/self/fd lists; false
// when it cannot be read.
CHILD_CODE bool close_listed(int lowest) {
  long dir = call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[2048];
  for (;;) {
    long n = call(SYS_getdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n < 0) {
      call(SYS_close, dir);
      return false;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const LINUX_DIRENT64* entry = reinterpret_cast<const LINUX_DIRENT64*>(buffer + at);
      at += entry->length;
      long fd = 0;
      const char* c = entry->name;
      if (*c < '0' || *c > '9') continue;  // "." and ".."
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd >= lowest && fd != dir) call(SYS_close, fd);
    }
  }
  call(SYS_close, dir);
  return true;
}

CHILD_CODE void close_from(int lowest) {
#ifdef SYS_close_range
  if (call(SYS_close_range, lowest, static_cast<long>(~0U), 0) == 0) return;
#endif
  if (close_listed(lowest)) return;
  struct {
    uint64_t soft, hard;
  } limit = {kMostDescriptors, kMostDescriptors};
  call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit));
  uint64_t highest = limit.soft < kMostDescriptors ? limit.soft : kMostDescriptors;
  for (uint64_t fd = static_cast<uint64_t>(lowest); fd < highest; ++fd) {
    call(SYS_close, static_cast<long>(fd));
  }
}

// Standard input from /dev/null, output and errors to `out_fd`, nothing
// else open. 0 or the error number.
CHILD_CODE int set_up_descriptors(int out_fd) {
  if (out_fd <= STDERR_FILENO) {
    // It would be overwritten by the descriptors it is copied onto.
    out_fd = static_cast<int>(call(SYS_fcntl, out_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (out_fd < 0) return errno;
  }
  long null_fd = call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
  if (null_fd < 0) return errno;
  if (null_fd != STDIN_FILENO) {
    if (duplicate_onto(static_cast<int>(null_fd), STDIN_FILENO) < 0) return errno;
    call(SYS_close, null_fd);
  }
  if (duplicate_onto(out_fd, STDOUT_FILENO) < 0) return errno;
  if (duplicate_onto(out_fd, STDERR_FILENO) < 0) return errno;
  close_from(STDERR_FILENO + 1);
  return 0;
}

CHILD_CODE size_t length_of(const char* text, size_t most) {
  size_t n = 0;
  while (n < most && text[n]) ++n;
  return n;
}

// Runs the program as execvp would find it; returns the error number.
CHILD_CODE int exec_command(const CHILD_PLAN& plan) {
  const char* file = plan.argv[0];
  if (file[0] == '\0') return ENOENT;
  if (!plan.search_path) {
    call(SYS_execve, reinterpret_cast<long>(file), reinterpret_cast<long>(plan.argv),
         reinterpret_cast<long>(plan.envp));
    return errno;
  }
  size_t file_length = length_of(file, NAME_MAX + 1);
  if (file_length > NAME_MAX) return ENAMETOOLONG;
  char name[PATH_MAX + NAME_MAX + 2];
  bool denied = false;
  int error = ENOENT;
  for (const char* p = plan.search_path;;) {
    const char* end = p;
    while (*end && *end != ':') ++end;
    size_t length = static_cast<size_t>(end - p);
    // An empty entry is the working directory.
    if (length < PATH_MAX) {
      for (size_t i = 0; i < length; ++i) name[i] = p[i];
      if (length > 0) name[length++] = '/';
      for (size_t i = 0; i <= file_length; ++i) name[length + i] = file[i];
      call(SYS_execve, reinterpret_cast<long>(name), reinterpret_cast<long>(plan.argv),
           reinterpret_cast<long>(plan.envp));
      error = errno;
      switch (error) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return error;  // found, but it cannot run
      }
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  return denied ? EACCES : error;
}

CHILD_CODE int child_main(void* argument) {
  CHILD_PLAN& plan = *static_cast<CHILD_PLAN*>(argument);
  // The command dies with vmpilot, even with a SIGKILL that leaves no
  // handler to take it down. A parent killed before the setting took hold
  // has left already: its child is reparented and ends at once.
  call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (call(SYS_getppid) != plan.parent) {
    plan.error = ESRCH;
    return 127;
  }
  reset_signals();
  int error = 0;
  if (call(SYS_setpgid, 0, 0) != 0) error = errno;
  if (error == 0) error = set_up_descriptors(plan.out_fd);
  if (error == 0) {
    uint32_t no_signals[2] = {0, 0};
    call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(no_signals), 0,
         kKernelSigsetBytes);
    error = exec_command(plan);
  }
  plan.error = error != 0 ? error : ENOEXEC;
  return 127;
}

}  // namespace

int spawn_command(char* const argv[], char* const envp[], const char* search_path, int out_fd,
                  pid_t& pid) {
  pid = 0;
  if (!argv || !argv[0]) return EINVAL;
  CHILD_PLAN plan = {argv, envp, nullptr, out_fd, getpid(), 0};
  if (!strchr(argv[0], '/')) {
    const char* path = search_path ? search_path : getenv("PATH");
    plan.search_path = path ? path : kDefaultSearchPath;
  }
  // No handler of this process may run in the child while it shares the
  // memory: every signal stays blocked until the child has reset them.
  alignas(16) char child_stack[kChildStackBytes];
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int child =
      clone(child_main, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return clone_error;
  if (plan.error != 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return plan.error;
  }
  pid = child;
  return 0;
}
