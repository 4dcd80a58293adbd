/*
 * Writes text and numbers straight to standard error with write(), using stack buffers alone; a
 * number is turned into digits and then sent through the text writer.
 */
#include "sys/signal_safe_write.h"

#include <unistd.h>

#include <cstring>

void write_stderr_text(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void write_stderr_decimal(int value) {
  char digits[16];
  int length = 0;
  long long v = value;  // -INT_MIN does not fit an int
  bool negative = v < 0;
  if (negative) v = -v;
  // Digits come out last first, and do-while gives 0 its one digit.
  do {
    digits[length++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && length < 15);
  char out[18];
  int at = 0;
  if (negative) out[at++] = '-';
  while (length > 0) out[at++] = digits[--length];
  out[at] = '\0';
  write_stderr_text(out);
}
