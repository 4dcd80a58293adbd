#include "vm/message_prefix.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

std::string vm_message_prefix() {
  time_t now = time(nullptr);
  tm local;
  if (!localtime_r(&now, &local)) return "localtime() failed";
  char when[255];
  if (strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) return "strftime() failed";
  char buffer[256];
  if (snprintf(buffer, sizeof buffer, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
    return "sprintf() failed";
  }
  return buffer;
}
