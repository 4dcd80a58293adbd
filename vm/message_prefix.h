// The prefix of every VM-control message: local time as
// "%Y-%m-%d %H:%M:%S" and the process id, as in "2015-03-02 14:07:33 (4711):".
// Messages are printed as one message (vm/message_sink.h) whose format
// starts with "%s ". The text is the shared log_prefix (sys/log_prefix.h).
#ifndef VMPILOT_VM_MESSAGE_PREFIX_H_
#define VMPILOT_VM_MESSAGE_PREFIX_H_

#include <string>
#include <vector>

#include "vm/message_sink.h"

std::string vm_message_prefix();

// Prints `format`, whose only conversion is the leading "%s" that takes the
// prefix, as one message.
void say(MESSAGE_SINK& sink, const char* format);

// Prints the parts of one message in one write, each after the prefix and
// a blank.
void say_message(MESSAGE_SINK& sink, const std::vector<std::string>& parts);

#endif  // VMPILOT_VM_MESSAGE_PREFIX_H_
