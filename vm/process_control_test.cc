#include "vm/process_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codes/error_codes.h"

namespace {

// A child that stands in for a VM process: a shell that stops itself,
// carrying the arguments VirtualBox gives a VM process. Returned once the
// arguments are in place.
pid_t start_idle_process(PROCESS_CONTROL& processes) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", "kill -STOP $$", "VBoxHeadless", "--comment", "zoren_vm",
          "--startvm", "5f0c3b52-0000-4000-8000-000000000001", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 2000 && !processes.has_argument(pid, {"zoren_vm"}); ++i) usleep(1000);
  return pid;
}

// The status the system's exit-status query gives for `pid`, waiting up to
// two seconds for the child to end; -1 when it did not.
int exit_status_within_seconds(PROCESS_CONTROL& processes, pid_t pid) {
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    if (processes.take_exit_status(pid, status)) return status;
    usleep(10000);
  }
  return -1;
}

TEST(SystemProcessControlTest, KnowsAProcessByItsIdAndArguments) {
  PROCESS_CONTROL& processes = *system_process_control();
  pid_t pid = start_idle_process(processes);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processes.alive(pid));
  EXPECT_TRUE(processes.has_argument(pid, {"", "zoren_vm"}));
  EXPECT_FALSE(processes.has_argument(pid, {"zoren", ""}));
  // Ids of 0 or below name groups, not a process.
  EXPECT_FALSE(processes.alive(0));
  EXPECT_FALSE(processes.alive(-1));
  int status = 0;
  EXPECT_FALSE(processes.take_exit_status(pid, status)) << "a running child has no status";
  EXPECT_FALSE(processes.take_exit_status(0, status));

  EXPECT_EQ(processes.kill(pid), 0);
  status = exit_status_within_seconds(processes, pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Reaped: gone, and no second status.
  EXPECT_FALSE(processes.alive(pid));
  EXPECT_FALSE(processes.take_exit_status(pid, status));
  EXPECT_EQ(processes.kill(pid), kErrKill);
  EXPECT_EQ(processes.kill(0), kErrKill);
}

TEST(SystemProcessControlTest, SetsTheNiceValue) {
  PROCESS_CONTROL& processes = *system_process_control();
  pid_t pid = start_idle_process(processes);
  ASSERT_GT(pid, 0);
  processes.set_niceness(pid, 10);
  EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 10);
  // Raising a priority back needs the privilege to do so.
  processes.set_niceness(pid, 0);
  if (geteuid() == 0) {
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 0);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(SystemProcessControlTest, CountsTheCpuTimeOfAProcessTree) {
  PROCESS_CONTROL& processes = *system_process_control();
  pid_t busy = fork();
  if (busy == 0) {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  ASSERT_GT(busy, 0);
  // Let it burn a few clock ticks of real CPU time.
  double seen = 0;
  for (int i = 0; i < 200 && seen < 0.05; ++i) {
    usleep(10000);
    seen = processes.tree_cpu_seconds(busy);
  }
  EXPECT_GT(seen, 0.0);
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  EXPECT_EQ(processes.tree_cpu_seconds(busy), 0.0);
}

TEST(SystemProcessControlTest, ReportsHowAChildEnded) {
  PROCESS_CONTROL& processes = *system_process_control();
  pid_t child = fork();
  if (child == 0) _exit(3);
  ASSERT_GT(child, 0);
  int status = exit_status_within_seconds(processes, child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Not a child of this program: nothing to report, nothing reaped.
  EXPECT_FALSE(processes.take_exit_status(1, status));
}

}  // namespace
