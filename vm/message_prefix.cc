/*
 * Formats the message prefix in a local buffer and writes prefixed messages to stderr.
 */
#include "vm/message_prefix.h"

#include <stdio.h>

#include "sys/log_prefix.h"

std::string vm_message_prefix() {
  char buffer[256];
  return log_prefix(buffer, sizeof buffer);
}

void say(const char* format) { fprintf(stderr, format, vm_message_prefix().c_str()); }
