// A command's output kept within a bound.
//
// VBoxManage answers are small, but a broken or hostile one may print without
// end. Only the first and the last part are kept: the head holds the result
// codes and the values the callers read (VMState and the like), the tail the
// last words of a failure. What lies between is replaced by one line that
// says how many bytes were left out.
#ifndef VMPILOT_VM_BOUNDED_OUTPUT_H_
#define VMPILOT_VM_BOUNDED_OUTPUT_H_

#include <stddef.h>

#include <string>

// The most of a command's output that is kept, head and tail together.
constexpr size_t kCommandOutputLimit = 1 << 20;

class BOUNDED_OUTPUT {
 public:
  explicit BOUNDED_OUTPUT(size_t limit = kCommandOutputLimit);
  void append(const char* data, size_t size);
  // The text kept so far: all of it while it fits in the limit, else the
  // head, the line "\n[... N bytes left out ...]\n" and the tail.
  std::string text() const;
  size_t bytes_left_out() const;

 private:
  size_t head_limit_;
  size_t tail_limit_;
  std::string head_;
  // Grows to twice the tail limit before its front is cut, so that each
  // byte is moved at most once more.
  std::string tail_;
  size_t cut_ = 0;  // bytes cut from the front of tail_
};

#endif  // VMPILOT_VM_BOUNDED_OUTPUT_H_
