// The VM process id comes from VirtualBox's own head line of VBox.log, and
// only a process that carries the VM's name counts. A guest that writes
// "Process ID: N" into the log, or a log whose line names some other
// process, must not make vmpilot lower that process's priority, report it
// to the client or kill it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A process of the test's own that stands for the one a log line names.
struct DECOY {
  pid_t pid = fork();
  DECOY() {
    if (pid == 0) {
      execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~DECOY() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
};

struct FORGED_LOG {
  const char* name;
  const char* scenario_line;  // followed by the decoy's id
};

void PrintTo(const FORGED_LOG& log, std::ostream* out) { *out << log.name; }

class HostileVmProcessTest : public E2ETest, public ::testing::WithParamInterface<FORGED_LOG> {};

// The VM never logs its own id, and it will not power off when asked: a
// run that took the decoy's id would lower its priority, report it, and
// kill it at the end of the 20 s job. Without an id the start fails after
// 46 s and is retried later; the VM then ends by itself, so the power-off
// does not wait long.
TEST_P(HostileVmProcessTest, ALogLineNamingAnotherProcessIsNotTheVm) {
  DECOY decoy;
  ASSERT_GT(decoy.pid, 0);
  const std::string decoy_id = std::to_string(decoy.pid);
  write_scenario(std::string("no_pid_line\nno_poweroff\ncrash_after 49\n") +
                 GetParam().scenario_line + decoy_id + "\n");
  write_job(job_xml(20));
  JOB_RESULT result = run_job({}, {}, 120);
  EXPECT_FALSE(result.killed_on_timeout) << result.log;
  EXPECT_TRUE(decoy.alive()) << "the decoy was killed\n" << result.log;
  EXPECT_EQ(getpriority(PRIO_PROCESS, decoy.pid), 0) << "the decoy's priority was changed";
  EXPECT_THAT(result.transcript, Not(HasSubstr("<other_pid>" + decoy_id + "<")));
  EXPECT_THAT(result.log, Not(HasSubstr("(PID = '" + decoy_id + "')")));
  EXPECT_THAT(result.log, HasSubstr(" VM failed to start.\n"));
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
            "86400\nVM Hypervisor started the VM, but its process could not be found.\n")
      << "a VM without a process id did not run the job";
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(
    Logs, HostileVmProcessTest,
    ::testing::Values(FORGED_LOG{"GuestLine", "guest 0 log Process ID: "},
                      FORGED_LOG{"VirtualBoxLineOfAnotherProcess", "vm_log 0 Process ID: "}),
    [](const ::testing::TestParamInfo<FORGED_LOG>& info) { return info.param.name; });

class HostileVmOwnProcessTest : public E2ETest {};

// The VM's own process, which carries its name, is taken and reported.
TEST_F(HostileVmOwnProcessTest, IsTakenAndReported) {
  write_job(job_xml(4));
  std::string vm;
  int vm_pid = 0;
  pid_t client = start_session();
  ASSERT_TRUE(wait_until(
      [&] {
        vm = job_vm();
        vm_pid = vm.empty() ? 0 : sim.vm_pid(vm);
        return vm_pid > 0;
      },
      60));
  JOB_RESULT result = wait_session(client);
  EXPECT_EQ(result.exit_status, 0) << result.log;
  const std::string id = std::to_string(vm_pid);
  EXPECT_THAT(result.log, HasSubstr("Successfully started VM. (PID = '" + id + "')"));
  EXPECT_THAT(result.log, HasSubstr(" Lowering VM Process priority.\n"));
  EXPECT_THAT(result.transcript, HasSubstr("<other_pid>" + id + "</other_pid>"));
}

}  // namespace
