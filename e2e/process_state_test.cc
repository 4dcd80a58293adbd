// vmpilot's own process against what surrounds it: the signal state a
// parent leaves, stop signals at moments that used to miss them (the slot
// lock's wait, a hung VirtualBox check, the tear-down), and a SIGKILL
// while a VBoxManage command hangs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ProcessStateTest : public E2ETest {
 protected:
  // Sends `signal` to vmpilot and collects the session; `seconds` is how
  // long it took to end after the signal.
  JOB_RESULT stop(pid_t session, int signal, double& seconds) {
    auto sent = std::chrono::steady_clock::now();
    kill(vmpilot_pid(), signal);
    JOB_RESULT result = wait_session(session);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    return result;
  }
  bool logged(const std::string& line, double seconds = 60) {
    return wait_until([&] { return read_slot_file("stderr.txt").find(line) != std::string::npos; },
                      seconds);
  }
  void expect_stopped_by(const JOB_RESULT& result, int signal, int delay) {
    EXPECT_FALSE(result.killed_on_timeout) << result.log;
    EXPECT_EQ(result.exit_signal, 0) << result.transcript;
    EXPECT_EQ(result.exit_status, 0) << result.transcript;
    EXPECT_THAT(result.log, HasSubstr("Received signal " + std::to_string(signal)));
    EXPECT_EQ(count_lines_with(result.log, " Job ended: stopped by a signal (signal " +
                                               std::to_string(signal) + "); restart in " +
                                               std::to_string(delay) + " s;"),
              1)
        << result.log;
    EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>");
  }
};

// Started with SIGCHLD ignored, the kernel reaped every VBoxManage itself
// and each call waited for its time limit (or for ever): the job must run
// as it does under a well-behaved parent.
TEST_F(ProcessStateTest, IgnoredChildSignalIsUndone) {
  client_options = {"--ignore-signal", std::to_string(SIGCHLD)};
  write_job(job_xml(3));
  JOB_RESULT result = run_job({}, {}, 90);
  EXPECT_FALSE(result.killed_on_timeout) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "");
  EXPECT_THAT(result.log, Not(HasSubstr("timeout")));
  EXPECT_TRUE(registered_vms().empty());
}

// Started with the stop signals blocked, a stop was never seen and the VM
// outlived the client's follow-up kill.
TEST_F(ProcessStateTest, BlockedStopSignalIsUnblocked) {
  client_options = {"--block-signal", std::to_string(SIGTERM)};
  write_job(job_xml(600));
  pid_t session = start_session({}, {}, 60);
  ASSERT_TRUE(logged("Preference change detected"));
  double seconds = 0;
  JOB_RESULT result = stop(session, SIGTERM, seconds);
  expect_stopped_by(result, SIGTERM, 86400);
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\n");
  std::string vm = job_vm();
  ASSERT_NE(vm, "");
  EXPECT_EQ(sim.vm_state(vm), "poweroff");
}

// A SIGKILL leaves no handler to take the running command down: the
// command must die with vmpilot all the same.
TEST_F(ProcessStateTest, HungCommandDiesWithAKilledVmpilot) {
  for (const char* call : {"list hostinfo", "startvm"}) {
    SCOPED_TRACE(call);
    clear_markers();
    write_job(job_xml(600));
    write_scenario(std::string("fault hang times=0 ") + call + "\n");
    pid_t session = start_session({}, {}, 90);
    ASSERT_TRUE(wait_until(
        [&] {
          for (const std::string& running : running_vboxmanage()) {
            if (running.find(call) != std::string::npos) return true;
          }
          return false;
        },
        60));
    double seconds = 0;
    JOB_RESULT result = stop(session, SIGKILL, seconds);
    EXPECT_EQ(result.exit_signal, SIGKILL);
    EXPECT_GE(count_calls(call), 1);
    EXPECT_TRUE(wait_until([&] { return running_vboxmanage().empty(); }, 5))
        << running_vboxmanage().front();
    sim.kill_vm_processes();
  }
}

