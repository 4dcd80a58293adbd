#include "sys/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

namespace {

TEST(RealClock, NowIsCloseToGettimeofday) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  EXPECT_NEAR(now_seconds(), tv.tv_sec + tv.tv_usec / 1e6, 0.5);
}

void ignore_alarm(int) {}

TEST(RealClock, SleepResumesAfterASignal) {
  struct sigaction sa = {};
  sa.sa_handler = ignore_alarm;  // no SA_RESTART: the sleep is cut short
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval timer = {};
  timer.it_value.tv_usec = 200000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  double start = now_seconds();
  sleep_seconds(1.5);
  double slept = now_seconds() - start;
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(slept, 1.48);
  EXPECT_LT(slept, 2.5);
}

double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Under a 1 ms interval timer every sleep is interrupted many times; each
// must still last at least as long as asked (the run loop counts every
// pass as the second it asked for).
TEST(RealClock, SleepNeverReturnsBeforeItsDeadline) {
  struct sigaction sa = {};
  sa.sa_handler = ignore_alarm;
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval timer = {};
  timer.it_value.tv_usec = 1000;
  timer.it_interval.tv_usec = 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  REAL_CLOCK clock;
  for (double seconds : {0.0005, 0.003, 0.02, 0.25, 1.1}) {
    double start = monotonic_now();
    clock.sleep(seconds);
    double slept = monotonic_now() - start;
    EXPECT_GE(slept, seconds) << seconds;
    double deadline = monotonic_now() + seconds;
    clock.sleep_until(deadline);
    EXPECT_GE(monotonic_now(), deadline) << seconds;
  }
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
}

TEST(RealClock, NonPositiveSleepReturnsAtOnce) {
  double start = now_seconds();
  sleep_seconds(0);
  sleep_seconds(-3);
  EXPECT_LT(now_seconds() - start, 0.2);
}

TEST(SimulatedClock, MovesOnlyWhenSleptOn) {
  SIMULATED_CLOCK sim(1000);
  CLOCK* previous = set_clock(&sim);
  EXPECT_EQ(now_seconds(), 1000);
  sleep_seconds(2.5);
  sleep_seconds(-1);
  EXPECT_EQ(now_seconds(), 1002.5);
  set_clock(previous);
  EXPECT_GT(now_seconds(), 1.0e9);
}

}  // namespace

namespace {

// A real clock whose wall time jumps back an hour at every reading.
struct STEPPING_WALL_CLOCK : REAL_CLOCK {
  double now() override {
    ++wall_reads;
    return REAL_CLOCK::now() - 3600.0 * wall_reads;
  }
  int wall_reads = 0;
};

// A sleep that took its target from the wall clock lasted as long as the
// wall clock stepped back: the sleep must not read it at all.
TEST(RealClock, SleepIgnoresTheWallClock) {
  STEPPING_WALL_CLOCK clock;
  double before = clock.monotonic();
  clock.sleep(0.05);
  EXPECT_EQ(clock.wall_reads, 0);
  EXPECT_GE(clock.monotonic() - before, 0.04);
}

TEST(SimulatedClock, SleepUntilMovesToTheDeadlineOnly) {
  SIMULATED_CLOCK clock(100);
  clock.sleep_until(102.5);
  EXPECT_EQ(clock.monotonic(), 102.5);
  EXPECT_EQ(clock.now(), 102.5);
  clock.sleep_until(101);  // already past: no time passes
  EXPECT_EQ(clock.monotonic(), 102.5);
}

TEST(SimulatedClock, WallStepLeavesTheMonotonicTime) {
  SIMULATED_CLOCK clock(5000);
  clock.sleep(10);
  EXPECT_EQ(clock.now(), 5010);
  EXPECT_EQ(clock.monotonic(), 5010);
  clock.step_wall(-3600);
  EXPECT_EQ(clock.now(), 1410);
  EXPECT_EQ(clock.monotonic(), 5010);
  CLOCK* previous = set_clock(&clock);
  sleep_seconds(2);
  EXPECT_EQ(now_seconds(), 1412);
  EXPECT_EQ(monotonic_seconds(), 5012);
  set_clock(previous);
}

}  // namespace
