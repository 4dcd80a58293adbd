// Whole jobs against the simulated VirtualBox printing what real hosts
// print: a network suspension while the VM's settings are locked, warnings
// in front of the version, the packaged wrapper's driver warning, VT-x
// switched off in the firmware, the crash state of VirtualBox 7, and a
// volunteer whose locale is German while VirtualBox translates its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "codes/error_codes.h"
#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealVboxTest : public E2ETest {
 protected:
  void expect_finish(const JOB_RESULT& result, int status) {
    EXPECT_EQ(result.exit_status, status & 0xff) << result.transcript << result.log;
    EXPECT_THAT(result.log, HasSubstr("called zoren_finish(" + std::to_string(status) + ")"));
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "<missing>");
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
  }
  // The link state the simulator holds for the job's VM ("" without one).
  std::string link_state() const {
    std::string vm = job_vm();
    std::string out;
    if (vm.empty() || sim.run_vboxmanage({"showvminfo", vm, "--machinereadable"}, out) != 0) {
      return "";
    }
    size_t at = out.find("cableconnected1=\"");
    if (at == std::string::npos) return "";
    return out.substr(at + 17, out.find('"', at + 17) - at - 17);
  }
};

TEST_F(RealVboxTest, NetworkSuspensionOfARunningVmFinishesNormally) {
  write_job(job_xml(10, "  <enable_network/>\n"));
  pid_t session = start_session({"3 network suspend", "7 network resume"});
  // The guest really loses its link while the client says so.
  EXPECT_TRUE(wait_until([&] { return link_state() == "off"; }, 30));
  JOB_RESULT result = wait_session(session);
  expect_finish(result, 0);
  EXPECT_TRUE(registered_vms().empty());
  EXPECT_THAT(result.log, HasSubstr(" Disabling network access for VM.\n"));
  EXPECT_THAT(result.log, HasSubstr(" Enabling network access for VM.\n"));
  EXPECT_THAT(result.log, Not(HasSubstr("Error in disable network")));
  EXPECT_THAT(result.log, Not(HasSubstr("Error in enable network")));
  EXPECT_THAT(result.log, Not(HasSubstr("Another VirtualBox management")));
  EXPECT_EQ(count_calls("controlvm setlinkstate1 off"), 1) << result.log;
  EXPECT_EQ(count_calls("modifyvm --cableconnected1 off"), 1) << "only the build's";
}

TEST_F(RealVboxTest, WarningsBeforeTheVersionLeaveTheBannerClean) {
  write_job(job_xml(3));
  write_scenario(
      "version 7.0.18r162988\n"
      "version_warning stderr WARNING: Environment variable LOGNAME or USER does not "
      "correspond to effective user id.\\n\n");
  JOB_RESULT result = run_job();
  expect_finish(result, 0);
  EXPECT_THAT(result.log, HasSubstr(" Detected: VirtualBox 7.0.18r162988\n"));
  // The newer command forms follow from the version.
  EXPECT_EQ(count_calls("bandwidthctl add"), 1) << result.log;
}

TEST_F(RealVboxTest, PackagedWrapperWithoutTheKernelDriverRetriesLater) {
  write_job(job_xml(600));
  write_scenario("version 4.1.2_Ubuntur38459\nvboxdrv_warning device\n");
  JOB_RESULT result = run_job();
  EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
            "86400\nPlease update/recompile VirtualBox kernel drivers.\n");
  EXPECT_THAT(result.log, HasSubstr(" Detected: VirtualBox 4.1.2_Ubuntur38459\n"));
  EXPECT_THAT(result.log, HasSubstr(" WARNING: The vboxdrv kernel module is not loaded.\n"));
  EXPECT_EQ(count_calls("startvm"), 0);
}

TEST_F(RealVboxTest, VtxDisabledForAllModesGetsTheBiosAdvice) {
  write_job(job_xml(600));
  write_scenario(
      "fault fail startvm : VT-x is disabled in the BIOS for all CPU modes "
      "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n");
  JOB_RESULT result = run_job({}, {}, 150);
  EXPECT_THAT(result.log, HasSubstr("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"));
  expect_finish(result, kExitHypervisorFailure);
  EXPECT_TRUE(registered_vms().empty());
}

TEST_F(RealVboxTest, FailedStartFinishesWithTheResultCode) {
  write_job(job_xml(600));
  write_scenario("fault fail code=0x80bb0005 startvm : something odd\n");
  JOB_RESULT result = run_job({}, {}, 150);
  // Not 1, the exit code of the VM process that VBoxManage names first.
  expect_finish(result, static_cast<int>(0x80bb0005u));
}

TEST_F(RealVboxTest, CrashOfARestoredVmOnSevenIsAPrematureShutdown) {
  write_scenario("version 7.0.18r162988\n");
  ASSERT_TRUE(prepare_checkpointed_vm(1710));
  // A job without a duration: only the crash state tells a crash from an end.
  write_job(job_xml(0, "", 1000));
  write_slot_file("vbox_checkpoint.txt", "1706.000000 42.500000 0 0\n");
  write_scenario("version 7.0.18r162988\ncrash_after 3\n");
  JOB_RESULT result = run_job();
  EXPECT_EQ(count_calls("snapshot restorecurrent"), 1) << result.log;
  EXPECT_THAT(result.log, HasSubstr("(old = 'running', new = 'aborted-saved')"));
  EXPECT_THAT(result.log, HasSubstr(" VM Premature Shutdown Detected.\n"));
  expect_finish(result, 194);
}

// VirtualBox 7 translates the labels detection reads; the job must run
// whichever variable makes the volunteer's locale German.
class GermanLocaleTest : public RealVboxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GermanLocaleTest, JobRunsAsUnderAnEnglishLocale) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    session_env.push_back({name, name == std::string(GetParam()) ? "de_DE.UTF-8" : ""});
  }
  write_job(job_xml(3));
  write_scenario("version 7.0.18r162988\n");
  JOB_RESULT result = run_job();
  expect_finish(result, 0);
  EXPECT_THAT(result.log, HasSubstr(" Detected: VirtualBox 7.0.18r162988\n"));
  EXPECT_THAT(result.log, Not(HasSubstr("Communication with VM Hypervisor failed")));
  EXPECT_EQ(count_calls("startvm"), 1) << result.log;
}

INSTANTIATE_TEST_SUITE_P(Variables, GermanLocaleTest, ::testing::Values("LANG", "LC_ALL"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
