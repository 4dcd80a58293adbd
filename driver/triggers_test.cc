/*
 * Runs the trigger code on real files in a scratch directory and reads the result from
 * trickle_up.xml, the log and what remains in "shared". TriggerTest covers files dropped by the
 * guest, including hostile ones and a "shared" that is a link. PeriodicTrickleTest steps the run
 * time second by second, and CompletionTriggerTest moves a simulated clock past the grace period.
 */
#include "driver/triggers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/zoren_api.h"
#include "driver/job_sim_testutil.h"
#include "driver/slot_dir_testutil.h"
#include "sys/clock.h"

namespace {

class TriggerTest : public SlotDirTest {
 protected:
  // The client API keeps state between calls, so it is reset before and after each test; "shared"
  // is created empty because a scan does nothing without it.
  void SetUp() override {
    SlotDirTest::SetUp();
    reset_client_api();
    ASSERT_EQ(mkdir("shared", 0755), 0);
  }
  void TearDown() override {
    reset_client_api();
    SlotDirTest::TearDown();
  }
  std::string scan() {
    testing::internal::CaptureStderr();
    scan_trickle_triggers(vm_);
    return testing::internal::GetCapturedStderr();
  }
  // Uses lstat() so that a dangling link counts as present; stat() would follow it and report
  // nothing there.
  bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
  }
  VBOX_MACHINE vm_;
};

// A trigger that is not there is skipped without a word, hence no mention of "absent". The second
// scan is silent because the first removed the file.
TEST_F(TriggerTest, TriggerFileIsSentOnceAsItsVariety) {
  vm_.job.trickle_triggers = {"results", "absent"};
  write_file("shared/results", "abc");
  std::string log = scan();
  EXPECT_NE(find_logged_line(log, "queued trickle-up of variety results"), "") << log;
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>results</variety>\nabc");
  EXPECT_FALSE(exists("shared/results"));
  EXPECT_EQ(log.find("absent"), std::string::npos) << log;
  EXPECT_EQ(scan(), "");
}

// An empty file is a valid trigger: the variety line goes out with nothing after it.
TEST_F(TriggerTest, EmptyTriggerGivesAnEmptyMessage) {
  vm_.job.trickle_triggers = {"ping"};
  write_file("shared/ping", "");
  scan();
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>ping</variety>\n");
}

// What a hostile guest can put under a trigger's name. None of it may make
// the host read anything but a small regular file in "shared".
TEST_F(TriggerTest, HostileTriggersAreRefusedWithoutReadingThem) {
  write_file("secret", "host password");
  // Each plant function puts one kind of object at the given path. A symbolic link's target is
  // resolved from inside "shared", hence "../secret", while the hard link's source is relative to
  // the current directory.
  struct CASE {
    const char* what;
    void (*plant)(const std::string& path);
    bool removed;
  } cases[] = {
      {"link to a host file",
       [](const std::string& path) { ASSERT_EQ(symlink("../secret", path.c_str()), 0); }, true},
      {"hard link to a host file",
       [](const std::string& path) { ASSERT_EQ(link("secret", path.c_str()), 0); }, true},
      {"dangling link",
       [](const std::string& path) { ASSERT_EQ(symlink("../never_created", path.c_str()), 0); },
       true},
      {"FIFO without a writer",
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, true},
      {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       false},
      {"100 MB file",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
         ASSERT_GE(fd, 0);
         // Gives the file its size without writing data: 100 MB is 1600 times the limit of 64 KiB.
         ASSERT_EQ(ftruncate(fd, 100 * 1024 * 1024), 0);
         close(fd);
       },
       true},
  };
  vm_.job.trickle_triggers = {"trigger"};
  for (const CASE& c : cases) {
    c.plant("shared/trigger");
    std::string log = scan();
    EXPECT_NE(find_logged_line(log, "can't read trickle trigger file trigger"), "")
        << c.what << "\n"
        << log;
    EXPECT_EQ(read_file("trickle_up.xml"), "<missing>") << c.what;
    // Only the directory stays, since the scan does not unlink directories; the other objects are
    // removed although they could not be read.
    EXPECT_EQ(exists("shared/trigger"), !c.removed) << c.what;
    // Clears the directory case. In the others the name is already gone and the call fails without
    // effect.
    rmdir("shared/trigger");
    // Whatever was planted, the next case starts from nothing.
    ASSERT_FALSE(exists("shared/trigger")) << c.what;
  }
  // Removing a link must take away the name in "shared" only, and the dangling link must not have
  // caused its target to be created.
  EXPECT_EQ(read_file("secret"), "host password");
  EXPECT_EQ(read_file("never_created"), "<missing>");
}

// A "shared" that is a link to (or is not) a directory is not used: its
// files are neither sent nor removed, and no completion is seen there.
TEST_F(TriggerTest, SharedThatIsALinkIsNotUsed) {
  // The directory made in SetUp() has to go first, or the link could not take its name.
  ASSERT_EQ(rmdir("shared"), 0);
  ASSERT_EQ(mkdir("host_dir", 0755), 0);
  write_file("host_dir/results", "host data");
  ASSERT_EQ(symlink("host_dir", "shared"), 0);
  vm_.job.trickle_triggers = {"results"};
  EXPECT_EQ(scan(), "");
  EXPECT_EQ(read_file("trickle_up.xml"), "<missing>");
  EXPECT_EQ(read_file("host_dir/results"), "host data");
  DRIVER_STATE state;
  // The name exists behind the link, so only the refusal to open "shared" keeps the completion
  // from being noted.
  vm_.job.completion_trigger_file = "results";
  watch_completion_trigger(state, vm_);
  EXPECT_EQ(state.completion_seen_at, 0);
}

