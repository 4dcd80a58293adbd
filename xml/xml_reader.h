// A small pull parser for the XML files vmpilot reads.
//
// XML_READER knows tags, text, comments and CDATA sections, nothing more. It
// never builds a tree: the caller asks for the next tag with next_tag(),
// compares it with matches() and reads known elements with the typed
// accessors. Attribute text is handed out only as one raw string, and only
// when the caller passes an attribute buffer. All buffers are fixed arrays
// except the work buffer of read_string().
//
// STREAM_IO is the character stream under the reader: one FILE, read through
// its own buffering, where a NUL byte ends the input exactly like end of file.
#ifndef VMPILOT_XML_XML_READER_H_
#define VMPILOT_XML_XML_READER_H_

#include <stdint.h>
#include <stdio.h>

#include <string>

// Results of read_token() and of the scanning steps beneath it.
constexpr int TOKEN_COMMENT = 1;   // a comment was consumed (never returned by read_token)
constexpr int TOKEN_END = 2;       // end of input, or input ended inside a token
constexpr int TOKEN_CDATA = 3;     // a CDATA section; its content is in the buffer
constexpr int TOKEN_TAG = 4;       // a tag; its name is in the buffer
constexpr int TOKEN_TEXT = 5;      // text up to the next '<'
constexpr int TOKEN_OVERFLOW = 6;  // the token did not fit the buffer

// Character stream over a FILE it neither opens nor closes.
struct STREAM_IO {
  FILE* file = nullptr;
  // Set once a NUL byte or the end of the file was read; later reads stay at
  // the end so that a NUL cannot be skipped over.
  bool at_end = false;

  void attach_file(FILE* f) {
    file = f;
    at_end = false;
  }

  // The next byte as 0..255, or EOF at the end of the file or at a NUL byte.
  int get_char() {
    if (at_end || file == nullptr) return EOF;
    int c = getc_unlocked(file);
    if (c == EOF || c == 0) {
      at_end = true;
      return EOF;
    }
    return c;
  }

  // Pushes one character back; one level is guaranteed. EOF is ignored.
  void unget_char(int c);

  // Formatted output to the FILE; returns the count written (negative on error).
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

struct XML_READER {
  static constexpr int kTokenSize = 4096;
  // Longest token next_tag() leaves in `token`.
  static constexpr int kTokenCut = 246;
  // Buffers of the typed accessors, expect_root() and skip_element().
  static constexpr int kValueSize = 256;
  static constexpr int kStringWorkSize = 262144;
  // Set by read_token when a text (not a tag) did not fit its buffer.
  bool text_overflowed = false;
  // read_text cuts a text too long for its buffer there (with a message)
  // and reads on, instead of failing.
  bool cut_long_texts = false;

  // The current token: a tag name without brackets ("/name" for an end tag,
  // "name/" for a self-closing one), or the trimmed text or CDATA content.
  char token[kTokenSize];
  bool token_is_tag;
  STREAM_IO& stream;

  explicit XML_READER(STREAM_IO& s) : token_is_tag(false), stream(s) { token[0] = 0; }

  // Reads the first tag (after an optional "<?xml ...?>" declaration); true
  // when it is `name`. Attributes of the root tag are ignored.
  bool expect_root(const char* name);

  // Scans the next token into `token`. Returns true at end of input or on
  // overflow (the document ended without its closing tag), false when a
  // token was read. With `attr_buf`, a tag's attribute text is left in it.
  bool next_tag(char* attr_buf = nullptr, int attr_len = 0);

  // `token` equals `name` exactly.
  bool matches(const char* name) const;

  // Typed accessors. Each returns true only when `token` is the start tag
  // `name` and the whole element (value and end tag) was read; only then is
  // `value` written. False with nothing consumed when `token` is another
  // name; false after consuming input when the element is malformed.
  // An empty element gives 0 for the numbers; read_flag takes "<name/>" as
  // true and refuses an empty element.
  bool read_int(const char* name, int& value) {
    return may_be(name) && read_int_element(name, value);
  }
  bool read_double(const char* name, double& value) {
    return may_be(name) && read_double_element(name, value);
  }
  // A double that must not be negative (a duration): a negative value is
  // refused like a malformed number.
  bool read_duration(const char* name, double& value) {
    return may_be(name) && read_duration_element(name, value);
  }
  bool read_uint64(const char* name, uint64_t& value) {
    return may_be(name) && read_uint64_element(name, value);
  }
  bool read_flag(const char* name, bool& value) {
    return may_be(name) && read_flag_element(name, value);
  }
  // Text values are trimmed and, unless they came from CDATA, entity-decoded.
  // read_text reads into `buf` directly, so it may hold a partial value after
  // a failure; a value needs at most len - 1 characters.
  bool read_text(const char* name, char* buf, int len) {
    return may_be(name) && read_text_element(name, buf, len);
  }
  bool read_string(const char* name, std::string& value) {
    return may_be(name) && read_string_element(name, value);
  }

  // Callers try the accessors on each tag in turn, and most names differ
  // from the tag in the first byte; such a name can be neither `name` nor
  // "name/", so it is refused before any call.
  bool may_be(const char* name) const { return token[0] == name[0] || name[0] == 0; }
  // The accessors' work, for a `token` that may be the element.
  bool read_int_element(const char* name, int& value);
  bool read_double_element(const char* name, double& value);
  bool read_duration_element(const char* name, double& value);
  bool read_uint64_element(const char* name, uint64_t& value);
  bool read_flag_element(const char* name, bool& value);
  bool read_text_element(const char* name, char* buf, int len);
  bool read_string_element(const char* name, std::string& value);

  // Consumes input through the end tag of the element `name` whose start tag
  // was just read, passing over nested elements (same name included) whole.
  // With `verbose`, first says so on standard error, naming `where`.
  void skip_element(const char* name, bool verbose, const char* where);

  // One scanning step into any buffer of `len` bytes (comments are skipped).
  // Returns TOKEN_TEXT, TOKEN_TAG, TOKEN_CDATA, TOKEN_END or TOKEN_OVERFLOW;
  // `tag_flag` is true only for TOKEN_TAG. `buf` is always terminated when
  // len > 0.
  int read_token(char* buf, int len, bool& tag_flag, char* attr_buf = nullptr, int attr_len = 0);
};

// Removes leading and trailing white space in place. White space is ASCII
// only (space, \t, \n, \v, \f, \r); bytes of 128 and above never are.
void trim_blanks(char* text);

// Replaces &lt; &gt; &quot; &apos; &amp; and decimal &#N; references in
// place (&#N gives the byte N modulo 256); any other '&' is kept as it is.
void decode_entities(char* text);

#endif  // VMPILOT_XML_XML_READER_H_
