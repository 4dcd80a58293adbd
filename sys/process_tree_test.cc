#include "sys/process_tree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "codes/error_codes.h"
#include "testsupport/temp_dir.h"

namespace {

// A process to start: it burns `burn_seconds` of CPU, reports, then sleeps
// until signalled, so its CPU time stays fixed while the test looks at it.
struct NODE {
  double burn_seconds;
  const char* name;  // nullptr keeps the inherited name
  std::vector<NODE> children;
};

struct REPORT {
  int index;  // position of the node in preorder
  int pid;
  int parent_pid;
};

void burn(double seconds) {
  timespec start, now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile unsigned sink = 0;
  do {
    for (int i = 0; i < 100000; i++) sink = sink + i;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

size_t count_nodes(const NODE& node) {
  size_t n = 1;
  for (const NODE& c : node.children) n += count_nodes(c);
  return n;
}

// Runs in the forked process of `node` and never returns.
[[noreturn]] void run_node(const NODE& node, int index, int report_fd) {
  alarm(60);  // a safety net should the test die before killing it
  if (node.name) prctl(PR_SET_NAME, node.name);
  int child_index = index + 1;
  for (const NODE& child : node.children) {
    if (fork() == 0) run_node(child, child_index, report_fd);
    child_index += static_cast<int>(count_nodes(child));
  }
  burn(node.burn_seconds);
  REPORT report = {index, getpid(), getppid()};
  if (write(report_fd, &report, sizeof report) != sizeof report) _exit(1);
  for (;;) pause();
}

char state_of(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return '?';
  char line[1024];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* close = strrchr(line, ')');
  return close && close[1] == ' ' ? close[2] : '?';
}

class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned grandchildren come back to this process to be reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    for (int pid : started_) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }

  // Starts the tree under this process; returns pids in preorder once every
  // process has burnt its CPU time.
  std::vector<int> start(const NODE& root) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    size_t total = count_nodes(root);
    if (fork() == 0) run_node(root, 0, fds[1]);
    close(fds[1]);
    std::vector<int> pids(total, 0);
    for (size_t i = 0; i < total; i++) {
      REPORT report;
      if (read(fds[0], &report, sizeof report) != sizeof report) break;
      pids[report.index] = report.pid;
      started_.push_back(report.pid);
    }
    close(fds[0]);
    return pids;
  }

  // Waits (briefly) until every pid shows `state` in /proc.
  bool reach_state(const std::vector<int>& pids, char state) {
    for (int attempt = 0; attempt < 400; attempt++) {
      if (std::all_of(pids.begin(), pids.end(), [&](int p) { return state_of(p) == state; }))
        return true;
      usleep(5000);
    }
    return false;
  }

