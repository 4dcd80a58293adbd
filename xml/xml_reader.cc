#include "xml/xml_reader.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ASCII white space only, independent of the locale.
inline bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `tag` is "/" followed by `name`.
bool is_end_tag_of(const char* tag, const char* name) {
  return tag[0] == '/' && tag[1] == name[0] && strcmp(tag + 1, name) == 0;
}

// `tag` is `name` followed by "/" (the self-closing form).
bool is_self_closing_of(const char* tag, const char* name) {
  // The accessors try many names on each tag; most differ in the first byte.
  if (tag[0] != name[0] && name[0] != 0) return false;
  size_t n = strlen(name);
  return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == 0;
}

// Consumes a comment whose "<!--" has been read, up to and including "-->".
// Only the last three characters matter for the end, so the window is three
// characters, seeded with the "!--" already read.
int scan_comment(STREAM_IO& stream) {
  char a = '!', b = '-', c = '-';
  for (;;) {
    int ch = stream.get_char();
    if (ch == EOF) return TOKEN_END;
    a = b;
    b = c;
    c = static_cast<char>(ch);
    if (a == '-' && b == '-' && c == '>') return TOKEN_COMMENT;
  }
}

// Reads a CDATA section whose "<![CDATA[" has been read. Its characters,
// "]]>" included, are stored from the start of `buf`, at most len - 9 of
// them; the rest is read and dropped until the end of input.
int scan_cdata(STREAM_IO& stream, char* buf, int len) {
  int room = len - 9;
  int n = 0;
  for (;;) {
    int ch = stream.get_char();
    if (ch == EOF) {
      buf[n] = 0;
      return TOKEN_END;
    }
    if (n < room) {
      buf[n++] = static_cast<char>(ch);
      // Earlier '>' were checked already, so only a "]]>" ending here is new.
      if (ch == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
        buf[n - 3] = 0;
        return TOKEN_CDATA;
      }
    }
  }
}

// A set of bytes looked up by getc's result plus one, so that EOF (-1) and
// NUL, which ends the input as well, are members of every set.
struct BYTE_SET {
  bool has[257];
  bool contains(int c) const { return has[c + 1]; }
};

constexpr BYTE_SET byte_set(const char* members) {
  BYTE_SET set{};
  set.has[0] = true;  // EOF
  set.has[1] = true;  // NUL
  for (; *members != 0; ++members) set.has[static_cast<unsigned char>(*members) + 1] = true;
  return set;
}

// The bytes at which the name or the attribute loop of scan_tag must look
// closer; every other byte is stored or dropped without further tests.
constexpr BYTE_SET kNameStops = byte_set("> \t\n\v\f\r");
constexpr BYTE_SET kAttributeStops = byte_set(">/");
// The bytes that end a text.
constexpr BYTE_SET kTextStops = byte_set("<");

// True when `ch` ends the tag being scanned: the end of input (NUL counts
// as one, for every later read too) gives TOKEN_END, a '>' TOKEN_TAG.
inline bool ends_tag(int ch, STREAM_IO& stream, int& result) {
  if (ch == EOF || ch == 0) {
    stream.at_end = true;
    result = TOKEN_END;
    return true;
  }
  if (ch == '>') {
    result = TOKEN_TAG;
    return true;
  }
  return false;
}

