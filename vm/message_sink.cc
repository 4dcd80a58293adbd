/*
 * Formats messages as printf does and hands each to a sink in a single write, whether it goes to
 * standard error or is kept in memory.
 */
#include "vm/message_sink.h"

#include <stdio.h>

namespace {

struct STDERR_SINK : MESSAGE_SINK {
  // Standard error is unbuffered: the message leaves in one write.
  void write(const std::string& message) override {
    fwrite(message.data(), 1, message.size(), stderr);
  }
};

STDERR_SINK stderr_sink;

}  // namespace

MESSAGE_SINK* system_message_sink() { return &stderr_sink; }

std::string KEPT_MESSAGES::text() const {
  std::string joined;
  for (const std::string& message : messages) joined += message;
  return joined;
}

std::string KEPT_MESSAGES::take() {
  std::string joined = text();
  messages.clear();
  return joined;
}

void vprint_message(MESSAGE_SINK& sink, const char* format, va_list arguments) {
  // The first vsnprintf uses up `arguments`, so the second pass, for text of 512 bytes or more,
  // needs its own copy.
  va_list again;
  va_copy(again, arguments);
  char small[512];
  int length = vsnprintf(small, sizeof small, format, arguments);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    va_end(again);
    sink.write(std::string(small, length));
    return;
  }
  // One byte more for the null that vsnprintf writes: a length of 600 takes 601 bytes, and resize
  // then drops the last.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.resize(length);
  sink.write(text);
}

void print_message(MESSAGE_SINK& sink, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprint_message(sink, format, arguments);
  va_end(arguments);
}
