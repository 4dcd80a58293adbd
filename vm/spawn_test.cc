/*
 * Runs real programs through spawn_command and judges each child by what it prints or by the error
 * returned: cat and ls show the signal sets, process group and descriptors the kernel lists for
 * them under /proc. The helper run captures the output through a pipe and reaps the child. Program
 * lookup is also compared with posix_spawnp under the same PATH, and descriptor closing is
 * repeated in a forked process whose seccomp filter makes chosen system calls fail.
 */
#include "vm/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

// The defaults describe a run that never reached the spawn: -1 is no error number, and status
// stays -1 when there was no child to reap.
struct RESULT {
  int error = -1;
  pid_t pid = 0;
  std::string output;
  int status = -1;
};

// Spawns argv with its output on a pipe, reads it all and reaps the child.
RESULT run(std::vector<std::string> args, char* const* envp = environ) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which is taken by value so that they are
  // writable and live until the child is reaped.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RESULT result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  result.error = spawn_command(argv.data(), envp, nullptr, fds[1], result.pid);
  // Has to happen before the read loop: read reports the end only when no write end is open, so
  // keeping this one would block forever.
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(fds[0]);
  // Waiting only after the output has ended keeps a child that fills the pipe from blocking on its
  // write while this process waits for it.
  if (result.error == 0) waitpid(result.pid, &result.status, 0);
  return result;
}

// The hexadecimal value of a "Name:\tHEX" line of /proc/<pid>/status text.
std::string status_field(const std::string& status, const std::string& name) {
  // The leading line feed ties the name to the start of a line. The 3 added below covers that line
  // feed, the colon and the tab: for "SigIgn" the value starts 6 + 3 = 9 characters on.
  size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "missing";
  at += name.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

// Restores what a test changed of this process's signals.
class SignalsChanged {
 public:
  SignalsChanged() {
    // With a null new action sigaction only reads the current one; the mask is read the same way
    // below.
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~SignalsChanged() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, 40};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kCount];
  sigset_t mask_;
};

void on_signal(int) {}

