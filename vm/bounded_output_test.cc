/*
 * Checks that BOUNDED_OUTPUT keeps the first and last half of its limit, drops the middle and puts
 * a note with the dropped byte count in its place, however the stream is cut into appends.
 */
#include "vm/bounded_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text of `length` bytes counting 'a'..'z' over and over.
std::string stream_of(size_t length) {
  // Neighbouring bytes differ, so a tail shifted by one cannot compare equal.
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(BoundedOutputTest, KeepsHeadAndTailWhateverTheChunks) {
  const size_t kLimit = 16;
  for (size_t length : {0, 1, 15, 16, 17, 33, 100, 1000}) {
    for (size_t chunk : {1, 3, 7, 16, 64, 5000}) {
      SCOPED_TRACE(std::to_string(length) + " bytes in chunks of " + std::to_string(chunk));
      const std::string stream = stream_of(length);
      BOUNDED_OUTPUT kept(kLimit);
      for (size_t at = 0; at < length; at += chunk) {
        kept.append(stream.data() + at, std::min(chunk, length - at));
      }
      if (length <= kLimit) {
        EXPECT_EQ(kept.text(), stream);
        EXPECT_EQ(kept.bytes_left_out(), 0u);
      } else {
        // For 33 bytes, 17 are left out and the text is bytes 0 to 7, the note, then bytes 25 to
        // 32.
        EXPECT_EQ(kept.bytes_left_out(), length - kLimit);
        EXPECT_EQ(kept.text(), stream.substr(0, 8) + "\n[... " + std::to_string(length - kLimit) +
                                   " bytes left out ...]\n" + stream.substr(length - 8));
      }
    }
  }
}

TEST(BoundedOutputTest, DefaultLimitIsOneMebibyte) {
  BOUNDED_OUTPUT kept;
  std::string block(1 << 16, 'x');
  block.replace(0, 9, "VMState=\"");
  // 100 blocks of 65536 bytes make 6553600, well past the limit.
  for (int i = 0; i < 100; ++i) kept.append(block.data(), block.size());
  kept.append("(0x80bb0007)", 12);
  std::string text = kept.text();
  EXPECT_LT(text.size(), kCommandOutputLimit + 100);
  EXPECT_EQ(text.rfind("VMState=\"", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 12), "(0x80bb0007)");
}

}  // namespace
