// Log line prefix of the driver and the VM control, and the driver's random
// numbers.
#ifndef VMPILOT_SYS_LOG_PREFIX_H_
#define VMPILOT_SYS_LOG_PREFIX_H_

// Fills `buffer` (of `size` bytes, 256 is plenty) with the local time as
// "%Y-%m-%d %H:%M:%S" and the process id, "2015-03-02 14:07:33 (4711):",
// and returns it. The text is always NUL-terminated, cut when too long; on
// a failing time conversion it is "localtime() failed" or "strftime() failed".
char* log_prefix(char* buffer, int size);

// rand() divided by 2147483647.0: a value in [0, 1] from the generator the
// start-up seeds.
double unit_random();

#endif  // VMPILOT_SYS_LOG_PREFIX_H_
