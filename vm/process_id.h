// The VM process id in VirtualBox's execution log.
//
// VirtualBox writes "Process ID: N" in the head of VBox.log, on a line of
// its own: a time stamp, blanks, the label and the number. The guest can
// write lines into the same log ("Guest Log: ..."), so only a line of that
// exact form counts, and only once it is complete (ends with a line feed):
// a line still being written could hold part of the number.
#ifndef VMPILOT_VM_PROCESS_ID_H_
#define VMPILOT_VM_PROCESS_ID_H_

#include <stddef.h>

#include <string>

// The positive id of one complete log line `line` (without its line feed)
// of the form "HH:MM:SS.FFFFFF Process ID: N", blanks or a carriage return
// allowed around the number; false for any other line.
bool parse_process_id_line(const std::string& line, int& pid);

// Finds the first such line in a log fed piece by piece. It keeps at most
// one line of kMaxPidLineBytes; longer lines are skipped, so memory does
// not depend on the size of the log.
class PROCESS_ID_SCANNER {
 public:
  static constexpr size_t kMaxPidLineBytes = 256;
  // Feeds the next bytes; true once the line was found (then `pid`).
  bool feed(const char* data, size_t size);
  bool found() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  std::string line_;
  bool overlong_ = false;
  int pid_ = 0;
};

// The first id in a whole log text, as the scanner finds it.
bool parse_process_id(const std::string& log, int& pid);

// Scans the open file `fd` from its current offset to its end with a fixed
// buffer; true and `pid` when the line was found.
bool scan_process_id(int fd, int& pid);

#endif  // VMPILOT_VM_PROCESS_ID_H_
