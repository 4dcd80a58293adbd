/*
 * Builds the quoted literal in one pass over the bytes. A byte below 0x80 is escaped or copied
 * alone; for a higher one utf8_length decides whether a whole multi-byte sequence is copied or
 * that single byte is replaced.
 */
#include "tools/json_string.h"

#include <stdio.h>

namespace {

// Length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t utf8_length(const std::string& text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Tested before the loop below, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = utf8_length(text, at);
      if (length == 0) {
        out += "\\ufffd";
      } else {
        out += text.substr(at, length);
        // The loop's own ++at adds the last step: a three-byte sequence moves `at` by 2 here.
        at += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}