// A stop while another process holds the slot lock ends the wait at once
// (it used to kill vmpilot without a closing line after up to 35 s), runs
// no VirtualBox command and leaves the owner's lock file alone.
TEST_F(ProcessStateTest, StopDuringTheLockWait) {
  write_job(job_xml(600));
  std::string lock_path = slot_dir + "/zoren_lockfile";
  int owner = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  ASSERT_GE(owner, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(owner, F_SETLK, &lock), 0);
  pid_t session = start_session({}, {}, 90);
  ASSERT_TRUE(logged("Can't acquire lockfile"));
  double seconds = 0;
  JOB_RESULT result = stop(session, SIGTERM, seconds);
  close(owner);
  expect_stopped_by(result, SIGTERM, 86400);
  EXPECT_LT(seconds, 10) << "the lock wait sat the stop out";
  EXPECT_THAT(result.log, Not(HasSubstr("Can't acquire lockfile (-154) - exiting")));
  EXPECT_TRUE(sim.calls().empty()) << "a VirtualBox command ran";
  EXPECT_TRUE(slot_file_exists("zoren_lockfile"));
}

// A stop while VirtualBox does not answer its host query is a stop, not
// "VirtualBox not answering"; the hung query goes with it.
TEST_F(ProcessStateTest, StopDuringAHungHostQuery) {
  write_job(job_xml(600));
  write_scenario("fault hang times=0 list hostinfo\n");
  pid_t session = start_session({}, {}, 90);
  ASSERT_TRUE(wait_until([&] { return count_calls("list hostinfo") > 0; }, 60));
  double seconds = 0;
  JOB_RESULT result = stop(session, SIGINT, seconds);
  expect_stopped_by(result, SIGINT, 86400);
  EXPECT_LT(seconds, 10);
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\n");
  EXPECT_THAT(result.log, Not(HasSubstr("Could not communicate with VM Hypervisor")));
  EXPECT_EQ(count_calls("createvm"), 0);
  EXPECT_THAT(running_vboxmanage(), IsEmpty());
}

struct TEAR_DOWN_MOMENT {
  const char* name;
  const char* call;      // the call that hangs when the stop comes ("": none)
  const char* log_line;  // else the stop follows this line
};

const TEAR_DOWN_MOMENT kTearDownMoments[] = {
    {"power-off", "controlvm poweroff", nullptr},
    {"snapshot-list", "snapshot list", nullptr},
    {"unregister", "unregistervm", nullptr},
    {"disk", "closemedium disk", nullptr},
    {"pause-after-removal", "", "Removing virtual disk drive from VirtualBox."},
};

void PrintTo(const TEAR_DOWN_MOMENT& moment, std::ostream* out) { *out << moment.name; }

class StopDuringTearDownTest : public ProcessStateTest,
                               public ::testing::WithParamInterface<TEAR_DOWN_MOMENT> {};

// A stop in the tear-down of a finished job used to end as "VM could not be
// removed" (or, cutting the power-off, with the VM running): it ends at
// once, with the VM off and the job's end still recorded, and the restart
// finishes that end.
TEST_P(StopDuringTearDownTest, LeavesTheEndForTheRestart) {
  const TEAR_DOWN_MOMENT& moment = GetParam();
  write_job(job_xml(4));
  if (*moment.call) write_scenario(std::string("fault hang seconds=60 ") + moment.call + "\n");
  pid_t session = start_session({}, {}, 90);
  if (*moment.call) {
    ASSERT_TRUE(wait_until([&] { return fault_counted(moment.call); }, 60));
  } else {
    ASSERT_TRUE(logged(moment.log_line));
  }
  double seconds = 0;
  JOB_RESULT stopped = stop(session, SIGTERM, seconds);
  expect_stopped_by(stopped, SIGTERM, 600);
  EXPECT_LT(seconds, 12) << stopped.log;
  EXPECT_EQ(read_slot_file("vbox_job_end.txt"), "0 0 0\n");
  EXPECT_THAT(stopped.log, Not(HasSubstr("could not be removed")));
  for (const std::string& vm : registered_vms()) EXPECT_NE(sim.vm_state(vm), "running") << vm;
  EXPECT_THAT(running_vboxmanage(), IsEmpty());

  clear_markers();
  write_scenario("");
  JOB_RESULT restarted = run_job();
  EXPECT_FALSE(restarted.killed_on_timeout) << restarted.log;
  EXPECT_EQ(restarted.exit_status, 0) << restarted.log;
  EXPECT_THAT(restarted.transcript, HasSubstr("zoren_finish_called present"));
  EXPECT_THAT(restarted.log, HasSubstr("The job ended in an earlier run (status 0)"));
  EXPECT_EQ(count_calls("startvm"), 1) << "the finished job was started again";
  EXPECT_TRUE(registered_vms().empty());
  EXPECT_TRUE(sim.registered_media().empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, StopDuringTearDownTest, ::testing::ValuesIn(kTearDownMoments),
                         [](const ::testing::TestParamInfo<TEAR_DOWN_MOMENT>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
