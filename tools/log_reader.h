// Reading a stderr.txt as admins have it: plain or gzip-compressed, line by
// line, with bounded memory. A line longer than kMaxLineBytes is cut (the
// rest skipped), and a file stops being read after `max_bytes` of
// uncompressed text, so a huge or hostile file cannot take the machine.
#ifndef VMPILOT_TOOLS_LOG_READER_H_
#define VMPILOT_TOOLS_LOG_READER_H_

#include <stddef.h>

#include <string>
#include <string_view>

constexpr size_t kMaxLineBytes = 8192;
constexpr size_t kDefaultMaxFileBytes = 64u << 20;

struct LOG_READ_RESULT {
  bool opened = false;
  bool damaged = false;    // a gzip stream that ends early or is corrupt
  bool truncated = false;  // stopped at the size bound
  size_t bytes = 0;        // uncompressed bytes read
  std::string error;
};

// Calls `line` for each line (without its '\n') of the file at `path`.
// A gzip file is recognised by its magic bytes, whatever its name.
template <typename LINE_FN>
LOG_READ_RESULT read_log_lines(const std::string& path, size_t max_bytes, LINE_FN&& line);

// The untemplated core: `sink(context, line)`.
LOG_READ_RESULT read_log_lines_with(const std::string& path, size_t max_bytes,
                                    void (*sink)(void*, std::string_view), void* context);

template <typename LINE_FN>
LOG_READ_RESULT read_log_lines(const std::string& path, size_t max_bytes, LINE_FN&& line) {
  return read_log_lines_with(
      path, max_bytes,
      [](void* context, std::string_view text) { (*static_cast<LINE_FN*>(context))(text); }, &line);
}

#endif  // VMPILOT_TOOLS_LOG_READER_H_