  // Reaps `pid`, a child of this process; the wait status.
  int reap(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  std::vector<int> started_;
};

double own_seconds(PROCESS_TABLE& table, int pid) {
  PROC_STATS* p = table.find(pid);
  return p ? p->user_seconds + p->kernel_seconds : -1;
}

// root -> {child1 -> grandchild, child2}; plus a sibling of root.
const NODE kFamily = {0.05, nullptr, {{0.1, nullptr, {{0.2, nullptr, {}}}}, {0.1, nullptr, {}}}};

TEST_F(ProcessTreeTest, TreeCpuSumsEveryDescendantButNoSibling) {
  std::vector<int> family = start(kFamily);
  std::vector<int> sibling = start({0.1, nullptr, {}});
  ASSERT_EQ(family.size(), 4u);
  ASSERT_NE(family[3], 0);
  ASSERT_NE(sibling[0], 0);

  PROCESS_TABLE table;
  ASSERT_EQ(procinfo_setup(table), 0);
  double sum = 0;
  for (int pid : family) {
    ASSERT_GE(own_seconds(table, pid), 0) << pid;
    sum += own_seconds(table, pid);
  }
  EXPECT_GT(own_seconds(table, sibling[0]), 0.05);
  EXPECT_GT(own_seconds(table, family[2]), 0.15);  // the grandchild's share

  // Both ways of walking the tree: the children lists and the full scan.
  for (double (*tree_cpu)(int) : {tree_cpu_seconds, tree_cpu_seconds_by_scan}) {
    EXPECT_NEAR(tree_cpu(family[0]), sum, 1e-9);
    EXPECT_NEAR(tree_cpu(family[1]), own_seconds(table, family[1]) + own_seconds(table, family[2]),
                1e-9);
    EXPECT_GE(tree_cpu(getpid()) + 1e-9, sum + own_seconds(table, sibling[0]));
  }
}

TEST_F(ProcessTreeTest, TreeCpuCountsAChildOfAnyThread) {
  // The child's parent is the thread that forked it, which stays alive
  // (blocked on `release`) while the tree is summed.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<int> child;
  std::thread forker([&] {
    child = start({0.1, nullptr, {}});
    char byte = 'x';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
  });
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  PROCESS_TABLE table;
  ASSERT_EQ(procinfo_setup(table), 0);
  double total = tree_cpu_seconds(getpid());
  (void)!write(release[1], "x", 1);
  forker.join();
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  ASSERT_EQ(child.size(), 1u);
  ASSERT_NE(child[0], 0);
  EXPECT_GT(own_seconds(table, child[0]), 0.05);
  // Tick counts summed in another order may round differently.
  EXPECT_GE(total + 1e-9, own_seconds(table, getpid()) + own_seconds(table, child[0]));
}

TEST_F(ProcessTreeTest, TableLinksChildrenInIdOrder) {
  std::vector<int> family = start(kFamily);
  PROCESS_TABLE table;
  procinfo_setup(table);
  ASSERT_TRUE(
      std::is_sorted(table.processes.begin(), table.processes.end(),
                     [](const PROC_STATS& a, const PROC_STATS& b) { return a.pid < b.pid; }));
  PROC_STATS* root = table.find(family[0]);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent_pid, getpid());
  std::vector<int> kids(table.children(*root).begin(), table.children(*root).end());
  std::vector<int> expected = {family[1], family[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kids, expected);
  PROC_STATS* grandchild = table.find(family[2]);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(grandchild->parent_pid, family[1]);
  EXPECT_TRUE(table.children(*grandchild).empty());

  PROC_STATS* self = table.find(getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_pid, getppid());
  char name[17] = {};
  prctl(PR_GET_NAME, name);
  EXPECT_STREQ(self->command, name);
}

TEST_F(ProcessTreeTest, ListDescendantsGivesEachBeforeItsOwn) {
  std::vector<int> family = start(kFamily);
  std::vector<int> out = {12345};
  list_descendants(family[0], out);
  if (family[1] < family[3]) {
    EXPECT_EQ(out, (std::vector<int>{family[1], family[2], family[3]}));
  } else {
    EXPECT_EQ(out, (std::vector<int>{family[3], family[1], family[2]}));
  }
  list_descendants(family[3], out);
  EXPECT_TRUE(out.empty());
  list_descendants(getpid(), out);
  for (int pid : family) EXPECT_NE(std::find(out.begin(), out.end(), pid), out.end()) << pid;
}

TEST_F(ProcessTreeTest, VanishedAndNonexistentIdsYieldNothing) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  reap(pid);
  std::vector<int> out = {1};
  for (int id : {static_cast<int>(pid), 0, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tree_cpu_seconds(id), 0);
    EXPECT_EQ(tree_cpu_seconds_by_scan(id), 0);
    list_descendants(id, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(process_alive(id));
    EXPECT_EQ(force_kill(id), kErrKill);
  }
}

TEST_F(ProcessTreeTest, PauseStopsAndContinuesGrandchildrenToo) {
  std::vector<int> family = start(kFamily);
  pause_descendants(false);
  EXPECT_TRUE(reach_state(family, 'T'));
  pause_descendants(true);
  EXPECT_TRUE(reach_state(family, 'S'));
}

TEST_F(ProcessTreeTest, TerminateDescendantsEndsTheWholeTree) {
  std::vector<int> family = start(kFamily);
  std::vector<int> sibling = start({0.01, nullptr, {}});
  terminate_descendants();
  // The top processes are this process's children; the others come back to
  // it as orphans when their parents end.
  for (int pid : {family[0], sibling[0], family[1], family[3], family[2]}) {
    int status = reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << pid << " " << status;
  }
}

TEST_F(ProcessTreeTest, ForceKillEndsAProcess) {
  std::vector<int> lone = start({0, nullptr, {}});
  EXPECT_TRUE(process_alive(lone[0]));
  EXPECT_EQ(force_kill(lone[0]), 0);
  int status = reap(lone[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(process_alive(lone[0]));
  EXPECT_EQ(force_kill(lone[0]), kErrKill);
}

TEST_F(ProcessTreeTest, ForceKillOfIdZeroSignalsNoProcessGroup) {
  // In its own process group, so a wrong kill(0) would end only this child.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    _exit(force_kill(0) == kErrKill ? 0 : 1);
  }
  int status = reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ProcessTreeTest, ProcessAliveCountsOtherUsersProcesses) {
  EXPECT_TRUE(process_alive(getpid()));
  EXPECT_TRUE(process_alive(1));
  // As an unprivileged user, signalling pid 1 and this root-owned test
  // process is refused, yet both exist.
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    _exit(process_alive(1) && process_alive(getppid()) ? 0 : 1);
  }
  int status = reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ProcessTreeTest, NamesWithBlanksAndParenthesesParseWhole) {
  NODE root = {0.02, "two words", {{0.02, "x) (y) 9 9", {}}}};
  std::vector<int> pids = start(root);
  PROCESS_TABLE table;
  procinfo_setup(table);
  PROC_STATS* first = table.find(pids[0]);
  PROC_STATS* second = table.find(pids[1]);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first->command, "two words");
  EXPECT_STREQ(second->command, "x) (y) 9 9");
  EXPECT_EQ(second->parent_pid, pids[0]);
  EXPECT_NEAR(tree_cpu_seconds(pids[0]), own_seconds(table, pids[0]) + own_seconds(table, pids[1]),
              1e-9);
}

