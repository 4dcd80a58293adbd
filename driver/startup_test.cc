/*
 * Exercises the start-up steps through what they leave behind: the returned value, the fields of
 * DRIVER_STATE and VBOX_MACHINE, and the text captured from stderr. Tests on StartupTest plant the
 * image, job or progress file a step reads and then call that step alone. The completion check
 * needs only two numbers and runs as a parameterized table. The last tests cover the helpers the
 * steps lean on, the log prefix and the random draw.
 */
#include "driver/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <ostream>
#include <string>

#include "codes/error_codes.h"
#include "driver/slot_dir_testutil.h"
#include "sys/log_prefix.h"

namespace {

using ::testing::HasSubstr;

class StartupTest : public SlotDirTest {};

// Covers both branches of the seed. Before the image is written the seed is the given time itself,
// which fits in 32 bits; afterwards it is the wrapped product.
TEST_F(StartupTest, SeedIsTheImageTimeTimesNowWrapping) {
  EXPECT_EQ(random_seed(1700000000), 1700000000u);
  write_file("vm_image.vdi", "disk");
  struct utimbuf times = {1600000000, 1600000000};
  // Sets a known modification time; the one left by writing the file would change from run to run.
  ASSERT_EQ(utime("vm_image.vdi", &times), 0);
  // The full product, 2.72e18, fits in 64 bits, and cutting it to 32 gives the same value as a
  // multiplication that wraps at 32 bits.
  unsigned int expected = static_cast<unsigned int>(1600000000ull * 1700000000ull);
  EXPECT_EQ(random_seed(1700000000), expected);
  // Makes sure the numbers can tell the two branches apart: an ignored image would yield
  // 1700000000.
  EXPECT_NE(expected, 1700000000u);
}

// Pins the fixed name in random_seed(): with only a numbered image present, the seed is the time
// unchanged.
TEST_F(StartupTest, NumberedImageDoesNotChangeTheSeed) {
  write_file("vm_image_3.vdi", "disk");
  EXPECT_EQ(random_seed(12345), 12345u);
}

TEST_F(StartupTest, CheckpointOffsetFollowsTheGenerator) {
  for (unsigned int seed : {1u, 2u, 77u, 4242u}) {
    srand(seed);
    // Repeats the formula of choose_checkpoint_offset() by hand, with 2147483647 as the
    // generator's largest value.
    int expected = static_cast<int>(rand() / 2147483647.0 * 100000) % 600;
    // Seeded again so that the call under test draws the same first number as the line above.
    srand(seed);
    DRIVER_STATE state;
    testing::internal::CaptureStderr();
    choose_checkpoint_offset(state);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.checkpoint_offset, expected);
    EXPECT_GE(state.checkpoint_offset, 0);
    EXPECT_LT(state.checkpoint_offset, 600);
    EXPECT_THAT(printed, HasSubstr(" Feature: Checkpoint interval offset (" +
                                   std::to_string(expected) + " seconds)\n"));
  }
}

// One capture spans two silent calls, the default interval and a negative one, so a message from
// either would fail the test.
TEST_F(StartupTest, TrickleMessageOnlyWhenEnabled) {
  DRIVER_STATE state;
  testing::internal::CaptureStderr();
  announce_trickle_ups(state);
  state.trickle_interval = -5;
  announce_trickle_ups(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  state.trickle_interval = 3600;
  testing::internal::CaptureStderr();
  announce_trickle_ups(state);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr(" Feature: Enabling trickle-ups (Interval: 3600.000000)\n"));
}

// Two failures with different codes: a job file that is absent, then one whose root element is
// never closed. In the first, the reader's own complaint and the line with the code must both
// appear.
TEST_F(StartupTest, JobFileFailureIsReportedWithItsCode) {
  VBOX_MACHINE vm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_job_description(vm), kErrFopen);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr(" can't open job file vbox_job.xml\n"));
  EXPECT_THAT(printed, HasSubstr(" can't parse job file: -108\n"));

  write_file("vbox_job.xml", "<vbox_job>");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_job_description(vm), kErrXmlParse);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(" can't parse job file: -112\n"));
}

// Without a memory size every build would fail at modifyvm --memory; the
// job file is refused as a malformed one is, an empty size as a missing one.
TEST_F(StartupTest, JobWithoutMemorySizeIsRefused) {
  struct {
    const char* job;
    int result;
  } cases[] = {
      {"<vbox_job><os_name>Linux26</os_name></vbox_job>", kErrXmlParse},
      {"<vbox_job><os_name>Linux26</os_name><memory_size_mb></memory_size_mb></vbox_job>",
       kErrXmlParse},
      {"<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb></vbox_job>", 0},
  };
  for (const auto& c : cases) {
    write_file("vbox_job.xml", c.job);
    // A fresh VM for each case, so that no job taken earlier can stand in for this one.
    VBOX_MACHINE vm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_job_description(vm), c.result) << c.job;
    std::string printed = testing::internal::GetCapturedStderr();
    if (c.result == 0) {
      EXPECT_EQ(printed, "") << c.job;
    } else {
      EXPECT_THAT(printed, HasSubstr(" parse_job_file(): no memory_size_mb: the VM's memory must "
                                     "be given in MB\n"))
          << c.job;
      // A refused job prints two lines: the reason from check_job_description(), then the code
      // from read_job_description().
      EXPECT_THAT(printed, HasSubstr(" can't parse job file: -112\n")) << c.job;
    }
  }
}

