#include "driver/host_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "api/zoren_api.h"
#include "driver/job_sim_testutil.h"
#include "driver/slot_dir_testutil.h"

namespace {

TEST(IncompatibleVersionTest, KnownBadVersionsAnywhereInTheText) {
  struct CASE {
    const char* version;
    bool bad;
  } cases[] = {{"4.2.6", true},       {"4.2.60r1", true}, {"4.2.18r5", true},
               {"4.3.0r93012", true}, {"x4.3.0", true},   {"4.3.12r93733", false},
               {"4.2.5", false},      {"5.0.10", false},  {"", false}};
  for (const CASE& c : cases) EXPECT_EQ(is_incompatible_version(c.version), c.bad) << c.version;
}

class HostChecksTest : public JobSimTest {
 protected:
  std::string check(bool standalone) {
    testing::internal::CaptureStderr();
    JOB_END end = check_hypervisor_environment(vm, init_data, standalone);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(end.ends) << log;
    return log;
  }
};

TEST_F(HostChecksTest, GoodHostIsReportedAndTheTaskGoesOn) {
  std::string log = check(false);
  EXPECT_NE(find_logged_line(log, "Detected: VirtualBox 7.1.4r165100"), "") << log;
  EXPECT_EQ(log.find("Headless Mode Disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("Anonymous Platform"), std::string::npos) << log;
  EXPECT_TRUE(vm.names.run_headless);
}

TEST_F(HostChecksTest, StandaloneWindowAndSandboxAndAnonymousPlatformAreDetected) {
  strcpy(init_data.project_dir, sim.slot_dir.c_str());
  write_slot_file("app_info.xml", "<app_info/>\n");
  init_data.using_sandbox = true;
  std::string log = check(true);
  EXPECT_NE(find_logged_line(log, "Detected: Anonymous Platform Enabled"), "") << log;
  EXPECT_NE(find_logged_line(log, "Detected: Sandbox Configuration Enabled"), "") << log;
  EXPECT_NE(find_logged_line(log, "Detected: Headless Mode Disabled"), "") << log;
  EXPECT_FALSE(vm.names.run_headless);
}

TEST_F(HostChecksTest, EachUnusableHostEndsInATemporaryExit) {
  struct CASE {
    const char* scenario;
    bool sandbox_with_window;
    int reason;
    const char* message;
    const char* restart_reason;  // nullptr: any, not empty
    bool notice;
  } cases[] = {
      {"fault fail times=0 --version\n", false, kJobEndNoHypervisor,
       "Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
       "Detection of VM Hypervisor failed.", false},
      {"", true, kJobEndBadConfiguration,
       "NOTE: ZOREN cannot be installed as a service and run VirtualBox in headfull mode at the "
       "same time.\n",
       "Incompatible configuration detected.", false},
      {"version 4.2.60r1\n", false, kJobEndBadVersion,
       "Incompatible version of VirtualBox detected. Please upgrade to a later version.\n",
       "Incompatible version of VirtualBox detected; please upgrade.", true},
      {"fault fail times=0 list hostinfo\n", false, kJobEndHypervisorSilent,
       "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n",
       nullptr, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(sim.write_scenario(c.scenario));
    init_data.using_sandbox = c.sandbox_with_window;
    init_data.vbox_window = c.sandbox_with_window;
    testing::internal::CaptureStderr();
    JOB_END end = check_hypervisor_environment(vm, init_data, false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end.ends) << log;
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_EQ(end.kind, kJobEndKindTemporary);
    EXPECT_EQ(end.delay_seconds, kRetryLater);
    EXPECT_EQ(end.message.back(), c.message);
    EXPECT_TRUE(end.has_restart_reason);
    if (c.restart_reason) {
      EXPECT_EQ(end.restart_reason, c.restart_reason);
    } else {
      EXPECT_NE(end.restart_reason, "") << "the host query's reason";
    }
    EXPECT_EQ(end.notice, c.notice);
    EXPECT_EQ(end.tear_down, kTearDownNone);
  }
}

// A stop that cuts a check's command is the end, not the check's failure.
TEST_F(HostChecksTest, StopDuringACheckEndsAsTheStop) {
  ASSERT_TRUE(sim.write_scenario("fault fail times=0 --version\n"));
  client_status.abort_requested = 1;
  testing::internal::CaptureStderr();
  JOB_END end = check_hypervisor_environment(vm, init_data, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(end.reason, kJobEndAborted);
  EXPECT_EQ(end.status, kExitAborted);
  EXPECT_EQ(end.tear_down, kTearDownNone);
}

TEST(AdditionsImageEndTest, NamesTheImageAndQuotesVirtualBox) {
  JOB_END end = no_additions_image_end("Cannot determine default Guest Additions ISO location");
  EXPECT_EQ(end.reason, kJobEndNoAdditionsImage);
  EXPECT_EQ(end.restart_reason,
            "VirtualBox has no guest additions image (VBoxGuestAdditions.iso): Cannot determine "
            "default Guest Additions ISO location.");
  EXPECT_EQ(end.message.size(), 3u);
  EXPECT_EQ(end.message.back(),
            "  VirtualBox says: Cannot determine default Guest Additions ISO location\n");
  JOB_END unsaid = no_additions_image_end("");
  EXPECT_EQ(unsaid.restart_reason,
            "VirtualBox has no guest additions image (VBoxGuestAdditions.iso).");
  EXPECT_EQ(unsaid.detail, "");
  EXPECT_EQ(unsaid.message.size(), 2u);
}

}  // namespace
