// The program's clock: wall-clock time and sleeping.
//
// Every wait in vmpilot goes through now_seconds() and sleep_seconds(), so a
// test can install a SIMULATED_CLOCK and run hours of job time in
// milliseconds. The real clock is used unless set_clock() installs another.
#ifndef VMPILOT_SYS_CLOCK_H_
#define VMPILOT_SYS_CLOCK_H_

#include <atomic>

struct CLOCK {
  virtual ~CLOCK() = default;
  // Seconds since the Unix epoch, microsecond resolution.
  virtual double now() = 0;
  // Sleeps for the given number of seconds (0 or less: at most a zero sleep).
  virtual void sleep(double seconds) = 0;
};

// The clock of the operating system: gettimeofday, and sleep()/usleep() in
// a loop that resumes after interruptions until the target time.
struct REAL_CLOCK : CLOCK {
  double now() override;
  void sleep(double seconds) override;
};

// A clock that only moves when slept on. Safe to read from several threads.
struct SIMULATED_CLOCK : CLOCK {
  explicit SIMULATED_CLOCK(double start = 1.7e9) : current(start) {}
  double now() override { return current.load(); }
  void sleep(double seconds) override;
  void advance(double seconds) { sleep(seconds); }
  std::atomic<double> current;
};

// Installs `clock` as the program's clock and returns the previous one;
// nullptr reinstalls the real clock. The caller keeps ownership.
CLOCK* set_clock(CLOCK* clock);

double now_seconds();
void sleep_seconds(double seconds);

#endif  // VMPILOT_SYS_CLOCK_H_
