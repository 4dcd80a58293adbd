/*
 * Builds the text put before a log line from local time and process id, leaving a short message
 * instead when a step fails, and scales rand() to a fraction.
 */
#include "sys/log_prefix.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "xml/strings.h"

char* log_prefix(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) {
    bounded_copy(buffer, "localtime() failed", size);
    return buffer;
  }
  char time_text[256];
  if (strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    bounded_copy(buffer, "strftime() failed", size);
    return buffer;
  }
  // A cut text still returns a positive length, so it passes: size 8 keeps "2015-03".
  if (snprintf(buffer, size, "%s (%d):", time_text, static_cast<int>(getpid())) < 0) {
    bounded_copy(buffer, "sprintf() failed", size);
    return buffer;
  }
  buffer[size - 1] = '\0';
  return buffer;
}

double unit_random() { return rand() / 2147483647.0; }
