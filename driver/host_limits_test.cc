/*
 * Tests the conversion of the preferences with tables of values, and then their use on a simulated
 * running VM by counting the commands it received.
 */
#include "driver/host_limits.h"

#include <gtest/gtest.h>

#include "driver/job_sim_testutil.h"

namespace {

// The fraction is cut off, so 55.9 gives 55, and 0.4 is raised to 1 instead of becoming 0.
TEST(HostLimitsTest, CpuCapRoundsDownAndStaysBetweenOneAndHundred) {
  struct CASE {
    double limit;
    int percent;
  } cases[] = {{0, 100}, {0.4, 1}, {0.999, 1}, {1, 1}, {55.9, 55}, {100, 100}};
  for (const CASE& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = c.limit;
    EXPECT_EQ(cpu_cap_percent(prefs), c.percent) << c.limit;
  }
}

TEST(HostLimitsTest, BandwidthTakesTheSmallerNonZeroLimitInWholeKilobytes) {
  struct CASE {
    double up, down;
    int kilobytes;
  } cases[] = {
      {0, 0, 0},              // no limit at all
      {0, 2048, 2},           // only down
      {4096, 0, 4},           // only up
      {8192, 3072, 3},        // down is smaller
      {3072, 8192, 3},        // up is smaller
      {5000, 0, 4},           // truncated
      {500, 0, 1},            // under 1 KB/s stays a limit instead of becoming "none"
      {1e18, 0, 2147483647},  // no overflow
  };
  // 5000 bytes are 4.88 KB and give 4. 1e18 bytes would be far beyond an int and stop at its
  // largest value.
  for (const CASE& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.max_bytes_sec_up = c.up;
    prefs.max_bytes_sec_down = c.down;
    EXPECT_EQ(bandwidth_limit_kilobytes(prefs), c.kilobytes) << c.up << " " << c.down;
  }
}

class ApplyHostLimitsTest : public JobSimTest {};

TEST_F(ApplyHostLimitsTest, SetsCapAndLimitOnTheRunningVm) {
  ASSERT_TRUE(start_vm());
  init_data.global_preferences.cpu_usage_limit = 55.9;
  // The download limit stays unset, so the upload limit alone decides: 4096 / 1024 gives the 4K
  // expected below.
  init_data.global_preferences.max_bytes_sec_up = 4096;
  testing::internal::CaptureStderr();
  apply_host_limits(init_data, vm);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_calls("controlvm cpuexecutioncap 55"), 1);
  EXPECT_EQ(count_calls("bandwidthctl set --limit 4K"), 1);
}

TEST_F(ApplyHostLimitsTest, WithoutBandwidthLimitsOnlyTheCapIsSet) {
  ASSERT_TRUE(start_vm());
  testing::internal::CaptureStderr();
  apply_host_limits(init_data, vm);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_calls("controlvm cpuexecutioncap 100"), 1);
  // A limit of 0 is not sent at all, so the VM keeps whatever bandwidth setting it has.
  EXPECT_EQ(count_calls("bandwidthctl set"), 0);
}

}  // namespace
