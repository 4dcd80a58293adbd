/*
 * Wraps libbsd for the bounded copies and MD5, and adds a left shift of C strings and the trimming
 * of std::string.
 */
#include "xml/strings.h"

#include <bsd/string.h>
#include <md5.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The BSD strlcpy and strlcat semantics, from libbsd.
size_t bounded_copy(char* dst, const char* src, size_t size) { return strlcpy(dst, src, size); }

size_t bounded_append(char* dst, const char* src, size_t size) { return strlcat(dst, src, size); }

void shift_copy(char* dst, const char* src) {
  while ((*dst++ = *src++) != 0) {
  }
}

std::string md5_hex(const std::string& text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);
  char hex[2 * MD5_DIGEST_LENGTH + 1];
  // Size 3 is two digits and a NUL. The next pair overwrites that NUL, and the last one lands in
  // hex[32].
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * MD5_DIGEST_LENGTH);
}

namespace {

// Unlike isspace, this does not depend on the locale.
bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void trim_blanks(std::string& text) {
  size_t end = text.size();
  while (end > 0 && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t start = 0;
  while (start < end && is_blank(static_cast<unsigned char>(text[start]))) ++start;
  // The tail goes first: erasing the front would shift the text and invalidate `end`.
  text.erase(end);
  text.erase(0, start);
}
