#include "sys/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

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
  // The 0.01 s tolerance keeps the loop from adding a tiny extra sleep; a
  // sleep cut short by a signal resumes for the rest of the time. The
  // target is on the monotonic clock, so a step of the wall clock neither
  // stretches nor cuts the sleep.
  double target = monotonic() + seconds - 0.01;
  double remaining = seconds;
  do {
    if (remaining >= 1) {
      ::sleep(static_cast<unsigned>(remaining));
    } else if (remaining > 0) {
      usleep(static_cast<useconds_t>(remaining * 1000000));
    } else {
      usleep(0);
    }
    remaining = target - monotonic();
  } while (remaining > 0);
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

void SIMULATED_CLOCK::step_wall(double seconds) { add_to(current, seconds); }

CLOCK* system_clock() { return &real_clock; }

CLOCK* set_clock(CLOCK* clock) { return current_clock.exchange(clock ? clock : &real_clock); }

double now_seconds() { return current_clock.load()->now(); }

double monotonic_seconds() { return current_clock.load()->monotonic(); }

void sleep_seconds(double seconds) { current_clock.load()->sleep(seconds); }