TEST_F(ProcessTreeTest, WithoutProcTheTableIsEmptyAndSaysSo) {
  // A child confined to an empty directory has no /proc (chroot needs root).
  TEMP_DIR empty_root("process_tree_test");
  ASSERT_FALSE(empty_root.path.empty());
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    if (chroot(empty_root.path.c_str()) != 0 || chdir("/") != 0) _exit(3);
    PROCESS_TABLE table;
    table.processes.resize(2);
    int result = procinfo_setup(table);
    _exit(result == 0 && table.processes.empty() && tree_cpu_seconds(getpid()) == 0 ? 0 : 1);
  }
  close(err[1]);
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(err[0]);
  int status = reap(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "chroot not permitted";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(output,
            "procinfo_setup(): can't open /proc\n"
            "procinfo_setup(): can't open /proc\n");
}

// Fields 4 to 52 of a stat line after the name: parent 7, user 250 ticks,
// kernel 50 ticks.
std::string stat_tail(int fields_after_state = 49) {
  std::string tail = " S";
  for (int field = 4; field < 4 + fields_after_state; field++) {
    int value = field == 4 ? 7 : field == 14 ? 250 : field == 15 ? 50 : field == 18 ? -21 : field;
    tail += " " + std::to_string(value);
  }
  return tail + "\n";
}

TEST(ParseProcStat, AcceptsWholeLinesWithAnyName) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"bash", "bash"},
      {"two words", "two words"},
      {"a) (b", "a) (b"},
      {"))", "))"},
      {"", ""},
      {"new\nline", "new\nline"},
      {std::string(300, 'n'), std::string(255, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "4242 (" + c.name + ")" + stat_tail();
    PROC_STATS stats;
    stats.counted = true;
    ASSERT_TRUE(parse_proc_stat(line.data(), line.size(), stats));
    EXPECT_EQ(stats.pid, 4242);
    EXPECT_EQ(stats.parent_pid, 7);
    EXPECT_DOUBLE_EQ(stats.user_seconds, 2.5);
    EXPECT_DOUBLE_EQ(stats.kernel_seconds, 0.5);
    EXPECT_EQ(std::string(stats.command), c.expected);
    EXPECT_FALSE(stats.counted);
  }
  // Extreme numbers wrap rather than overflow.
  std::string extreme = "5 (x) S -9223372036854775808 " + std::string(30, '9');
  for (int field = 6; field <= 39; field++) extreme += " 1";
  PROC_STATS wrapped;
  EXPECT_TRUE(parse_proc_stat(extreme.data(), extreme.size(), wrapped));

  std::string minimal = "1 (init)" + stat_tail(36);  // fields up to 39, no newline after
  minimal.pop_back();
  PROC_STATS stats;
  EXPECT_TRUE(parse_proc_stat(minimal.data(), minimal.size(), stats));
}

TEST(ParseProcStat, RejectsTruncatedAndGarbledLines) {
  const std::string good = "4242 (name)" + stat_tail();
  const std::string cases[] = {
      "",
      "4242",
      "4242 (name",
      "4242 name)" + stat_tail(),
      "x4242 (name)" + stat_tail(),
      "4242(name)" + stat_tail(),
      "4242 (name)",
      "4242 (name) S",
      "4242 (name)" + stat_tail(35),                  // stops at field 38
      "4242 (name) S 7 8 x" + stat_tail().substr(7),  // a field not a number
      "4242 (name) S  7" + stat_tail().substr(4),     // a doubled blank
      "99999999999 (name)" + stat_tail(),             // id out of range
      good.substr(0, good.find(" 250")),              // cut before the times
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    PROC_STATS stats;
    EXPECT_FALSE(parse_proc_stat(line.data(), line.size(), stats));
  }
  PROC_STATS stats;
  EXPECT_TRUE(parse_proc_stat(good.data(), good.size(), stats));
  // The length bounds the parse: a cut copy of a good line fails.
  EXPECT_FALSE(parse_proc_stat(good.data(), good.size() / 2, stats));
}

}  // namespace

TEST(OpenProcessFd, PollsReadableOnlyOnceTheProcessHasEnded) {
  EXPECT_EQ(open_process_fd(0), -1);
  EXPECT_EQ(open_process_fd(-1), -1);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    close(go[1]);
    (void)!read(go[0], &byte, 1);
    _exit(0);
  }
  close(go[0]);
  const int fd = open_process_fd(child);
  if (fd < 0) {
    close(go[1]);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "this kernel gives no pidfd";
  }
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the child still runs";
  close(go[1]);  // lets the child exit
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  close(fd);
  waitpid(child, nullptr, 0);
}
