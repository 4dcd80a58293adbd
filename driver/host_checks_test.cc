#include "driver/host_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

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
    check_hypervisor_environment(vm, init_data, standalone);
    return testing::internal::GetCapturedStderr();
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
    const char* message;
    const char* marker;
  } cases[] = {
      {"fault fail times=0 --version\n", false,
       "Could not detect VM Hypervisor. Rescheduling execution for a later date.",
       "86400\nDetection of VM Hypervisor failed.\n"},
      {"", true, "NOTE: ZOREN cannot be installed as a service and run VirtualBox in headfull mode",
       "86400\nIncompatible configuration detected.\n"},
      {"version 4.2.60r1\n", false,
       "Incompatible version of VirtualBox detected. Please upgrade to a later version.",
       "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n"},
  };
  for (const CASE& c : cases) {
    ASSERT_TRUE(sim.write_scenario(c.scenario));
    init_data.using_sandbox = c.sandbox_with_window;
    init_data.vbox_window = c.sandbox_with_window;
    unlink("zoren_temporary_exit");
    EXPECT_EXIT(check_hypervisor_environment(vm, init_data, false), testing::ExitedWithCode(0),
                c.message);
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), c.marker) << c.scenario;
  }
}

TEST_F(HostChecksTest, UnansweredHostQueryExitsWithItsReason) {
  ASSERT_TRUE(sim.write_scenario("fault fail times=0 list hostinfo\n"));
  EXPECT_EXIT(check_hypervisor_environment(vm, init_data, false), testing::ExitedWithCode(0),
              "Could not communicate with VM Hypervisor.");
  std::string marker = read_slot_file("zoren_temporary_exit");
  EXPECT_EQ(marker.rfind("86400\n", 0), 0u) << marker;
  EXPECT_GT(marker.size(), std::string("86400\n").size()) << "no reason: " << marker;
}

}  // namespace