// Scans a tag after its '<' into `buf`: the name up to the first white space
// plus every '/' anywhere in the tag; the other characters after the name go
// to `attr_buf` when given. Recognises comments and CDATA sections. `buf`
// never receives white space; `len` is at least 1.
int scan_tag(STREAM_IO& stream, char* buf, int len, char* attr_buf, int attr_len) {
  char* end = buf;  // the name so far is [buf, end)
  char* const last = buf + (len - 1);
  int attr_n = 0;
  int result = TOKEN_END;
  // Where the end of the name is when it is next compared with "!--" or
  // "![CDATA["; null once it can be neither or `buf` is too short for it.
  char* markup_check = buf + 1;
  FILE* file = stream.file;
  if (stream.at_end || file == nullptr) goto done;
  // The name, up to the white space that ends it (which is dropped). Every
  // byte so far is in `buf`, so a comment or CDATA shows by its first bytes.
  for (;;) {
    int ch = getc_unlocked(file);
    if (kNameStops.contains(ch)) {
      if (ends_tag(ch, stream, result)) goto done;
      break;  // white space
    }
    if (end >= last) {
      result = TOKEN_OVERFLOW;
      goto done;
    }
    *end++ = static_cast<char>(ch);
    if (end == markup_check) {
      if (end == buf + 1) {
        markup_check = ch == '!' && last - buf >= 3 ? buf + 3 : nullptr;
      } else if (end == buf + 3) {
        if (memcmp(buf, "!--", 3) == 0) {
          buf[0] = 0;
          if (attr_buf != nullptr) attr_buf[0] = 0;
          return scan_comment(stream);
        }
        markup_check = last - buf >= 8 ? buf + 8 : nullptr;
      } else {
        if (memcmp(buf, "![CDATA[", 8) == 0) {
          if (attr_buf != nullptr) attr_buf[0] = 0;
          return scan_cdata(stream, buf, len);
        }
        markup_check = nullptr;
      }
    }
  }
  // The attributes; a '/' among them still belongs to the name.
  for (;;) {
    int ch = getc_unlocked(file);
    if (kAttributeStops.contains(ch)) {
      if (ends_tag(ch, stream, result)) goto done;
      if (end >= last) {
        result = TOKEN_OVERFLOW;
        goto done;
      }
      *end++ = '/';
    } else if (attr_buf != nullptr && attr_n < attr_len - 1) {
      attr_buf[attr_n++] = static_cast<char>(ch);
    }
  }
done:
  *end = 0;
  if (attr_buf != nullptr) attr_buf[attr_n] = 0;
  return result;
}

// Reads the end tag that must follow a value.
bool read_end_tag(XML_READER& reader, const char* name) {
  char buf[XML_READER::kValueSize];
  bool is_tag;
  return reader.read_token(buf, sizeof buf, is_tag) == TOKEN_TAG && is_end_tag_of(buf, name);
}

// The common skeleton of the numeric accessors: reads the value text of the
// element `name` into `buf`. Returns false when the element is malformed;
// `*empty` tells an empty element (start tag directly followed by end tag).
bool read_value_text(XML_READER& reader, const char* name, char* buf, bool* empty) {
  bool is_tag;
  int result = reader.read_token(buf, XML_READER::kValueSize, is_tag);
  *empty = false;
  if (result == TOKEN_TAG) {
    *empty = is_end_tag_of(buf, name);
    return *empty;
  }
  return result == TOKEN_TEXT || result == TOKEN_CDATA;
}

}  // namespace

void STREAM_IO::unget_char(int c) {
  if (c == EOF || file == nullptr) return;
  ungetc(c, file);
}

int STREAM_IO::printf(const char* format, ...) {
  if (file == nullptr) return -1;
  va_list args;
  va_start(args, format);
  int n = vfprintf(file, format, args);
  va_end(args);
  return n;
}

int XML_READER::read_token(char* buf, int len, bool& tag_flag, char* attr_buf, int attr_len) {
  tag_flag = false;
  if (attr_buf != nullptr) {
    if (attr_len > 0) {
      attr_buf[0] = 0;
    } else {
      attr_buf = nullptr;
    }
  }
  if (buf == nullptr || len <= 0) return TOKEN_OVERFLOW;
  buf[0] = 0;
  for (;;) {
    int ch;
    do {
      ch = stream.get_char();
    } while (is_blank(ch));
    if (ch == EOF) return TOKEN_END;

    if (ch != '<') {
      // A byte was read, so the stream has its FILE and is not at its end.
      FILE* file = stream.file;
      int n = 0;
      for (;;) {
        if (n >= len - 1) {
          buf[n] = 0;
          text_overflowed = true;
          return TOKEN_OVERFLOW;
        }
        buf[n++] = static_cast<char>(ch);
        ch = getc_unlocked(file);
        if (kTextStops.contains(ch)) {
          if (ch == '<') break;
          stream.at_end = true;
          buf[n] = 0;
          return TOKEN_END;  // a text must be followed by a tag
        }
      }
      stream.unget_char(ch);
      // The text starts with a byte that is not blank; only its end is trimmed.
      while (n > 0 && is_blank(buf[n - 1])) --n;
      buf[n] = 0;
      return TOKEN_TEXT;
    }

    int result = scan_tag(stream, buf, len, attr_buf, attr_len);
    if (result == TOKEN_COMMENT) continue;
    if (result == TOKEN_CDATA) trim_blanks(buf);
    tag_flag = result == TOKEN_TAG;
    return result;
  }
}

