#include "sys/process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// The static C library may lack the wrapper and older headers the number,
// which is the same on every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

#include <algorithm>

#include "codes/error_codes.h"

namespace {

// Ticks per second of the times in /proc/<pid>/stat.
double clock_ticks_per_second() {
  static const double ticks = [] {
    long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<double>(value) : 100.0;
  }();
  return ticks;
}

// Reads one optionally signed decimal field after a single blank. Advances
// `p` past it; false when the field is missing or not a number.
bool next_number(const char*& p, const char* end, long long& value) {
  if (p >= end || *p != ' ') return false;
  p++;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p >= end || *p < '0' || *p > '9') return false;
  // Unsigned arithmetic: an absurdly long field wraps instead of overflowing.
  unsigned long long magnitude = 0;
  while (p < end && *p >= '0' && *p <= '9') magnitude = magnitude * 10 + (*p++ - '0');
  value = static_cast<long long>(negative ? 0 - magnitude : magnitude);
  return p == end || *p == ' ' || *p == '\n';
}

// Depth-first, each process before its children and children in list order;
// calls visit() on every descendant of `root` not yet counted.
template <typename Visit>
void walk_descendants(PROCESS_TABLE& table, PROC_STATS& root, Visit visit) {
  struct Frame {
    size_t index;
    size_t next_child;
  };
  root.counted = true;
  std::vector<Frame> stack;
  stack.push_back({static_cast<size_t>(&root - table.processes.data()), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const PROC_STATS& parent = table.processes[frame.index];
    if (frame.next_child == parent.child_count) {
      stack.pop_back();
      continue;
    }
    int child_id = table.child_ids[parent.first_child + frame.next_child++];
    PROC_STATS* child = table.find(child_id);
    // A snapshot taken while processes come and go can hold a loop of parent
    // ids; a process already visited is passed over, its siblings are not.
    if (!child || child->counted) continue;
    child->counted = true;
    visit(*child);
    stack.push_back({static_cast<size_t>(child - table.processes.data()), 0});
  }
}

void signal_descendants(int signal_number) {
  std::vector<int> pids;
  list_descendants(getpid(), pids);
  for (int pid : pids) kill(pid, signal_number);  // one that just ended is missed
}

// Reads one stat file (`path` relative to `dir_fd`) into `out` with a
// single read; false when the process is gone or the line does not parse.
bool read_stat_file(int dir_fd, const char* path, PROC_STATS& out) {
  int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[1024];
  ssize_t n;
  do {
    n = read(fd, line, sizeof line - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 && parse_proc_stat(line, static_cast<size_t>(n), out);
}

// Reads /proc/<pid>/stat into `out`.
bool read_proc_stat(int pid, PROC_STATS& out) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return read_stat_file(AT_FDCWD, path, out);
}

// The kernel lists each thread's children in /proc/<pid>/task/<tid>/children
// when built to; following those reads a few files per descendant instead of
// one per process in the system.
bool children_files_available() {
  static const bool available = [] {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/children",
             static_cast<long>(syscall(SYS_gettid)));
    return access(path, R_OK) == 0;
  }();
  return available;
}

// Appends the children of every thread of `pid`, in increasing id order.
void append_children(int pid, std::vector<int>& out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* tasks = opendir(path);
  if (!tasks) return;  // ended meanwhile
  size_t first = out.size();
  while (struct dirent* de = readdir(tasks)) {
    if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
    char file[sizeof de->d_name + 16];
    snprintf(file, sizeof file, "%s/children", de->d_name);
    int fd = openat(dirfd(tasks), file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Ids separated by blanks; a number may straddle two reads.
    long id = -1;
    char buffer[1024];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++) {
        char c = buffer[i];
        if (c >= '0' && c <= '9') {
          id = (id < 0 ? 0 : id) * 10 + (c - '0');
          if (id > 0x7fffffff) id = 0x7fffffff;
        } else if (id >= 0) {
          out.push_back(static_cast<int>(id));
          id = -1;
        }
      }
    }
    if (id >= 0) out.push_back(static_cast<int>(id));
    close(fd);
  }
  closedir(tasks);
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

// tree_cpu_seconds by the children files: the same walk and the same order
// of summing as over a full table. False when `pid` cannot be read, so the
// caller falls back to the full scan (which also reports a missing /proc).
bool tree_cpu_seconds_by_children(int pid, double& seconds) {
  PROC_STATS stats;
  if (!read_proc_stat(pid, stats)) return false;
  double user = stats.user_seconds;
  double kernel = stats.kernel_seconds;
  std::vector<int> visited = {pid};
  // Depth first, each process before its children, children in id order.
  struct Frame {
    std::vector<int> children;
    size_t next = 0;
  };
  std::vector<Frame> stack(1);
  append_children(pid, stack.back().children);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    int child = frame.children[frame.next++];
    // An id reused while the walk runs could close a loop.
    if (std::find(visited.begin(), visited.end(), child) != visited.end()) continue;
    visited.push_back(child);
    if (!read_proc_stat(child, stats)) continue;
    user += stats.user_seconds;
    kernel += stats.kernel_seconds;
    Frame next;
    append_children(child, next.children);
    stack.push_back(std::move(next));
  }
  seconds = user + kernel;
  return true;
}

}  // namespace

