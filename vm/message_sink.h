// Where the VM code's messages go. In vmpilot that is standard error (the
// slot's stderr.txt); a test hands a sink that keeps them. A message is one
// write: lines that begin with the log prefix (vm/message_prefix.h), or a
// block of log text the VM code prints whole.
#ifndef VMPILOT_VM_MESSAGE_SINK_H_
#define VMPILOT_VM_MESSAGE_SINK_H_

#include <stdarg.h>

#include <string>
#include <vector>

struct MESSAGE_SINK {
  virtual ~MESSAGE_SINK() = default;
  virtual void write(const std::string& message) = 0;
};

// Standard error, each message in one write; lives as long as the process.
MESSAGE_SINK* system_message_sink();

// Keeps every message, in order: for tests, and for the checker, which
// shows what the VM code would print.
struct KEPT_MESSAGES : MESSAGE_SINK {
  void write(const std::string& message) override { messages.push_back(message); }
  // The messages joined, as standard error would have shown them.
  std::string text() const;
  // text(), and the messages forgotten.
  std::string take();
  std::vector<std::string> messages;
};

// Formats as printf does and writes the result to `sink` as one message.
void print_message(MESSAGE_SINK& sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void vprint_message(MESSAGE_SINK& sink, const char* format, va_list arguments);

#endif  // VMPILOT_VM_MESSAGE_SINK_H_
