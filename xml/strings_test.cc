/*
 * Pins the edge cases of the string helpers: what is written and returned when a buffer is too
 * small, full, unterminated or of size 0, then the overlapping shift, known MD5 digests and
 * trimming. Buffers filled with letters beforehand reveal a write past the limit.
 */
#include "xml/strings.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(BoundedCopy, CutsTerminatesAndReturnsTheSourceLength) {
  char buf[8];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(bounded_copy(buf, "0123456789", 4), 10u);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(buf[4], 'z');  // nothing written past size

  EXPECT_EQ(bounded_copy(buf, "abc", sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(bounded_copy(buf, "", sizeof buf), 0u);
  EXPECT_STREQ(buf, "");

  memset(buf, 'z', sizeof buf);
  // With size 0 not even a NUL is written, so the 'z' stays. With size 1 the NUL is all that fits.
  EXPECT_EQ(bounded_copy(buf, "abc", 0), 3u);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(bounded_copy(buf, "abc", 1), 3u);
  EXPECT_EQ(buf[0], 0);
}

TEST(BoundedAppend, AppendsWhatFitsAndReturnsTheFullLength) {
  char buf[8] = "abc";
  EXPECT_EQ(bounded_append(buf, "def", sizeof buf), 6u);
  EXPECT_STREQ(buf, "abcdef");
  // The full result would have 6 + 4 = 10 characters. Seven and the NUL fill the buffer, so only
  // 'g' is added.
  EXPECT_EQ(bounded_append(buf, "ghij", sizeof buf), 10u);
  EXPECT_STREQ(buf, "abcdefg");
  // Already full: nothing changes.
  EXPECT_EQ(bounded_append(buf, "x", sizeof buf), 8u);
  EXPECT_STREQ(buf, "abcdefg");

  // No NUL within size: dst is left alone.
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  // Without a NUL in range, strlcat takes `size` as the length of dst: 4 + 2 = 6 here, 0 + 2 = 2
  // below.
  EXPECT_EQ(bounded_append(unterminated, "ab", sizeof unterminated), 6u);
  EXPECT_EQ(memcmp(unterminated, "wxyz", 4), 0);
  EXPECT_EQ(bounded_append(unterminated, "ab", 0), 2u);
}

TEST(ShiftCopy, MovesATextLeftWithinItsBuffer) {
  char buf[] = "   moved text";
  // The two ranges overlap; copying front to back reads each byte before it is overwritten.
  shift_copy(buf, buf + 3);
  EXPECT_STREQ(buf, "moved text");
  char other[16];
  shift_copy(other, "abc");
  EXPECT_STREQ(other, "abc");
}

TEST(Md5Hex, Rfc1321TestSuite) {
  struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << c.text;
}

TEST(Md5Hex, HashesEveryByteIncludingNul) {
  // The explicit length keeps the NUL and the 'b' after it.
  std::string with_nul("a\0b", 3);
  EXPECT_NE(md5_hex(with_nul), md5_hex("a"));
  EXPECT_EQ(md5_hex(with_nul).size(), 32u);
}

TEST(TrimBlanksString, Table) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  two words \n", "two words"},
      {"x", "x"},
      {"\xa0 x \xa0", "\xa0 x \xa0"},
      {" \xc3\xa9\t", "\xc3\xa9"},
      {std::string(" a\0b ", 5), std::string("a\0b", 3)},
  };
  // Copies the row, since trim_blanks changes its argument in place.
  for (auto c : cases) {
    trim_blanks(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
