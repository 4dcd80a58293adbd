#include "vm/message_prefix.h"

#include "sys/log_prefix.h"

std::string vm_message_prefix() {
  char buffer[256];
  return log_prefix(buffer, sizeof buffer);
}

void say(MESSAGE_SINK& sink, const char* format) {
  print_message(sink, format, vm_message_prefix().c_str());
}