// The first number of the file is the run time, the second the CPU time. Both marks must follow
// the second, 300.25. The values are exact in binary, so plain equality is enough.
TEST_F(StartupTest, RestoredCpuTimeIsTheBaseOfAccounting) {
  write_file("vbox_checkpoint.txt", "720.5 300.25 0 0\n");
  DRIVER_STATE state;
  VBOX_MACHINE vm;
  restore_progress(state, vm);
  EXPECT_EQ(state.run_seconds, 720.5);
  EXPECT_EQ(state.cpu_seconds, 300.25);
  EXPECT_EQ(state.cpu_seconds_at_start, 300.25);
  EXPECT_EQ(state.checkpoint_mark, 300.25);
}

// A limited CPU count is said, with what was asked and why; one within
// the limits is not.
TEST_F(StartupTest, CpuCountBeyondTheHostIsLimitedWithANote) {
  // In the first row the host's 6 processors are the tighter limit. In the second, 100 threads
  // take precedence over ncpus 2, and a host count of 0 leaves only the limit of 64. The last row
  // asks for nothing and gets one CPU without a note, since one already counts as the number asked
  // for.
  struct CASE {
    double ncpus;
    double nthreads;
    int host_processors;
    const char* count;
    const char* note;  // "" for none
  } cases[] = {
      {2147483647, 0, 6, "6",
       " NOTE: 2147483647 virtual CPUs were asked for; the host has 6 processors and VirtualBox "
       "allows 64: the VM gets 6.\n"},
      {2, 100, 0, "64",
       " NOTE: 100 virtual CPUs were asked for; VirtualBox allows 64: the VM gets 64.\n"},
      {4, 0, 6, "4", ""},
      {0, 0, 6, "1", ""},
  };
  for (const CASE& c : cases) {
    VBOX_MACHINE vm;
    vm.host_processor_count = c.host_processors;
    testing::internal::CaptureStderr();
    choose_cpu_count(vm, c.ncpus, c.nthreads);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.names.cpu_count_text, c.count) << c.ncpus << " " << c.nthreads;
    if (*c.note) {
      EXPECT_THAT(err, HasSubstr(c.note));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Each field starts nonzero, so one that was not cleared would show. As the CPU time survives,
// task_has_run() stays true after a restart and cannot be used to tell that the job started over.
TEST_F(StartupTest, StartingOverClearsTheProgressButKeepsTheCpuTime) {
  DRIVER_STATE state;
  state.run_seconds = 1706;
  state.cpu_seconds = 42.5;
  state.checkpoint_mark = 1700;
  state.fraction_done = 0.99;
  state.last_report_at = 1200;
  state.last_trickle_at = 1500;
  EXPECT_TRUE(task_has_run(state));
  start_job_over(state);
  EXPECT_EQ(state.run_seconds, 0);
  EXPECT_EQ(state.checkpoint_mark, 0);
  EXPECT_EQ(state.fraction_done, 0);
  EXPECT_EQ(state.last_report_at, 0);
  EXPECT_EQ(state.last_trickle_at, 0);
  EXPECT_EQ(state.cpu_seconds, 42.5);
  EXPECT_TRUE(task_has_run(state)) << "its CPU time is still behind it";
  EXPECT_FALSE(task_has_run(DRIVER_STATE()));
}

struct CompleteCase {
  double job_duration;
  double run_seconds;
  bool complete;
};

// Googletest finds this by the argument's type, so it must stay in the namespace of CompleteCase;
// without it a failing case would be shown as raw bytes.
void PrintTo(const CompleteCase& c, std::ostream* os) {
  *os << "duration " << c.job_duration << ", run " << c.run_seconds;
}

class JobCompleteTest : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(JobCompleteTest, OnlyPastAPositiveDuration) {
  DRIVER_STATE state;
  VBOX_MACHINE vm;
  vm.job.job_duration = GetParam().job_duration;
  state.run_seconds = GetParam().run_seconds;
  EXPECT_EQ(job_already_complete(state, vm), GetParam().complete);
}

// The boundary is strict: 720 s of 720 is not complete, 720.5 s is. A duration of 0 sets no end
// even after 1e9 s, and -5 shows that the run time exceeding the duration is not enough by itself.
INSTANTIATE_TEST_SUITE_P(Cases, JobCompleteTest,
                         ::testing::Values(CompleteCase{0, 1e9, false},
                                           CompleteCase{720, 720, false},
                                           CompleteCase{720, 720.5, true},
                                           CompleteCase{720, 10, false},
                                           CompleteCase{-5, 0, false}));

// log_prefix() returns the buffer it was given, which lets callers use it directly as a printf
// argument.
TEST(LogPrefixTest, DateTimeAndProcessId) {
  char prefix[256];
  EXPECT_EQ(log_prefix(prefix, sizeof(prefix)), prefix);
  EXPECT_EQ(log_prefix_length(prefix), strlen(prefix)) << prefix;
  EXPECT_THAT(prefix, HasSubstr("(" + std::to_string(getpid()) + "):"));
}

TEST(LogPrefixTest, ShortBufferIsCutAndTerminated) {
  char full[256];
  log_prefix(full, sizeof(full));
  char small[11];
  // Filled with a nonzero byte, so a terminator found later must have been written by the call.
  // Eleven bytes leave room for ten characters and the NUL.
  memset(small, 'z', sizeof(small));
  log_prefix(small, sizeof(small));
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 10));
  // The smallest buffer has room for the terminator alone.
  char one[1] = {'z'};
  log_prefix(one, 1);
  EXPECT_EQ(one[0], '\0');
}

// Both ends are allowed, as a draw equal to the generator's maximum gives exactly 1. The fixed
// seed makes the thousand draws repeatable.
TEST(UnitRandomTest, StaysInTheUnitInterval) {
  srand(99);
  for (int i = 0; i < 1000; ++i) {
    double value = unit_random();
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 1.0);
  }
}

}  // namespace
