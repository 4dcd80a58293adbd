// Writing to standard error from a signal handler or an exit path that may
// run in one: write() only, no C library formatting, no allocation.
#ifndef VMPILOT_SYS_SIGNAL_SAFE_WRITE_H_
#define VMPILOT_SYS_SIGNAL_SAFE_WRITE_H_

// Writes the whole text (stops quietly when write fails).
void write_stderr_text(const char* text);
// Writes a signed decimal number.
void write_stderr_decimal(int value);

#endif  // VMPILOT_SYS_SIGNAL_SAFE_WRITE_H_
