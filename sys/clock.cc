#include "sys/clock.h"

#include <errno.h>
#include <math.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr double kLatestDeadline = 2147483647.0;

REAL_CLOCK real_clock;
std::atomic<CLOCK*> current_clock{&real_clock};

}  // namespace

double REAL_CLOCK::now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1000000.0;
}

double REAL_CLOCK::monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void REAL_CLOCK::sleep(double seconds) {
  // The deadline is taken on the monotonic clock, so a step of the wall
  // clock neither stretches nor cuts the sleep.
  sleep_until(monotonic() + (seconds > 0 ? seconds : 0));
}

void REAL_CLOCK::sleep_until(double deadline) {
  // Rounded up to the next nanosecond, so that the kernel's wake-up is never
  // before the deadline as monotonic() reads it; a signal (the 0.1 s tick)
  // only restarts the wait for the same absolute time.
  // A deadline beyond 32-bit seconds (or not a number) waits as long as the
  // largest that fits.
  if (!(deadline <= kLatestDeadline)) deadline = kLatestDeadline;
  double whole = floor(deadline);
  struct timespec target;
  target.tv_sec = static_cast<time_t>(whole);
  target.tv_nsec = static_cast<long>(ceil((deadline - whole) * 1e9));
  if (target.tv_nsec >= 1000000000L) {
    target.tv_sec += 1;
    target.tv_nsec -= 1000000000L;
  }
  do {
    int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
    if (result != 0 && result != EINTR) break;
  } while (monotonic() < deadline);
}

namespace {

void add_to(std::atomic<double>& value, double seconds) {
  double expected = value.load();
  while (!value.compare_exchange_weak(expected, expected + seconds)) {
  }
}

}  // namespace

void SIMULATED_CLOCK::sleep(double seconds) {
  if (seconds <= 0) return;
  add_to(steady, seconds);
  add_to(current, seconds);
}

void SIMULATED_CLOCK::sleep_until(double deadline) { sleep(deadline - steady.load()); }

void SIMULATED_CLOCK::step_wall(double seconds) { add_to(current, seconds); }

CLOCK* system_clock() { return &real_clock; }

CLOCK* set_clock(CLOCK* clock) { return current_clock.exchange(clock ? clock : &real_clock); }

double now_seconds() { return current_clock.load()->now(); }

double monotonic_seconds() { return current_clock.load()->monotonic(); }

void sleep_seconds(double seconds) { current_clock.load()->sleep(seconds); }

void sleep_until_monotonic(double deadline) { current_clock.load()->sleep_until(deadline); }
