// Process-tree benchmark: the CPU time of a small job-like process tree on
// a process table swelled by some 2000 sleeping processes, by both ways
// tree_cpu_seconds has (the kernel's children lists, and the scan of the
// whole table that kernels without them need), against a plain scan of
// /proc: every /proc/<pid>/stat read and parsed with sscanf into a map, the
// tree summed from it. All three must give the same answer.
//
// Usage: process_tree_bench [--extra=N] [--calls=N] [--rounds=R] [--rows=FILE]
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/measure.h"
#include "sys/process_tree.h"

namespace {

// CPU seconds every process of the job tree burns before it sleeps, so that
// a process left out of a sum shows.
constexpr double kBurnSeconds = 1.5;
constexpr int kJobHelpers = 2;

double own_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Child side: dies with its parent, never returns.
[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

[[noreturn]] void burn_then_sleep(int ready_fd) {
  volatile unsigned long sink = 0;
  while (own_cpu_seconds() < kBurnSeconds) {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
  }
  char byte = 1;
  if (write(ready_fd, &byte, 1) != 1) _exit(1);
  sleep_forever();
}

// The job tree: a root in a process group of its own with kJobHelpers
// children; each reports on `ready_fd` once it has burnt its CPU time.
pid_t start_job_tree(int ready_fd) {
  pid_t root = fork();
  if (root != 0) {
    if (root > 0) setpgid(root, root);
    return root;
  }
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < kJobHelpers; ++i) {
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      burn_then_sleep(ready_fd);
    }
  }
  burn_then_sleep(ready_fd);
}

bool start_extras(int count, std::vector<pid_t>& extras) {
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("process_tree_bench: fork");
      return false;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      sleep_forever();
    }
    extras.push_back(pid);
  }
  return true;
}

// Ends every process the benchmark started and reaps them; as subreaper
// this process also receives the job helpers orphaned by their root.
void end_all(pid_t root, const std::vector<pid_t>& extras) {
  if (root > 0) kill(-root, SIGKILL);
  for (pid_t pid : extras) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// The reference: a plain scan of the whole table, read the obvious way.
bool plain_scan_answer(pid_t root, double& seconds) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  std::unordered_map<long, std::vector<long>> children;
  std::unordered_map<long, double> ticks;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char line[1024];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* close = got ? strrchr(line, ')') : nullptr;
    long id = strtol(line, nullptr, 10), parent;
    unsigned long user, kernel;
    if (!close || sscanf(close + 2, "%*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &parent,
                         &user, &kernel) != 3) {
      continue;
    }
    children[parent].push_back(id);
    ticks[id] = static_cast<double>(user + kernel);
  }
  closedir(proc);
  if (!ticks.count(root)) return false;
  double sum = 0;
  std::vector<long> pending{root};
  while (!pending.empty()) {
    long id = pending.back();
    pending.pop_back();
    sum += ticks[id];
    for (long child : children[id]) pending.push_back(child);
  }
  seconds = sum / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// The three answers agree, and the tree has burnt what it should.
bool answers_agree(pid_t root, double answers[3]) {
  answers[0] = tree_cpu_seconds(root);
  answers[1] = tree_cpu_seconds_by_scan(root);
  if (!plain_scan_answer(root, answers[2])) return false;
  std::vector<int> descendants;
  list_descendants(root, descendants);
  const int processes = kJobHelpers + 1;
  return static_cast<int>(descendants.size()) == kJobHelpers &&
         fabs(answers[0] - answers[2]) < 1e-6 && fabs(answers[1] - answers[2]) < 1e-6 &&
         answers[2] >= processes * kBurnSeconds - 1;
}

}  // namespace

int main(int argc, char** argv) {
  int extra = int_option(argc, argv, "extra", 2000);
  int calls = int_option(argc, argv, "calls", 5);
  int rounds = int_option(argc, argv, "rounds", 7);
  FILE* rows = open_rows(argc, argv);
  if (!rows || argc > 1) {
    fprintf(stderr,
            "usage: process_tree_bench [--extra=N] [--calls=N] [--rounds=R] [--rows=FILE]\n");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  std::vector<pid_t> extras;
  pid_t root = start_job_tree(ready[1]);
  bool ok = root > 0 && start_extras(extra, extras);
  close(ready[1]);
  for (int reported = 0; ok && reported < kJobHelpers + 1;) {
    char byte;
    ssize_t n = read(ready[0], &byte, 1);
    if (n == 1) {
      ++reported;
    } else if (n == 0 || errno != EINTR) {
      ok = false;
    }
  }
  close(ready[0]);

  double answers[3] = {};
  if (ok && !answers_agree(root, answers)) {
    fprintf(stderr,
            "process_tree_bench: the answers differ: children lists %.3f s, full scan %.3f s, "
            "plain scan %.3f s\n",
            answers[0], answers[1], answers[2]);
    ok = false;
  }

  // The forms take turns, each round starting with another one.
  struct FORM {
    const char* name;
    double (*run)(pid_t);
    std::vector<double> cpu, wall;
  };
  auto plain = [](pid_t pid) {
    double seconds = 0;
    return plain_scan_answer(pid, seconds) ? seconds : 0;
  };
  FORM forms[] = {{"children lists", [](pid_t pid) { return tree_cpu_seconds(pid); }, {}, {}},
                  {"full scan", [](pid_t pid) { return tree_cpu_seconds_by_scan(pid); }, {}, {}},
                  {"plain /proc scan", plain, {}, {}}};
  for (int round = 0; ok && round < rounds; ++round) {
    for (int k = 0; ok && k < 3; ++k) {
      FORM& form = forms[(round + k) % 3];
      COST_SAMPLE start = cost_now();
      for (int i = 0; ok && i < calls; ++i) ok = form.run(root) > 0;
      COST_SAMPLE spent = cost_since(start);
      form.cpu.push_back(spent.cpu_seconds / calls);
      form.wall.push_back(spent.wall_seconds / calls);
    }
  }
  end_all(root, extras);
  if (!ok) {
    fprintf(stderr, "process_tree_bench: the benchmark could not run\n");
    return 1;
  }

  printf("Process tree: %d extra processes; job tree of %d processes: %.2f s CPU\n", extra,
         kJobHelpers + 1, answers[2]);
  printf("  %-20s %12s %12s\n", "form", "CPU", "wall");
  for (const FORM& form : forms) {
    printf("  %-20s %12s %12s\n", form.name, per_call_text(median(form.cpu)).c_str(),
           per_call_text(median(form.wall)).c_str());
  }
  fflush(stdout);
  // The children lists read a few files per process of the tree, whatever
  // the table's size; the full scan reads what the plain scan reads.
  const RATIO_GOAL goals[] = {{0.1, false}, {1.0, false}};
  const FORM& reference = forms[2];
  for (int f = 0; f < 2; ++f) {
    print_row(rows, std::string("tree CPU/call, ") + forms[f].name + " vs plain scan",
              per_call_text(median(forms[f].cpu)), per_call_text(median(reference.cpu)),
              median(forms[f].cpu) / median(reference.cpu), goals[f]);
    print_row(rows, std::string("tree wall/call, ") + forms[f].name + " vs plain scan",
              per_call_text(median(forms[f].wall)), per_call_text(median(reference.wall)),
              median(forms[f].wall) / median(reference.wall), goals[f]);
  }
  if (rows != stdout) fclose(rows);
  return 0;
}
