/*
 * Runs the loop's bookkeeping steps one at a time, by setting the fields a step reads and checking
 * the state it leaves. The fraction tests use real files, links and a FIFO. The pacing tests swap
 * the global clock for a simulated one, so a sleep moves that clock instead of taking real time.
 * The byte counter tests count the statistics commands issued. The client API's state is global
 * too, so it is reset or set up where a test depends on it.
 */
#include "driver/progress_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/api_state.h"
#include "api/zoren_api.h"
#include "driver/job_sim_testutil.h"
#include "driver/slot_dir_testutil.h"
#include "ipc/client_shm.h"
#include "sys/clock.h"

namespace {

class FractionFileTest : public SlotDirTest {};

// A later number replaces an earlier one before clamping: "0.25" then "1.7" ends as 1.7 and is cut
// to 1. A line that does not start with a number is skipped, so 0.3 outlives the text after it.
TEST_F(FractionFileTest, LastNumberOfTheFileEndIsTheFractionClamped) {
  struct CASE {
    const char* content;
    double fraction;
  } cases[] = {
      {"0.25\n0.5\n", 0.5},
      {"0.25\n1.7\n", 1},
      {"0.25\n-0.2\n", 0},
      {"0.3\nnot a number\n", 0.3},
      {"no numbers here\n", 0},
      {"", 0},
      {"nan\n", 0},
      // Only the last 32 bytes count: the 0.9 lies before them.
      {"0.9\n                                        \n", 0},
      {"0.1\n# a comment that is longer than thirty-two bytes\n0.75", 0.75},
  };
  JOB_DESCRIPTION job;
  job.fraction_done_filename = "progress";
  for (const CASE& c : cases) {
    write_file("progress", c.content);
    // No case expects 0.42, so the check also shows that a readable file without a number sets the
    // fraction to 0 instead of leaving it.
    double fraction = 0.42;
    poll_fraction_file(fraction, job);
    EXPECT_DOUBLE_EQ(fraction, c.fraction) << c.content;
  }
}

TEST_F(FractionFileTest, MissingFileKeepsTheFraction) {
  JOB_DESCRIPTION job;
  job.fraction_done_filename = "absent";
  double fraction = 0.42;
  poll_fraction_file(fraction, job);
  EXPECT_DOUBLE_EQ(fraction, 0.42);
}

// The file may be in the guest's shared directory; what the guest puts
// there instead of a file must not hang the loop nor make it read a host
// file: no FIFO, device or directory, no link in any component of the
// path, no second name of another file.
TEST_F(FractionFileTest, OnlyARegularFileOfOneNameReachedWithoutLinksIsRead) {
  JOB_DESCRIPTION job;
  // The host files hold 0.77 and 0.66, so a read through one of the names below would change the
  // 0.42 and show which file was reached.
  write_file("host_progress", "0.77\n");
  ASSERT_EQ(mkdir("host_dir", 0755), 0);
  write_file("host_dir/progress", "0.66\n");
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_EQ(mkfifo("shared/fifo", 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", "shared/zeros"), 0);
  ASSERT_EQ(symlink("/proc/self/pagemap", "shared/pagemap"), 0);
  ASSERT_EQ(mkdir("shared/directory", 0755), 0);
  ASSERT_EQ(symlink("../host_progress", "shared/link"), 0);
  // A hard link is a regular file and no symbolic link; its link count, now 2, is what tells it
  // apart.
  ASSERT_EQ(link("host_progress", "shared/hard"), 0);
  ASSERT_EQ(symlink("host_dir", "linked_shared"), 0);
  for (const char* name : {"shared/fifo", "shared/zeros", "shared/pagemap", "shared/directory",
                           "shared/link", "shared/hard", "linked_shared/progress"}) {
    job.fraction_done_filename = name;
    double fraction = 0.42;
    poll_fraction_file(fraction, job);
    EXPECT_DOUBLE_EQ(fraction, 0.42) << name;
  }
  // An ordinary file in the same directory is still read, so the refusals above are not due to the
  // directory.
  write_file("shared/progress", "0.3\n");
  job.fraction_done_filename = "shared/progress";
  double fraction = 0;
  poll_fraction_file(fraction, job);
  EXPECT_DOUBLE_EQ(fraction, 0.3);
}

// With a duration the file is not looked at: 360 / 720 gives 0.5 although the file says 0.9, and
// 1000 / 720 is cut to 1. Once the duration is 0 the file decides.
TEST_F(FractionFileTest, JobDurationWinsOverTheFractionFile) {
  reset_client_api();
  VBOX_MACHINE vm;
  DRIVER_STATE state;
  vm.job.fraction_done_filename = "progress";
  write_file("progress", "0.9\n");
  vm.job.job_duration = 720;
  state.run_seconds = 360;
  report_progress(state, vm);
  EXPECT_DOUBLE_EQ(state.fraction_done, 0.5);
  state.run_seconds = 1000;
  report_progress(state, vm);
  EXPECT_DOUBLE_EQ(state.fraction_done, 1);
  vm.job.job_duration = 0;
  report_progress(state, vm);
  EXPECT_DOUBLE_EQ(state.fraction_done, 0.9);
}

// The first checkpoint is due at 600 + 0 + 100 = 700 run seconds. Setting the mark to 700 and the
// offset to 0, as checkpoint_step does, puts the next at 600 + 700 + 0 = 1300. Both bounds are
// inclusive.
TEST(CheckpointDueTest, FirstAfterIntervalPlusOffsetThenEachIntervalAfterTheMark) {
  VBOX_MACHINE vm;
  DRIVER_STATE state;
  vm.job.minimum_checkpoint_interval = 600;
  state.checkpoint_offset = 100;
  state.run_seconds = 699;
  EXPECT_FALSE(checkpoint_due(state, vm));
  state.run_seconds = 700;
  EXPECT_TRUE(checkpoint_due(state, vm));
  state.checkpoint_mark = 700;
  state.checkpoint_offset = 0;
  state.run_seconds = 1299;
  EXPECT_FALSE(checkpoint_due(state, vm));
  state.run_seconds = 1300;
  EXPECT_TRUE(checkpoint_due(state, vm));
}

std::string status_block(DRIVER_STATE& state, const VBOX_MACHINE& vm,
                         const TASK_INIT_DATA& init_data) {
  testing::internal::CaptureStderr();
  print_status_block(state, vm, init_data);
  return testing::internal::GetCapturedStderr();
}

TEST(StatusBlockTest, PrintedEvery6000RunSecondsWithItsLines) {
  VBOX_MACHINE vm;
  DRIVER_STATE state;
  TASK_INIT_DATA init_data;
  vm.job.job_duration = 86400;
  state.cpu_seconds = 12.5;
  state.run_seconds = 5999;
  EXPECT_EQ(status_block(state, vm, init_data), "");
  state.run_seconds = 6000;
  std::string block = status_block(state, vm, init_data);
  EXPECT_NE(find_logged_line(block, "Status Report: Job Duration: '86400.000000'"), "") << block;
  EXPECT_NE(find_logged_line(block, "Status Report: Elapsed Time: '6000.000000'"), "") << block;
  EXPECT_NE(find_logged_line(block, "Status Report: CPU Time: '12.500000'"), "") << block;
  EXPECT_EQ(block.find("Network Bytes"), std::string::npos) << block;
  EXPECT_LT(block.find("Job Duration"), block.find("Elapsed Time"));
  EXPECT_LT(block.find("Elapsed Time"), block.find("CPU Time"));
  EXPECT_DOUBLE_EQ(state.last_report_at, 6000);
  // This is 5999 seconds after the block printed at 6000, one short of the interval.
  state.run_seconds = 11999;
  EXPECT_EQ(status_block(state, vm, init_data), "");
  state.run_seconds = 12000;
  EXPECT_NE(status_block(state, vm, init_data), "");
}

TEST(StatusBlockTest, RestartPastTheIntervalPrintsAtOnceWithByteTotals) {
  VBOX_MACHINE vm;
  DRIVER_STATE state;
  TASK_INIT_DATA init_data;
  init_data.global_preferences.daily_xfer_limit_mb = 100;
  state.run_seconds = 10000;
  state.bytes_sent = 2048;
  state.bytes_received = 4096;
  std::string block = status_block(state, vm, init_data);
  EXPECT_EQ(block.find("Job Duration"), std::string::npos) << block;
  EXPECT_NE(find_logged_line(block, "Status Report: Network Bytes Sent (Total): '2048.000000'"), "")
      << block;
  EXPECT_NE(find_logged_line(block, "Status Report: Network Bytes Received (Total): '4096.000000'"),
            "")
      << block;
}

// Pacing reads and sleeps on the global clock, so SetUp installs one simulated clock for it and
// for the VM. TearDown must put the previous one back while clock_ still exists, since later tests
// use the global clock too.
class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_clock(&clock_);
    vm_.context.clock = &clock_;
    reset_client_api();
  }
  void TearDown() override {
    set_clock(previous_);
    reset_client_api();
  }
  SIMULATED_CLOCK clock_{1000};
  CLOCK* previous_ = nullptr;
  VBOX_MACHINE vm_;
  DRIVER_STATE state_;
};

// At 0.25 the deadline pass_start + 1 is 0.75 away, so pacing sleeps 0.75 and counts 1. At 2.5 it
// counts the measured time and does not sleep; 60 is still inside that range. 75 and -3 fall
// outside 0 to 60 and get one second of sleep, counted as 1.
TEST_F(PacingTest, PassTimeCountsAsRunTime) {
  struct CASE {
    double pass_seconds;  // how long the pass took before pacing
    double counted;       // run seconds added
    double slept;         // how far pacing moved the clock
  } cases[] = {
      {0, 1, 1},   {0.25, 1, 0.75}, {2.5, 2.5, 0},
      {60, 60, 0}, {75, 1, 1},  // a pass beyond a minute counts one second
      {-3, 1, 1},               // the clock went back
  };
  const CLIENT_REQUESTS requests;
  for (const CASE& c : cases) {
    // Dating the start back makes the pass look as long as the case says without moving the clock;
    // -3 puts the start in the future.
    state_.pass_start = clock_.monotonic() - c.pass_seconds;
    double before = clock_.now();
    state_.run_seconds = 100;
    EXPECT_DOUBLE_EQ(pacing_step(state_, vm_, requests), c.counted) << c.pass_seconds;
    EXPECT_DOUBLE_EQ(state_.run_seconds, 100 + c.counted) << c.pass_seconds;
    EXPECT_NEAR(clock_.now() - before, c.slept, 1e-6) << c.pass_seconds;
    // The next pass is scheduled from where this one ended.
    EXPECT_NEAR(state_.pass_start, clock_.monotonic(), 1e-6) << c.pass_seconds;
  }
}

TEST_F(PacingTest, SuspendedOrPausedTimeIsNotCounted) {
  CLIENT_REQUESTS requests;
  requests.suspend = true;
  EXPECT_EQ(pacing_step(state_, vm_, requests), 0);
  requests.suspend = false;
  vm_.is_paused = true;
  EXPECT_EQ(pacing_step(state_, vm_, requests), 0);
  EXPECT_EQ(state_.run_seconds, 0);
}

class ByteCounterTest : public JobSimTest {
 protected:
  void SetUp() override {
    JobSimTest::SetUp();
    vm.job.enable_network = true;
    init_data.global_preferences.daily_xfer_limit_mb = 100;
  }
  int polls() const { return count_calls("debugvm statistics"); }
};

// The countdown is lowered before it is tested, so from 600 it reaches 0 on pass 600, is set back,
// and reaches 0 again on pass 1200.
TEST_F(ByteCounterTest, PollsEvery600CountedPasses) {
  ASSERT_TRUE(start_vm());
  for (int pass = 1; pass <= 1200; ++pass) {
    byte_counter_step(state, vm, init_data);
    if (pass == 599) {
      EXPECT_EQ(polls(), 0);
    }
    if (pass == 600) {
      EXPECT_EQ(polls(), 2);  // sent and received
      EXPECT_GT(state.bytes_received, 0);
      EXPECT_FALSE(state.bytes_report_pending);  // standalone: the report "succeeds"
    }
    if (pass == 1199) {
      EXPECT_EQ(polls(), 2);
    }
  }
  EXPECT_EQ(polls(), 4);
}

// 700 passes would be enough for a poll if they counted. While paused the countdown stays at 600;
// without a limit the whole polling branch is skipped.
TEST_F(ByteCounterTest, PausedPassesAndJobsWithoutLimitDoNotCount) {
  ASSERT_TRUE(start_vm());
  vm.is_paused = true;
  for (int pass = 0; pass < 700; ++pass) byte_counter_step(state, vm, init_data);
  EXPECT_EQ(state.bytes_poll_countdown, 600);
  vm.is_paused = false;
  init_data.global_preferences.daily_xfer_limit_mb = 0;
  for (int pass = 0; pass < 700; ++pass) byte_counter_step(state, vm, init_data);
  EXPECT_EQ(polls(), 0);
}

TEST_F(ByteCounterTest, ReportRetriedUntilTheClientTakesIt) {
  ASSERT_TRUE(start_vm());
  // A client whose status slot is full: every report is refused.
  CLIENT_SHM block{};
  api_state.standalone = false;
  api_state.block = &block;
  ASSERT_TRUE(post(block.status_out, "an earlier status"));
  // The next pass brings this to 0 and polls at once.
  state.bytes_poll_countdown = 1;
  byte_counter_step(state, vm, init_data);
  EXPECT_TRUE(state.bytes_report_pending);
  // No poll is due now, as the countdown was set back to 600; the pending flag alone makes the
  // step try again.
  byte_counter_step(state, vm, init_data);
  EXPECT_TRUE(state.bytes_report_pending);
  char text[kMsgBufferSize];
  ASSERT_TRUE(take(block.status_out, text));
  byte_counter_step(state, vm, init_data);
  EXPECT_FALSE(state.bytes_report_pending);
  ASSERT_TRUE(take(block.status_out, text));
  std::string report = text;
  EXPECT_NE(report.find("<bytes_received>"), std::string::npos) << report;
  // block is local to this test while api_state outlives it, so the pointer must go before the
  // test returns.
  api_state.block = nullptr;
}

}  // namespace
