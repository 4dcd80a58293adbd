#include "sys/clock.h"

#include <sys/time.h>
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

void REAL_CLOCK::sleep(double seconds) {
  // The 0.01 s tolerance keeps the loop from adding a tiny extra sleep; a
  // sleep cut short by a signal resumes for the rest of the time.
  double target = now() + seconds - 0.01;
  double remaining = seconds;
  do {
    if (remaining >= 1) {
      ::sleep(static_cast<unsigned>(remaining));
    } else if (remaining > 0) {
      usleep(static_cast<useconds_t>(remaining * 1000000));
    } else {
      usleep(0);
    }
    remaining = target - now();
  } while (remaining > 0);
}

void SIMULATED_CLOCK::sleep(double seconds) {
  if (seconds <= 0) return;
  double expected = current.load();
  while (!current.compare_exchange_weak(expected, expected + seconds)) {
  }
}

CLOCK* set_clock(CLOCK* clock) {
  return current_clock.exchange(clock ? clock : &real_clock);
}

double now_seconds() { return current_clock.load()->now(); }

void sleep_seconds(double seconds) { current_clock.load()->sleep(seconds); }