TEST(SpawnCommand, ChildGetsItsOwnGroupNullInputDefaultSignalsAndNoOtherDescriptor) {
  // Its destructor also runs when an ASSERT below returns early, so later tests do not inherit
  // ignored or blocked signals.
  SignalsChanged restore;
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(40, SIG_IGN);  // a real-time signal: the upper half of the set
  signal(SIGUSR1, on_signal);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Descriptors without close-on-exec, low and high.
  int low = open("/", O_RDONLY);
  ASSERT_GE(low, 3);
  // dup2 leaves close-on-exec off on the copy, so exec alone would hand 100 and 1000 on. The
  // second needs a descriptor limit above 1000.
  ASSERT_EQ(dup2(low, 100), 100);
  ASSERT_EQ(dup2(low, 1000), 1000);

  // All four children start while the signals and descriptors are still changed; the results are
  // examined only after the descriptors are closed.
  RESULT status = run({"cat", "/proc/self/status"});
  RESULT stat = run({"cat", "/proc/self/stat"});
  RESULT fds = run({"ls", "-l", "/proc/self/fd/"});
  RESULT input = run({"cat"});
  close(low);
  close(100);
  close(1000);

  ASSERT_EQ(status.error, 0);
  EXPECT_EQ(status_field(status.output, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(status.output, "SigBlk"), "0000000000000000");

  ASSERT_EQ(stat.error, 0);
  // The command name stands in parentheses and may itself hold blanks or ')', so parsing starts
  // two characters after the last ')', at the state.
  std::istringstream fields(stat.output.substr(stat.output.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0;
  fields >> state >> parent >> group;
  EXPECT_EQ(parent, getpid());
  EXPECT_EQ(group, stat.pid);
  EXPECT_NE(group, getpgrp());

  ASSERT_EQ(fds.error, 0);
  std::istringstream lines(fds.output);
  std::vector<std::string> open_fds;
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // Takes the word before the arrow: in "12:00 0 -> /dev/null" the search backwards stops at the
    // blank after "12:00" and leaves "0".
    std::string name =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    std::string target = line.substr(arrow + 4);
    if (name == "0") {
      EXPECT_EQ(target, "/dev/null");
    } else if (name == "1" || name == "2") {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << line;
    } else {
      // ls's own handle on the directory it lists, nothing else.
      EXPECT_EQ(target, "/proc/" + std::to_string(fds.pid) + "/fd") << line;
    }
    open_fds.push_back(name);
  }
  // Descriptors 0, 1 and 2 and ls's directory handle make four; a missing line would otherwise go
  // unnoticed by the loop.
  EXPECT_EQ(open_fds.size(), 4u) << fds.output;

  ASSERT_EQ(input.error, 0);
  // cat copies its input until the end, so empty output with exit status 0 means the input ended
  // at once.
  EXPECT_EQ(input.output, "");
  EXPECT_TRUE(WIFEXITED(input.status) && WEXITSTATUS(input.status) == 0);
}

TEST(SpawnCommand, EnvironmentIsTheOneGiven) {
  std::string text = "VMPILOT_SPAWN_TEST=one two";
  char* envp[] = {text.data(), nullptr};
  // env is found although `envp` has no PATH, because run passes a null search_path and the lookup
  // uses this process's PATH.
  RESULT result = run({"env"}, envp);
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(result.output, "VMPILOT_SPAWN_TEST=one two\n");
}

// A directory of programs put first on PATH for one test.
class SearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { EXPECT_TRUE(temp_.remove()); }
  std::string make(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes the file at the end of this statement; executing a file still
    // open for writing fails with ETXTBSY.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // Must stay declared before dir_, which is initialised from its path.
  TEMP_DIR temp_{"spawn_test"};
  const std::string dir_ = temp_.path;
  SCOPED_ENV path_{"PATH"};
};

// spawn_command finds and refuses programs as posix_spawnp does.
TEST_F(SearchPathTest, ProgramIsFoundOrRefusedAsPosixSpawnpWould) {
  make("denied/prog", "#!/bin/sh\necho denied\n", 0644);
  make("found/prog", "#!/bin/sh\necho found\n", 0755);
  make("plain/prog", "echo not a script\n", 0755);  // no #!: not run by a shell
  // Longer than the 255 bytes Linux file systems commonly allow for a name.
  std::string long_name(300, 'x');
  // A file without execute permission does not stop the search, but EACCES is reported when
  // nothing later can be run. A file of unknown format does stop it: plain/prog gives ENOEXEC
  // although found/prog follows. The empty element in "::" means the current directory.
  struct CASE {
    std::string path;
    std::string program;
    int error;
    std::string output;
  } cases[] = {
      {dir_ + "/denied:" + dir_ + "/found", "prog", 0, "found\n"},
      {dir_ + "/missing::" + dir_ + "/found", "prog", 0, "found\n"},
      {dir_ + "/denied", "prog", EACCES, ""},
      {dir_ + "/denied:" + dir_ + "/missing", "prog", EACCES, ""},
      {dir_ + "/missing", "prog", ENOENT, ""},
      {dir_ + "/plain:" + dir_ + "/found", "prog", ENOEXEC, ""},
      {"/nonexistent", dir_ + "/found/prog", 0, "found\n"},  // a path is not searched
      {dir_ + "/found", long_name, ENAMETOOLONG, ""},
      {dir_ + "/found", "", ENOENT, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.path + " " + c.program.substr(0, 20));
    setenv("PATH", c.path.c_str(), 1);
    RESULT result = run({c.program});
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error != 0, result.pid == 0);

    std::string program = c.program;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Keeps the reference child's "found" out of the test's own output.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int reference = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (reference == 0) waitpid(pid, nullptr, 0);
    EXPECT_EQ(result.error, reference);
  }
}

// Runs `body` in a forked process whose system calls `blocked` fail with
// ENOSYS, as on kernels that lack them; the process's exit status is the
// test's result.
void with_missing_syscalls(std::vector<int> blocked, void (*body)()) {
  // A seccomp filter cannot be removed once installed, so it goes into a forked process and leaves
  // the other tests alone.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
    // Each number adds a pair: on a match the jump moves on 0 instructions to the ENOSYS return,
    // otherwise 1, past it. One blocked call gives 4 instructions in all, two give 6.
    for (int nr : blocked) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without no_new_privs an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(77);
    }
    body();
    // Failures recorded here exist only in the child's copy of memory, so the exit status has to
    // carry them; 77 is kept for a filter that could not be installed.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

void expect_no_descriptor_leaks() {
  int low = open("/", O_RDONLY);
  if (low < 0 || dup2(low, 100) != 100 || dup2(low, 1000) != 1000) _exit(2);
  // The shell tests its own descriptors by name. The final "end" shows that the loop ran through,
  // so a shell that printed nothing cannot pass.
  std::string check = "for f in " + std::to_string(low) +
                      " 100 1000; do [ -e /proc/$$/fd/$f ] && echo leaked $f; done; echo end";
  RESULT result = run({"sh", "-c", check});
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.output, "end\n");
}

TEST(SpawnCommand, DescriptorsAreClosedWithoutCloseRange) {
#ifdef SYS_close_range
  with_missing_syscalls({SYS_close_range}, expect_no_descriptor_leaks);
#endif
}

TEST(SpawnCommand, DescriptorsAreClosedWithoutCloseRangeOrADirectoryListing) {
#ifdef SYS_close_range
  // The filter is kept across fork and exec and so binds sh too; its check still works because
  // testing single names lists no directory.
  with_missing_syscalls({SYS_close_range, SYS_getdents64}, expect_no_descriptor_leaks);
#endif
}

}  // namespace
