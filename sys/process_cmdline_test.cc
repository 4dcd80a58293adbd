#include "sys/process_cmdline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A shell that waits on its standard input, started with the arguments
// a VM process carries; its command line is
// /bin/sh -c "read x" <args...>.
struct WAITING_SHELL {
  pid_t pid = -1;
  int feed = -1;

  explicit WAITING_SHELL(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[1]);
      std::vector<const char*> argv = {"/bin/sh", "-c", "read x"};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv("/bin/sh", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(fds[0]);
    feed = fds[1];
  }
  // Gone, but not reaped: a zombie has an empty command line.
  void end_unreaped() {
    close(feed);
    feed = -1;
    siginfo_t info;
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  }
  ~WAITING_SHELL() {
    if (feed >= 0) close(feed);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

TEST(ProcessCmdlineTest, ReadsTheArgumentsOfAnotherProcess) {
  WAITING_SHELL shell({"--comment", "vm name with blanks", "--startvm", "0b1c-uuid"});
  ASSERT_GT(shell.pid, 0);
  std::vector<std::string> args;
  // The child may still be between fork and exec for a moment.
  for (int i = 0; i < 1000; ++i) {
    if (read_process_arguments(shell.pid, args) && args.size() == 7) break;
    usleep(1000);
  }
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[4], "vm name with blanks");
  EXPECT_EQ(args[6], "0b1c-uuid");
}

TEST(ProcessCmdlineTest, MatchesWholeArgumentsOnly) {
  WAITING_SHELL shell({"--comment", "vm_1", "--startvm", "uuid-1"});
  ASSERT_GT(shell.pid, 0);
  for (int i = 0; i < 1000 && !process_has_argument(shell.pid, {"uuid-1"}); ++i) usleep(1000);
  struct Case {
    std::vector<std::string> wanted;
    bool found;
  } cases[] = {
      {{"vm_1"}, true},   {{"uuid-1"}, true}, {{"other", "uuid-1"}, true},
      {{"vm_"}, false},  // a prefix is not the name
      {{"vm_12"}, false}, {{""}, false},      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_has_argument(shell.pid, c.wanted), c.found)
        << (c.wanted.empty() ? "(none)" : c.wanted.back());
  }
  shell.end_unreaped();
  EXPECT_FALSE(process_has_argument(shell.pid, {"vm_1"})) << "a zombie has no arguments";
}

TEST(ProcessCmdlineTest, RefusesIdsThatNameNoSingleProcess) {
  std::vector<std::string> args = {"stale"};
  for (int pid : {0, -1, -getpid()}) {
    EXPECT_FALSE(read_process_arguments(pid, args)) << pid;
    EXPECT_TRUE(args.empty());
  }
}

}  // namespace
