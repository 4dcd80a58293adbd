/*
 * Fills a fixed head first and then a sliding tail, counting the bytes dropped between them.
 */
#include "vm/bounded_output.h"

// An odd limit gives the head the extra byte: 5 becomes 3 and 2.
BOUNDED_OUTPUT::BOUNDED_OUTPUT(size_t limit)
    : head_limit_(limit - limit / 2), tail_limit_(limit / 2) {}

void BOUNDED_OUTPUT::append(const char* data, size_t size) {
  if (head_.size() < head_limit_) {
    size_t room = head_limit_ - head_.size();
    size_t taken = size < room ? size : room;
    head_.append(data, taken);
    data += taken;
    size -= taken;
  }
  if (size == 0) return;
  tail_.append(data, size);
  // With a tail limit of 4, a tail of 9 bytes shrinks to its last 4 and cut_ grows by 5.
  if (tail_.size() > 2 * tail_limit_) {
    size_t excess = tail_.size() - tail_limit_;
    tail_.erase(0, excess);
    cut_ += excess;
  }
}

size_t BOUNDED_OUTPUT::bytes_left_out() const {
  // Bytes beyond one tail limit count as left out even while still stored, because text() skips
  // them.
  return tail_.size() > tail_limit_ ? cut_ + tail_.size() - tail_limit_ : cut_;
}

std::string BOUNDED_OUTPUT::text() const {
  size_t left_out = bytes_left_out();
  if (left_out == 0) return head_ + tail_;
  std::string kept = head_;
  kept += "\n[... " + std::to_string(left_out) + " bytes left out ...]\n";
  kept.append(tail_, tail_.size() - tail_limit_, tail_limit_);
  return kept;
}
