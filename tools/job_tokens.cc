/*
 * Reads a job file's text with XML_READER and records where each token starts, then answers
 * lookups over the finished list. scan_job_tokens() takes the stream offset before and after each
 * next_tag(); token_start() searches that span of bytes, and line_at() and column_at() turn the
 * offset it finds into 1-based positions. The lookups leave the JOB_TOKENS unchanged, but
 * find_elements() returns pointers into it.
 */
#include "tools/job_tokens.h"

#include <stdio.h>

#include <algorithm>

#include "xml/xml_reader.h"

namespace {

int line_at(const std::string& text, size_t position) {
  position = std::min(position, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + position, '\n'));
}

// Where the token just read starts, searched for in the bytes the reader
// consumed for it: "<name" or "</name" for a tag, the start of the text
// otherwise; the first byte that is not blank when neither is found.
size_t token_start(const std::string& text, size_t from, size_t to, const char* token, bool tag) {
  std::string span = text.substr(from, to - from);
  std::string wanted;
  if (tag) {
    wanted = std::string("<") + token;
    // A self-closing tag arrives as "name/"; without its slash the search is for "<name", which
    // also finds "<name />".
    if (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
  } else {
    // Only the first 16 bytes are searched for, so a difference later in the text does not hide
    // its start.
    wanted = std::string(token).substr(0, 16);
  }
  if (!wanted.empty()) {
    size_t found = span.find(wanted);
    if (found != std::string::npos) return from + found;
  }
  size_t first = span.find_first_not_of(" \t\r\n\v\f");
  return first == std::string::npos ? from : from + first;
}

// The first tag that is no declaration, comment or processing instruction.
size_t root_start(const std::string& text, size_t to) {
  for (size_t at = text.find('<'); at != std::string::npos && at < to;
       at = text.find('<', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] != '?' && text[at + 1] != '!') return at;
  }
  return 0;
}

// The search for the line's start begins one byte before `position`, so a '\n' counts as the last
// column of its own line. In "ab\ncd" offset 4 follows the newline at 2: 4 - 3 + 1 gives column 2.
int column_at(const std::string& text, size_t position) {
  position = std::min(position, text.size());
  size_t line_start = position == 0 ? std::string::npos : text.rfind('\n', position - 1);
  return static_cast<int>(position - (line_start == std::string::npos ? 0 : line_start + 1)) + 1;
}

long position_of(FILE* file, long fallback) {
  long position = ftell(file);
  return position < 0 ? fallback : position;
}

}  // namespace

// Resets `out` first; an empty text, a failed fmemopen or a wrong root leaves `tokens` empty and
// `complete` false.
void scan_job_tokens(const std::string& text, JOB_TOKENS& out) {
  out = JOB_TOKENS();
  out.last_line = line_at(text, text.size());
  if (text.empty()) return;
  // fmemopen keeps ftell exact across the reader's one-byte pushback.
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!file) return;
  STREAM_IO stream;
  stream.attach_file(file);
  XML_READER reader(stream);
  out.root_ok = reader.expect_root("vbox_job");
  long previous = position_of(file, 0);
  out.root_line = line_at(text, root_start(text, static_cast<size_t>(previous)));
  if (out.root_ok) {
    while (!reader.next_tag()) {
      long position = position_of(file, previous);
      JOB_TOKEN token;
      token.text = reader.token;
      token.is_tag = reader.token_is_tag;
      // The larger of the two offsets keeps the span's length from wrapping around if the position
      // ever went backwards.
      size_t start = token_start(text, static_cast<size_t>(previous),
                                 static_cast<size_t>(std::max(previous, position)), reader.token,
                                 reader.token_is_tag);
      token.line = line_at(text, start);
      token.column = column_at(text, start);
      previous = position;
      out.tokens.push_back(token);
      if (token.is_tag && token.text == "/vbox_job") {
        out.complete = true;
        break;
      }
    }
  }
  fclose(file);
}

int find_token(const JOB_TOKENS& tokens, size_t from, bool tag, const std::string& text) {
  for (size_t i = from; i < tokens.tokens.size(); ++i) {
    const JOB_TOKEN& token = tokens.tokens[i];
    if (token.is_tag == tag && token.text == text) return static_cast<int>(i);
  }
  return -1;
}

int last_element_line(const JOB_TOKENS& tokens, const std::string& name) {
  int line = 0;
  for (const JOB_TOKEN& token : tokens.tokens) {
    if (token.is_tag && (token.text == name || token.text == name + "/")) line = token.line;
  }
  return line;
}

// Walks the tokens once, tracking whether a port_forward is open and how many have begun; a child
// of the second one gets port_forward 1. The `tag` pointers stay valid only while `tokens` lives
// and its list is not changed.
std::vector<ELEMENT_AT> find_elements(const JOB_TOKENS& tokens, const std::string& name) {
  std::vector<ELEMENT_AT> found;
  int port_forwards = 0;
  bool inside = false;
  const std::vector<JOB_TOKEN>& list = tokens.tokens;
  for (size_t i = 0; i < list.size(); ++i) {
    const JOB_TOKEN& token = list[i];
    if (!token.is_tag) continue;
    if (token.text == "port_forward") {
      inside = true;
      ++port_forwards;
    } else if (token.text == "/port_forward") {
      inside = false;
    }
    if (token.text != name && token.text != name + "/") continue;
    ELEMENT_AT at;
    at.tag = &token;
    at.in_port_forward = inside;
    at.port_forward = inside ? port_forwards - 1 : -1;
    // A value is taken only from start tag, one text and matching end tag in a row; with anything
    // else between, it stays "".
    if (token.text == name && i + 2 < list.size() && !list[i + 1].is_tag && list[i + 2].is_tag &&
        list[i + 2].text == "/" + name) {
      at.value = list[i + 1].text;
    }
    found.push_back(at);
  }
  return found;
}
