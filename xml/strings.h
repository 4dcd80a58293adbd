// Bounded string copies for fixed-size buffers, trimming of std::string and
// the MD5 digest in hexadecimal. Always include as "xml/strings.h".
#ifndef VMPILOT_XML_STRINGS_H_
#define VMPILOT_XML_STRINGS_H_

#include <stddef.h>

#include <string>

// Copies at most size - 1 characters and terminates `dst` when size is not 0.
// Returns strlen(src): a result >= size means the copy was cut.
size_t bounded_copy(char* dst, const char* src, size_t size);

// Appends as much of `src` as fits in a total of `size` bytes, NUL included.
// Returns the length the whole result would have; nothing is appended when
// `dst` already holds size - 1 or more characters.
size_t bounded_append(char* dst, const char* src, size_t size);

// Copies `src` and its NUL to `dst` front to back, so `dst` may lie before
// `src` in the same buffer (moving a text to the left).
void shift_copy(char* dst, const char* src);

// MD5 (RFC 1321) of the bytes of `text` as 32 lowercase hexadecimal digits.
std::string md5_hex(const std::string& text);

// Removes leading and trailing ASCII white space; bytes of 128 and above
// stop the trimming at either end.
void trim_blanks(std::string& text);

#endif  // VMPILOT_XML_STRINGS_H_
