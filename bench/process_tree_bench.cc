// Process-tree benchmark: tree_cpu_seconds of a small job-like process tree
// on a process table swelled by some 2000 sleeping processes, against
// running "ps -e -o pid,ppid,times" and summing the same tree from its
// output. Both must give the same answer (ps counts whole seconds).
//
// Usage: process_tree_bench [--extra=N] [--calls=N] [--rounds=R] [--rows=FILE]
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

// CPU seconds every process of the job tree burns before it sleeps: 1.5, so
// that ps's whole seconds (1 each) are not 0 and the answers can be told apart.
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

struct TREE_ANSWER {
  double seconds = 0;
  int processes = 0;
};

// The reference: ps reads the table, and the tree of `root` is summed from
// its lines "PID PPID TIMES".
bool ps_tree_answer(pid_t root, TREE_ANSWER& answer) {
  static char program[] = "ps";
  static char every[] = "-e";
  static char format_option[] = "-o";
  static char format[] = "pid,ppid,times";
  char* argv[] = {program, every, format_option, format, nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    fprintf(stderr, "process_tree_bench: can't run ps: %s\n", strerror(rc));
    return false;
  }
  std::string output;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;

  std::unordered_map<int, std::vector<int>> children;
  std::unordered_map<int, long> seconds;
  const char* p = output.c_str();
  const char* line_end = strchr(p, '\n');  // the header
  if (!line_end) return false;
  p = line_end + 1;
  while (*p) {
    char* end;
    long id = strtol(p, &end, 10);
    long parent = strtol(end, &end, 10);
    long times = strtol(end, &end, 10);
    if (end == p) return false;
    children[static_cast<int>(parent)].push_back(static_cast<int>(id));
    seconds[static_cast<int>(id)] = times;
    line_end = strchr(end, '\n');
    p = line_end ? line_end + 1 : end + strlen(end);
  }
  if (!seconds.count(root)) return false;
  answer = TREE_ANSWER();
  std::vector<int> pending{root};
  while (!pending.empty()) {
    int id = pending.back();
    pending.pop_back();
    answer.seconds += static_cast<double>(seconds[id]);
    answer.processes++;
    for (int child : children[id]) pending.push_back(child);
  }
  return true;
}

// tree_cpu_seconds and ps agree when ps's sum of whole seconds lies at most
// one second per process below the exact sum.
bool answers_agree(pid_t root, double& exact, TREE_ANSWER& by_ps) {
  exact = tree_cpu_seconds(root);
  if (!ps_tree_answer(root, by_ps)) return false;
  std::vector<int> descendants;
  list_descendants(root, descendants);
  const int processes = kJobHelpers + 1;
  // /proc counts user and system time in whole clock ticks each.
  const double rounding = processes * 2.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return by_ps.processes == processes && static_cast<int>(descendants.size()) == kJobHelpers &&
         by_ps.seconds <= exact + rounding && exact < by_ps.seconds + processes &&
         exact >= processes * kBurnSeconds - rounding;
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

  double exact = 0;
  TREE_ANSWER by_ps;
  if (ok && !answers_agree(root, exact, by_ps)) {
    fprintf(stderr,
            "process_tree_bench: the answers differ: tree_cpu_seconds %.2f s, ps %.0f s over %d "
            "processes\n",
            exact, by_ps.seconds, by_ps.processes);
    ok = false;
  }

  std::vector<double> tree_cpu, tree_wall, ps_cpu, ps_wall;
  for (int round = 0; ok && round < rounds; ++round) {
    for (int form = 0; ok && form < 2; ++form) {
      bool tree_form = (round + form) % 2 == 0;
      COST_SAMPLE start = cost_now();
      for (int i = 0; ok && i < calls; ++i) {
        if (tree_form) {
          ok = tree_cpu_seconds(root) > 0;
        } else {
          TREE_ANSWER answer;
          ok = ps_tree_answer(root, answer);
        }
      }
      COST_SAMPLE spent = cost_since(start);
      (tree_form ? tree_cpu : ps_cpu).push_back(spent.cpu_seconds / calls);
      (tree_form ? tree_wall : ps_wall).push_back(spent.wall_seconds / calls);
    }
  }
  end_all(root, extras);
  if (!ok) {
    fprintf(stderr, "process_tree_bench: the benchmark could not run\n");
    return 1;
  }

  printf(
      "Process tree: %d extra processes; job tree %.2f s by tree_cpu_seconds, %.0f s by ps "
      "(%d processes)\n",
      extra, exact, by_ps.seconds, by_ps.processes);
  printf("  %-20s %12s %12s\n", "form", "CPU", "wall");
  printf("  %-20s %12s %12s\n", "tree_cpu_seconds", per_call_text(median(tree_cpu)).c_str(),
         per_call_text(median(tree_wall)).c_str());
  printf("  %-20s %12s %12s\n", "ps and sum", per_call_text(median(ps_cpu)).c_str(),
         per_call_text(median(ps_wall)).c_str());
  fflush(stdout);
  const RATIO_GOAL goal{1.0, false};
  print_row(rows, "tree_cpu_seconds CPU/call vs ps", per_call_text(median(tree_cpu)),
            per_call_text(median(ps_cpu)), median(tree_cpu) / median(ps_cpu), goal);
  print_row(rows, "tree_cpu_seconds wall/call vs ps", per_call_text(median(tree_wall)),
            per_call_text(median(ps_wall)), median(tree_wall) / median(ps_wall), goal);
  if (rows != stdout) fclose(rows);
  return 0;
}
