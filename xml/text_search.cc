/*
 * Cuts values out of XML-like text with plain string searches, without building a tree or checking
 * the nesting. The extract functions work on a NUL-terminated text in memory and copy what they
 * find into the caller's buffer or variable. On success copy_element_lines leaves the file just
 * after the line with the end tag; its malloc form wraps the string form. append_text grows a
 * malloc'd text that the caller owns.
 */
#include "xml/text_search.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "codes/error_codes.h"
#include "xml/xml_reader.h"

bool extract_text(const char* text, const char* start_tag, char* out, int out_len) {
  if (text == nullptr || start_tag == nullptr || out == nullptr || out_len <= 0) return false;
  const char* p = strstr(text, start_tag);
  if (p == nullptr) return false;
  // The search starts at the tag's first character, so a start_tag given without its closing
  // bracket also works, and any attributes are skipped.
  p = strchr(p, '>');
  if (p == nullptr) return false;
  const char* value = p + 1;
  const char* end = strchr(value, '<');
  if (end == nullptr) return false;
  size_t n = static_cast<size_t>(end - value);
  // The cut comes before the trimming, so leading blanks use up room: with out_len 4, three blanks
  // followed by abc give an empty text.
  if (n > static_cast<size_t>(out_len - 1)) n = static_cast<size_t>(out_len - 1);
  memcpy(out, value, n);
  out[n] = 0;
  trim_blanks(out);
  decode_entities(out);
  return true;
}

bool extract_string(const char* text, const char* start_tag, std::string& out) {
  char buf[1024];
  if (!extract_text(text, start_tag, buf, sizeof buf)) return false;
  out = buf;
  return true;
}

namespace {

// The first occurrence of `name` directly after a '<' whose following text
// starts with `after`; nullptr when there is none.
const char* find_tag(const char* text, const char* name, const char* after) {
  size_t len = strlen(name);
  size_t after_len = strlen(after);
  for (const char* p = strstr(text, name); p != nullptr; p = strstr(p + 1, name)) {
    // The character before must be an opening bracket, so end tags and longer names that end in
    // this one do not match. The p > text test keeps p[-1] inside the text.
    if (p > text && p[-1] == '<' && strncmp(p + len, after, after_len) == 0) return p;
  }
  return nullptr;
}

}  // namespace

bool extract_flag(const char* text, const char* name, bool& out) {
  // An empty name is refused because it matches everywhere, even at the terminator, and the loop
  // in find_tag would then step past the end.
  if (text == nullptr || name == nullptr || *name == 0) return false;
  if (strstr(text, name) == nullptr) return false;
  if (find_tag(text, name, "/>") != nullptr || find_tag(text, name, " />") != nullptr) {
    out = true;
    return true;
  }
  const char* p = find_tag(text, name, ">");
  if (p == nullptr) return false;
  errno = 0;
  // The + 1 skips the closing bracket. Only errno tells an out-of-range number apart, hence the
  // reset above. Without digits strtol gives 0, so an empty element counts as false.
  long v = strtol(p + strlen(name) + 1, nullptr, 0);
  if (errno != 0) return false;
  out = v != 0;
  return true;
}

void extract_attribute(const char* text, const char* name, char* out, int out_len) {
  if (out == nullptr || out_len <= 0) return;
  out[0] = 0;
  if (text == nullptr || name == nullptr) return;
  const char* p = strstr(text, name);
  if (p == nullptr) return;
  const char* open = strchr(p + strlen(name), '"');
  if (open == nullptr) return;
  const char* close = strchr(open + 1, '"');
  if (close == nullptr) return;
  size_t n = static_cast<size_t>(close - open - 1);
  if (n > static_cast<size_t>(out_len - 1)) n = static_cast<size_t>(out_len - 1);
  memcpy(out, open + 1, n);
  out[n] = 0;
}

int append_text(char** text, const char* more) {
  if (text == nullptr) return kErrNullPointer;
  size_t old_len = *text != nullptr ? strlen(*text) : 0;
  size_t more_len = more != nullptr ? strlen(more) : 0;
  // The block may move, so the text to append must not lie inside the old one.
  char* grown = static_cast<char*>(realloc(*text, old_len + more_len + 1));
  if (grown == nullptr) {
    free(*text);
    *text = nullptr;
    return kErrMalloc;
  }
  memcpy(grown + old_len, more != nullptr ? more : "", more_len);
  grown[old_len + more_len] = 0;
  *text = grown;
  return 0;
}

namespace {

// `text` holds `wanted` somewhere, as strstr would tell. Only the places of
// its first byte are compared: lines hold few, and this is much cheaper than
// the general search on every line of a large element.
bool holds_text(const char* text, const std::string& wanted) {
  const char first = wanted[0];
  for (const char* p = strchr(text, first); p != nullptr; p = strchr(p + 1, first)) {
    if (strncmp(p, wanted.c_str(), wanted.size()) == 0) return true;
  }
  return false;
}

}  // namespace

int copy_element_lines(FILE* file, const char* name, std::string& out) {
  if (file == nullptr || name == nullptr) return kErrNullPointer;
  std::string end_tag = std::string("</") + name + ">";
  // Collected in a string that knows its length, so a large element costs
  // time in proportion to its size.
  std::string text = std::string("<") + name + ">\n";
  char line[256];
  // fgets hands over at most 255 characters at a time; a longer line is appended piece by piece.
  while (fgets(line, sizeof line, file) != nullptr) {
    if (holds_text(line, end_tag)) {
      text += end_tag;
      text += '\n';
      out = std::move(text);
      return 0;
    }
    text += line;
  }
  return kErrXmlParse;
}

int copy_element_lines(FILE* file, const char* name, char** out) {
  if (file == nullptr || name == nullptr || out == nullptr) return kErrNullPointer;
  std::string text;
  int result = copy_element_lines(file, name, text);
  if (result != 0) return result;
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) return kErrMalloc;
  memcpy(copy, text.c_str(), text.size() + 1);
  *out = copy;
  return 0;
}