bool XML_READER::next_tag(char* attr_buf, int attr_len) {
  int result = read_token(token, kTokenSize, token_is_tag, attr_buf, attr_len);
  if (result == TOKEN_END || result == TOKEN_OVERFLOW) return true;
  if (strnlen(token, kTokenCut + 1) > kTokenCut) token[kTokenCut] = 0;
  return false;
}

bool XML_READER::expect_root(const char* name) {
  char buf[kValueSize];
  bool is_tag;
  if (read_token(buf, sizeof buf, is_tag) != TOKEN_TAG) return false;
  if (strstr(buf, "?xml") != nullptr) {
    if (read_token(buf, sizeof buf, is_tag) != TOKEN_TAG) return false;
  }
  return strcmp(buf, name) == 0;
}

bool XML_READER::matches(const char* name) const {
  return token[0] == name[0] && strcmp(token, name) == 0;
}

namespace {

// The skeleton of the numeric accessors: the element's value text (an empty
// element reads as 0), converted by `convert`, which refuses a text it
// cannot read whole, then the end tag.
template <typename T, typename CONVERT>
bool read_number(XML_READER& reader, const char* name, T& value, CONVERT convert) {
  if (!reader.matches(name)) return false;
  char buf[XML_READER::kValueSize];
  bool empty;
  if (!read_value_text(reader, name, buf, &empty)) return false;
  if (empty) {
    value = 0;
    return true;
  }
  T converted;
  if (!convert(buf, converted)) return false;
  if (!read_end_tag(reader, name)) return false;
  value = converted;
  return true;
}

}  // namespace

