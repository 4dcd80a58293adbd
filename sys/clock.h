// The program's clock: wall-clock time, a monotonic clock and sleeping.
//
// Every wait in vmpilot goes through monotonic_seconds() and sleep_seconds(),
// so a test can install a SIMULATED_CLOCK and run hours of job time in
// milliseconds. Sleeps, time limits and deadlines use the monotonic clock,
// which a step of the wall clock (NTP, a resumed laptop) does not move; the
// wall clock (now_seconds) is only for times that are printed or stored.
// The real clock is used unless set_clock() installs another.
#ifndef VMPILOT_SYS_CLOCK_H_
#define VMPILOT_SYS_CLOCK_H_

#include <atomic>

struct CLOCK {
  virtual ~CLOCK() = default;
  // Wall-clock seconds since the Unix epoch, microsecond resolution.
  virtual double now() = 0;
  // Seconds since an arbitrary start on a clock that never steps.
  virtual double monotonic() = 0;
  // Sleeps for the given number of seconds (0 or less: at most a zero sleep).
  virtual void sleep(double seconds) = 0;
  // Sleeps until monotonic() has reached `deadline` (already there: at most
  // a zero sleep). A schedule of absolute deadlines does not drift by the
  // time spent between two sleeps.
  virtual void sleep_until(double deadline) { sleep(deadline - monotonic()); }
};

// The clock of the operating system: gettimeofday, CLOCK_MONOTONIC, and
// sleeps to an absolute time on the monotonic clock, resumed after every
// interruption: a sleep never returns before its deadline.
struct REAL_CLOCK : CLOCK {
  double now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  void sleep_until(double deadline) override;
};

// A clock that only moves when slept on (both its times), or when a test
// steps its wall time. Safe to read from several threads.
struct SIMULATED_CLOCK : CLOCK {
  explicit SIMULATED_CLOCK(double start = 1.7e9) : current(start), steady(start) {}
  double now() override { return current.load(); }
  double monotonic() override { return steady.load(); }
  void sleep(double seconds) override;
  void sleep_until(double deadline) override;
  void advance(double seconds) { sleep(seconds); }
  // Moves the wall time alone, as NTP or a resumed laptop does.
  void step_wall(double seconds);
  std::atomic<double> current;
  std::atomic<double> steady;
};

// The operating system's clock (a REAL_CLOCK that lives as long as the
// process), for code that is handed its clock.
CLOCK* system_clock();

// Installs `clock` as the program's clock and returns the previous one;
// nullptr reinstalls the real clock. The caller keeps ownership.
CLOCK* set_clock(CLOCK* clock);

double now_seconds();
double monotonic_seconds();
void sleep_seconds(double seconds);
// Sleeps until monotonic_seconds() has reached `deadline`.
void sleep_until_monotonic(double deadline);

#endif  // VMPILOT_SYS_CLOCK_H_