// The limit is inclusive: 65536 bytes of content and the 23 bytes of the variety line make 65559.
TEST_F(TriggerTest, TriggerAtTheSizeLimitIsStillSent) {
  vm_.job.trickle_triggers = {"big"};
  write_file("shared/big", std::string(kMaxTriggerBytes, 'x'));
  std::string log = scan();
  EXPECT_NE(find_logged_line(log, "queued trickle-up of variety big"), "") << log;
  EXPECT_EQ(read_file("trickle_up.xml").size(),
            std::string("<variety>big</variety>\n").size() + kMaxTriggerBytes);
}

// Any send error other than a full queue drops the trigger, so the file must be gone although
// nothing was sent.
TEST_F(TriggerTest, FailedSendIsReportedAndTheTriggerDropped) {
  vm_.job.trickle_triggers = {"results"};
  write_file("shared/results", "abc");
  // trickle_up.xml cannot be created: a directory is in its place.
  ASSERT_EQ(mkdir("trickle_up.xml", 0755), 0);
  std::string log = scan();
  EXPECT_NE(find_logged_line(log, "zoren_send_trickle_up() failed: fopen() failed"), "") << log;
  EXPECT_FALSE(exists("shared/results"));
}

class PeriodicTrickleTest : public SlotDirTest {
 protected:
  void SetUp() override {
    SlotDirTest::SetUp();
    reset_client_api();
  }
  // Run seconds at which a trickle-up went out while counting to `until`.
  std::vector<double> run_to(double until) {
    // Advances one second per step and leaves run_seconds one past the last value tried; a call up
    // to 3599 ends with 3600.
    std::vector<double> sent;
    testing::internal::CaptureStderr();
    for (; state_.run_seconds <= until; state_.run_seconds += 1) {
      // Removed before each step, so that finding the file afterwards means this very step sent
      // it.
      unlink("trickle_up.xml");
      emit_periodic_trickle(state_);
      if (read_file("trickle_up.xml") != "<missing>") sent.push_back(state_.run_seconds);
    }
    testing::internal::GetCapturedStderr();
    return sent;
  }
  DRIVER_STATE state_;
};

TEST_F(PeriodicTrickleTest, SentEachIntervalOfRunTime) {
  state_.trickle_interval = 3600;
  state_.run_seconds = 3599;
  // One second short of the interval nothing is sent. The helper leaves the run time at 3600,
  // which the direct call below relies on to send the first one.
  EXPECT_EQ(run_to(3599), std::vector<double>{});
  testing::internal::CaptureStderr();
  emit_periodic_trickle(state_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(find_logged_line(log, "Status Report: Trickle-Up Event."), "") << log;
  EXPECT_EQ(read_file("trickle_up.xml"),
            "<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>");
  // Continues after the trickle-up at 3600, so the next are due at 7200 and 10800; the interval
  // counts from the last one sent.
  state_.run_seconds = 3601;
  EXPECT_EQ(run_to(10800), (std::vector<double>{7200, 10800}));
}

// Only the run time is set, as after a restore, while the mark of the last trickle-up is still 0.
// The difference of 5000 exceeds the interval, so one goes out at once and the rest follow every
// 100 s.
TEST_F(PeriodicTrickleTest, RestartedTaskCountsFromZeroAgain) {
  state_.trickle_interval = 100;
  state_.run_seconds = 5000;  // restored from vbox_checkpoint.txt
  EXPECT_EQ(run_to(5200), (std::vector<double>{5000, 5100, 5200}));
}

class CompletionTriggerTest : public JobSimTest {};

// The call that first sees the file only records the time, and later calls go by the clock alone.
// The comparison is strict: at exactly 60 s there is no end yet, at 60.5 s there is.
TEST_F(CompletionTriggerTest, EndsTheTaskWithSuccessAMinuteAfterItAppeared) {
  vm.job.completion_trigger_file = "done";
  ASSERT_EQ(mkdir("shared", 0755), 0);
  EXPECT_FALSE(watch_completion_trigger(state, vm).ends);
  EXPECT_EQ(state.completion_seen_at, 0);
  write_slot_file("shared/done", "");
  EXPECT_FALSE(watch_completion_trigger(state, vm).ends);
  double seen = clock.now();
  EXPECT_EQ(state.completion_seen_at, seen);
  clock.advance(60);
  EXPECT_FALSE(watch_completion_trigger(state, vm).ends);  // not later than a minute yet
  clock.advance(0.5);
  JOB_END end = watch_completion_trigger(state, vm);
  ASSERT_TRUE(end.ends);
  EXPECT_EQ(end.reason, kJobEndComplete);
  EXPECT_EQ(end.kind, kJobEndKindFinish);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.tear_down, kTearDownRemove);
}

}  // namespace