bool XML_READER::read_int_element(const char* name, int& value) {
  return read_number(*this, name, value, [](const char* text, int& out) {
    char* end;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (*end != 0 || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
  });
}

bool XML_READER::read_double_element(const char* name, double& value) {
  return read_number(*this, name, value, [](const char* text, double& out) {
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    // strtod also reads "nan" and "inf" without complaint; no element of
    // this system's files means either, and a NaN duration never ends a job.
    if (*end != 0 || errno == ERANGE || !isfinite(v)) return false;
    out = v;
    return true;
  });
}

bool XML_READER::read_duration_element(const char* name, double& value) {
  return read_number(*this, name, value, [](const char* text, double& out) {
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (*end != 0 || errno == ERANGE || !isfinite(v) || v < 0) return false;
    out = v;
    return true;
  });
}

bool XML_READER::read_uint64_element(const char* name, uint64_t& value) {
  return read_number(*this, name, value, [](const char* text, uint64_t& out) {
    // strtoull would wrap a negative number around; it is out of range.
    if (text[0] == '-') return false;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (*end != 0 || errno == ERANGE) return false;
    out = v;
    return true;
  });
}

bool XML_READER::read_flag_element(const char* name, bool& value) {
  if (is_self_closing_of(token, name)) {
    value = true;
    return true;
  }
  if (!matches(name)) return false;
  char buf[kValueSize];
  bool empty;
  if (!read_value_text(*this, name, buf, &empty) || empty) return false;
  char* end;
  long v = strtol(buf, &end, 0);
  if (*end != 0) return false;
  if (!read_end_tag(*this, name)) return false;
  value = v != 0;
  return true;
}

bool XML_READER::read_text_element(const char* name, char* buf, int len) {
  if (buf == nullptr || len <= 0) return false;
  if (is_self_closing_of(token, name)) {
    buf[0] = 0;
    return true;
  }
  if (!matches(name)) return false;
  bool is_tag;
  text_overflowed = false;
  int result = read_token(buf, len, is_tag);
  if (result == TOKEN_OVERFLOW && text_overflowed && cut_long_texts) {
    // A text too long for its field is cut to the field, as fixed-size
    // fields are everywhere, and the rest of the file is still read.
    int ch;
    do {
      ch = stream.get_char();
    } while (ch != EOF && ch != '<');
    if (ch == EOF) return false;
    stream.unget_char(ch);
    size_t n = strlen(buf);
    while (n > 0 && is_blank(buf[n - 1])) --n;
    buf[n] = 0;
    fprintf(stderr, "XML text of <%s> is longer than %d bytes; it was cut there\n", name, len - 1);
    result = TOKEN_TEXT;
  }
  if (result == TOKEN_TAG) {
    bool empty = is_end_tag_of(buf, name);
    buf[0] = 0;
    return empty;
  }
  if (result != TOKEN_TEXT && result != TOKEN_CDATA) return false;
  if (!read_end_tag(*this, name)) return false;
  if (result == TOKEN_TEXT) decode_entities(buf);
  return true;
}

bool XML_READER::read_string_element(const char* name, std::string& value) {
  if (is_self_closing_of(token, name)) {
    value.clear();
    return true;
  }
  if (!matches(name)) return false;
  char* work = static_cast<char*>(malloc(kStringWorkSize));
  if (work == nullptr) return false;
  bool ok = read_text(name, work, kStringWorkSize);
  if (ok) value.assign(work);
  free(work);
  return ok;
}

void XML_READER::skip_element(const char* name, bool verbose, const char* where) {
  if (verbose) {
    fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", name, where ? where : "");
  }
  if (strchr(name, '/') != nullptr) return;

  // The names of the open elements, each ended by a NUL; the innermost is
  // last. Kept on the heap rather than the call stack so that deeply nested
  // input cannot exhaust the stack.
  std::string open(name);
  open.push_back(0);
  size_t innermost = 0;  // offset of the innermost name in `open`

  char buf[kValueSize];
  for (;;) {
    if (stream.at_end || stream.file == nullptr) return;
    FILE* file = stream.file;
    int ch;
    do {
      ch = getc_unlocked(file);
    } while (!kTextStops.contains(ch));
    if (ch != '<') {
      stream.at_end = true;
      return;
    }
    int result = scan_tag(stream, buf, sizeof buf, nullptr, 0);
    if (result == TOKEN_END) return;
    if (result != TOKEN_TAG) continue;  // comment, CDATA, or a tag too long
    if (is_end_tag_of(buf, open.c_str() + innermost)) {
      if (innermost == 0) return;
      open.resize(innermost);
      size_t previous = innermost >= 2 ? open.rfind('\0', innermost - 2) : std::string::npos;
      innermost = previous == std::string::npos ? 0 : previous + 1;
    } else if (strchr(buf, '/') == nullptr) {
      innermost = open.size();
      open.append(buf);
      open.push_back(0);
    }
  }
}

void trim_blanks(char* text) {
  if (text == nullptr) return;
  char* start = text;
  while (is_blank(static_cast<unsigned char>(*start))) ++start;
  size_t n = strlen(start);
  while (n > 0 && is_blank(static_cast<unsigned char>(start[n - 1]))) --n;
  if (start != text) memmove(text, start, n);
  text[n] = 0;
}

void decode_entities(char* text) {
  if (text == nullptr) return;
  static const struct {
    const char* name;
    size_t len;
    char ch;
  } kNamed[] = {
      {"&lt;", 4, '<'},    {"&gt;", 4, '>'},  {"&quot;", 6, '"'},
      {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
  };
  const char* in = text;
  char* out = text;
  while (*in != 0) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool replaced = false;
    for (const auto& e : kNamed) {
      if (strncmp(in, e.name, e.len) == 0) {
        *out++ = e.ch;
        in += e.len;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
      const char* p = in + 2;
      unsigned value = 0;
      while (*p >= '0' && *p <= '9') value = (value * 10 + (*p++ - '0')) % 256;
      if (*p == ';') ++p;
      *out++ = static_cast<char>(value);
      in = p;
      continue;
    }
    *out++ = *in++;  // a lone '&', or "&#" without digits, stays as it is
  }
  *out = 0;
}
