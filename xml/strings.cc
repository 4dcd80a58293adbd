#include "xml/strings.h"

#include <md5.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

size_t bounded_copy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size != 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
  }
  return len;
}

size_t bounded_append(char* dst, const char* src, size_t size) {
  size_t dst_len = strnlen(dst, size);
  size_t src_len = strlen(src);
  if (size == 0 || dst_len >= size - 1) return dst_len + src_len;
  size_t room = size - 1 - dst_len;
  size_t n = src_len < room ? src_len : room;
  memcpy(dst + dst_len, src, n);
  dst[dst_len + n] = 0;
  return dst_len + src_len;
}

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
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * MD5_DIGEST_LENGTH);
}

namespace {

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void trim_blanks(std::string& text) {
  size_t end = text.size();
  while (end > 0 && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t start = 0;
  while (start < end && is_blank(static_cast<unsigned char>(text[start]))) ++start;
  text.erase(end);
  text.erase(0, start);
}