PROC_STATS* PROCESS_TABLE::find(int pid) {
  auto it = std::lower_bound(processes.begin(), processes.end(), pid,
                             [](const PROC_STATS& p, int id) { return p.pid < id; });
  return it != processes.end() && it->pid == pid ? &*it : nullptr;
}

std::span<const int> PROCESS_TABLE::children(const PROC_STATS& process) const {
  return std::span<const int>(child_ids).subspan(process.first_child, process.child_count);
}

bool parse_proc_stat(const char* line, size_t length, PROC_STATS& out) {
  const char* end = line + length;
  const char* open = static_cast<const char*>(memchr(line, '(', length));
  if (!open) return false;
  const char* close = static_cast<const char*>(memrchr(open, ')', end - open));
  if (!close) return false;

  // Field 1: the id, then " (".
  const char* p = line;
  long long pid = 0;
  if (p >= open || *p < '0' || *p > '9') return false;
  while (p < open && *p >= '0' && *p <= '9' && pid <= 0x7fffffff) pid = pid * 10 + (*p++ - '0');
  if (p + 1 != open || *p != ' ' || pid > 0x7fffffff) return false;

  // Field 2: the name, cut to fit.
  size_t name_length = std::min<size_t>(close - open - 1, sizeof out.command - 1);
  memcpy(out.command, open + 1, name_length);
  out.command[name_length] = '\0';

  // Field 3: the one-letter state.
  p = close + 1;
  if (end - p < 2 || p[0] != ' ' || p[1] == ' ' || p[1] == '\n') return false;
  p += 2;

  // Fields 4 to 39 must all be numbers; 4, 14 and 15 are kept.
  long long value;
  for (int field = 4; field <= 39; field++) {
    if (!next_number(p, end, value)) return false;
    if (field == 4) out.parent_pid = static_cast<int>(value);
    if (field == 14) out.user_seconds = static_cast<double>(value) / clock_ticks_per_second();
    if (field == 15) out.kernel_seconds = static_cast<double>(value) / clock_ticks_per_second();
  }
  out.pid = static_cast<int>(pid);
  out.counted = false;
  out.first_child = 0;
  out.child_count = 0;
  return true;
}

int procinfo_setup(PROCESS_TABLE& table) {
  table.processes.clear();
  table.child_ids.clear();
  DIR* dir = opendir("/proc");
  if (!dir) {
    fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  int dir_fd = dirfd(dir);
  table.processes.reserve(512);
  PROC_STATS entry;
  while (struct dirent* de = readdir(dir)) {
    if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
    char relative[sizeof de->d_name + 8];
    size_t name_length = strlen(de->d_name);
    memcpy(relative, de->d_name, name_length);
    memcpy(relative + name_length, "/stat", 6);
    // A process that has ended meanwhile is skipped.
    if (read_stat_file(dir_fd, relative, entry)) table.processes.push_back(entry);
  }
  closedir(dir);

  std::vector<PROC_STATS>& procs = table.processes;
  if (!std::is_sorted(procs.begin(), procs.end(),
                      [](const PROC_STATS& a, const PROC_STATS& b) { return a.pid < b.pid; })) {
    std::sort(procs.begin(), procs.end(),
              [](const PROC_STATS& a, const PROC_STATS& b) { return a.pid < b.pid; });
  }

  // Children as one array grouped by parent; filled in increasing id order,
  // so every group is in increasing id order.
  std::vector<PROC_STATS*> parents(procs.size());
  for (size_t i = 0; i < procs.size(); i++) {
    parents[i] = table.find(procs[i].parent_pid);
    if (parents[i]) parents[i]->child_count++;
  }
  size_t offset = 0;
  for (PROC_STATS& p : procs) {
    p.first_child = offset;
    offset += p.child_count;
    p.child_count = 0;
  }
  table.child_ids.resize(offset);
  for (size_t i = 0; i < procs.size(); i++) {
    if (!parents[i]) continue;
    table.child_ids[parents[i]->first_child + parents[i]->child_count++] = procs[i].pid;
  }
  return 0;
}

double tree_cpu_seconds(int pid) {
  double seconds = 0;
  if (pid > 0 && children_files_available() && tree_cpu_seconds_by_children(pid, seconds)) {
    return seconds;
  }
  return tree_cpu_seconds_by_scan(pid);
}

double tree_cpu_seconds_by_scan(int pid) {
  PROCESS_TABLE table;
  procinfo_setup(table);
  PROC_STATS* root = table.find(pid);
  if (!root) return 0;
  double user = root->user_seconds;
  double kernel = root->kernel_seconds;
  walk_descendants(table, *root, [&](const PROC_STATS& p) {
    user += p.user_seconds;
    kernel += p.kernel_seconds;
  });
  return user + kernel;
}

void list_descendants(int pid, std::vector<int>& out) {
  out.clear();
  PROCESS_TABLE table;
  procinfo_setup(table);
  PROC_STATS* root = table.find(pid);
  if (!root) return;
  walk_descendants(table, *root, [&](const PROC_STATS& p) { out.push_back(p.pid); });
}

void pause_descendants(bool resume) { signal_descendants(resume ? SIGCONT : SIGSTOP); }

void terminate_descendants() { signal_descendants(SIGTERM); }

int force_kill(int pid) {
  // kill() takes 0 and negative ids as process groups (-1: every process).
  if (pid <= 0) return kErrKill;
  return kill(pid, SIGKILL) == 0 ? 0 : kErrKill;
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno != ESRCH;
}

int open_process_fd(int pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
