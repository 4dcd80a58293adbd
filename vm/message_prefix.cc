/*
 * Puts the shared log prefix in front of messages; a message of several parts takes it once, so
 * its parts all carry the same time.
 */
#include "vm/message_prefix.h"

#include "sys/log_prefix.h"

std::string vm_message_prefix() {
  char buffer[256];
  return log_prefix(buffer, sizeof buffer);
}

void say(MESSAGE_SINK& sink, const char* format) {
  print_message(sink, format, vm_message_prefix().c_str());
}

void say_message(MESSAGE_SINK& sink, const std::vector<std::string>& parts) {
  const std::string prefix = vm_message_prefix();
  std::string message;
  for (const std::string& part : parts) message += prefix + " " + part;
  sink.write(message);
}
