// Reading a stderr.txt as admins have it: plain or gzip-compressed, line by
// line, with bounded memory. A line longer than kMaxLineBytes is cut (the
// rest skipped). A file longer than `max_bytes` of uncompressed text is read
// at its head and its tail (the end of a run is at the end of the file), the
// middle skipped, so a huge or hostile file cannot take the machine. Only
// regular files are read: a FIFO, a device or a socket is refused at once,
// without blocking.
#ifndef VMPILOT_TOOLS_LOG_READER_H_
#define VMPILOT_TOOLS_LOG_READER_H_

#include <stddef.h>

#include <string>
#include <string_view>

constexpr size_t kMaxLineBytes = 8192;
constexpr size_t kDefaultMaxFileBytes = 64u << 20;
// A gzip file is decompressed at most this many times `max_bytes` while
// looking for its tail; past that the tail is given up.
constexpr size_t kMaxGzipSkipFactor = 16;
constexpr size_t kNoGap = static_cast<size_t>(-1);

// The part of `max_bytes` kept for the tail of a long file.
size_t log_tail_bytes(size_t max_bytes);

struct LOG_READ_RESULT {
  bool opened = false;
  bool damaged = false;    // a gzip stream that ends early or is corrupt
  bool truncated = false;  // longer than the bound: read at head and tail
  bool binary = false;     // NUL bytes in what was read
  size_t bytes = 0;        // uncompressed bytes read (head and tail)
  size_t lines = 0;        // lines passed on
  unsigned long long skipped_bytes = 0;
  // The number of lines passed on before the skipped middle; kNoGap when
  // nothing was skipped.
  size_t lines_before_gap = kNoGap;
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
