#include "tools/job_tokens.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "xml/xml_reader.h"

namespace {

// Line and column of byte offsets that only grow: each call counts the
// line feeds from the last one on, so a whole file costs one pass.
struct LINE_COUNTER {
  const std::string& text;
  size_t at = 0;
  int line = 1;
  size_t line_start = 0;

  void advance(size_t position) {
    position = std::min(position, text.size());
    if (position < at) {  // never for the reader's tokens; kept correct anyway
      at = 0;
      line = 1;
      line_start = 0;
    }
    for (; at < position; ++at) {
      if (text[at] == '\n') {
        ++line;
        line_start = at + 1;
      }
    }
  }
  int line_of(size_t position) {
    advance(position);
    return line;
  }
  int column_of(size_t position) {
    advance(position);
    return static_cast<int>(position - line_start) + 1;
  }
};

int line_at(const std::string& text, size_t position) {
  position = std::min(position, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + position, '\n'));
}

// Where the token just read starts, searched for in the bytes the reader
// consumed for it: "<name" or "</name" for a tag, the start of the text
// otherwise; the first byte that is not blank when neither is found.
size_t token_start(const std::string& text, size_t from, size_t to, const char* token, bool tag) {
  std::string_view span(text.data() + from, to - from);
  std::string wanted;
  if (tag) {
    wanted = std::string("<") + token;
    if (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
  } else {
    wanted = std::string(token).substr(0, 16);
  }
  if (!wanted.empty()) {
    size_t found = span.find(wanted);
    if (found != std::string::npos) return from + found;
  }
  size_t first = span.find_first_not_of(" \t\r\n\v\f");
  return first == std::string::npos ? from : from + first;
}

// One past the token's last byte: the '>' of a tag, the last byte of a text
// that is not blank (nor the '<' the reader may have taken after it).
size_t token_end(const std::string& text, size_t start, size_t to, bool tag) {
  to = std::min(to, text.size());
  if (tag) {
    size_t close = text.find('>', start);
    return close == std::string::npos || close >= to ? to : close + 1;
  }
  size_t end = to;
  while (end > start && (text[end - 1] == '<' || strchr(" \t\r\n\v\f", text[end - 1]))) --end;
  return end > start ? end : start + 1;
}

// The first tag that is no declaration, comment or processing instruction.
size_t root_start(const std::string& text, size_t to) {
  for (size_t at = text.find('<'); at != std::string::npos && at < to;
       at = text.find('<', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] != '?' && text[at + 1] != '!') return at;
  }
  return 0;
}

long position_of(FILE* file, long fallback) {
  long position = ftell(file);
  return position < 0 ? fallback : position;
}

}  // namespace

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
  LINE_COUNTER lines{text};
  if (out.root_ok) {
    while (!reader.next_tag()) {
      long position = position_of(file, previous);
      JOB_TOKEN token;
      token.text = reader.token;
      token.is_tag = reader.token_is_tag;
      size_t to = static_cast<size_t>(std::max(previous, position));
      size_t start =
          token_start(text, static_cast<size_t>(previous), to, reader.token, reader.token_is_tag);
      size_t end = token_end(text, start, to, reader.token_is_tag);
      token.offset = start;
      token.line = lines.line_of(start);
      token.column = lines.column_of(start);
      bool one_line = memchr(text.data() + start, '\n', end - start) == nullptr;
      token.end_column = one_line ? token.column + static_cast<int>(end - start) : 0;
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

const JOB_TOKEN* last_element_tag(const JOB_TOKENS& tokens, const std::string& name) {
  const JOB_TOKEN* last = nullptr;
  for (const JOB_TOKEN& token : tokens.tokens) {
    if (token.is_tag && (token.text == name || token.text == name + "/")) last = &token;
  }
  return last;
}

int last_element_line(const JOB_TOKENS& tokens, const std::string& name) {
  const JOB_TOKEN* last = last_element_tag(tokens, name);
  return last ? last->line : 0;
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
