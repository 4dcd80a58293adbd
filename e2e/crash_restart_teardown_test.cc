// vmpilot killed (SIGKILL) at every step of the tear-down that ends a job
// that ran to its duration. The restart must finish that end: remove what
// is left of the VM and its media and finish with 0, without starting the
// job again, however far the tear-down had come.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;

struct MOMENT {
  const char* name;
  // The call that hangs until the kill ("" : none, kill after `log_line`).
  const char* call;
  const char* log_line;
};

const MOMENT kMoments[] = {
    {"power-off", "controlvm poweroff", nullptr},
    {"snapshot-list", "snapshot list", nullptr},
    {"bandwidth-group", "bandwidthctl remove", nullptr},
    {"controllers", "storagectl --remove", nullptr},
    {"unregister", "unregistervm", nullptr},
    {"disk", "closemedium disk", nullptr},
    {"after-removal", "", "Removing virtual disk drive from VirtualBox."},
};

void PrintTo(const MOMENT& moment, std::ostream* out) { *out << moment.name; }

class CrashRestartTearDownTest : public E2ETest, public ::testing::WithParamInterface<MOMENT> {};

TEST_P(CrashRestartTearDownTest, RestartFinishesTheEnd) {
  const MOMENT& moment = GetParam();
  write_job(job_xml(4));
  if (*moment.call) write_scenario(std::string("fault hang seconds=60 ") + moment.call + "\n");
  pid_t session = start_session();
  if (*moment.call) {
    // The fault must have fired before the kill: a call killed before the
    // simulator counts it (it dies with vmpilot) leaves the hang to the
    // restart's call.
    ASSERT_TRUE(wait_until([&] { return fault_counted(moment.call); }, 60)) << moment.name;
  } else {
    ASSERT_TRUE(wait_until(
        [&] { return read_slot_file("stderr.txt").find(moment.log_line) != std::string::npos; },
        60));
    // Inside the pause after the removal commands.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  kill(vmpilot_pid(), SIGKILL);
  JOB_RESULT killed = wait_session(session);
  ASSERT_EQ(killed.exit_signal, SIGKILL) << "ended before the kill";
  ASSERT_EQ(read_slot_file("zoren_finish_called"), "<missing>");

  clear_markers();
  JOB_RESULT restarted = run_job();
  EXPECT_FALSE(restarted.killed_on_timeout) << restarted.log;
  EXPECT_EQ(restarted.exit_status, 0) << restarted.log;
  EXPECT_THAT(restarted.transcript, HasSubstr("zoren_finish_called present"));
  EXPECT_THAT(restarted.transcript, HasSubstr("zoren_lockfile released"));
  EXPECT_THAT(restarted.log, HasSubstr("The job ended in an earlier run (status 0)"));
  EXPECT_EQ(count_calls("startvm"), 1) << "the finished job was started again";
  EXPECT_TRUE(registered_vms().empty());
  EXPECT_TRUE(sim.registered_media().empty());
  EXPECT_FALSE(slot_file_exists("vm_image.vdi")) << "the finished job's disk is kept";
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashRestartTearDownTest, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<MOMENT>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
