/*
 * Searches a log for its first complete process id line. Text and open files go through the same
 * scanner, which gathers bytes until a line feed and hands the finished line to the parser.
 * Everything after the first match is ignored, and the caller's pid is written only on success.
 */
#include "vm/process_id.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Digits at `pos` (at least one); false when none or over INT_MAX.
bool read_number(const std::string& text, size_t& pos, long long& value) {
  size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    // Checked after each digit, so the value cannot overflow long long however long the number is:
    // 99999999999999 already stops at its tenth digit.
    if (value > INT_MAX) return false;
    ++pos;
  }
  return pos > start;
}

bool read_char(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

bool parse_process_id_line(const std::string& line, int& pid) {
  static const char kLabel[] = "Process ID:";
  size_t pos = 0;
  long long part;
  // The stamp: hours:minutes:seconds.fraction.
  if (!read_number(line, pos, part) || !read_char(line, pos, ':') ||
      !read_number(line, pos, part) || !read_char(line, pos, ':') ||
      !read_number(line, pos, part) || !read_char(line, pos, '.') ||
      !read_number(line, pos, part)) {
    return false;
  }
  if (pos >= line.size() || !is_blank(line[pos])) return false;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  // `pos` is at most line.size() here, so compare cannot throw; a rest shorter than the label just
  // differs.
  if (line.compare(pos, sizeof(kLabel) - 1, kLabel) != 0) return false;
  pos += sizeof(kLabel) - 1;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  long long value;
  if (!read_number(line, pos, value) || value <= 0) return false;
  while (pos < line.size() && (is_blank(line[pos]) || line[pos] == '\r')) ++pos;
  if (pos != line.size()) return false;
  pid = static_cast<int>(value);
  return true;
}

bool PROCESS_ID_SCANNER::feed(const char* data, size_t size) {
  while (size > 0 && !found()) {
    const char* feed = static_cast<const char*>(memchr(data, '\n', size));
    size_t part = feed ? static_cast<size_t>(feed - data) : size;
    if (!overlong_) {
      if (line_.size() + part > kMaxPidLineBytes) {
        // The flag stays set until the next line feed. Without it the tail of a long line would be
        // gathered as a line of its own and could match.
        overlong_ = true;
        line_.clear();
      } else {
        line_.append(data, part);
      }
    }
    // The unfinished line stays in line_, and the next call continues it.
    if (!feed) break;
    int value = 0;
    if (!overlong_ && parse_process_id_line(line_, value)) pid_ = value;
    line_.clear();
    overlong_ = false;
    data += part + 1;
    size -= part + 1;
  }
  return found();
}

bool parse_process_id(const std::string& log, int& pid) {
  PROCESS_ID_SCANNER scanner;
  if (!scanner.feed(log.data(), log.size())) return false;
  pid = scanner.pid();
  return true;
}

bool scan_process_id(int fd, int& pid) {
  constexpr size_t kChunk = 65536;
  // On the heap: the caller's stack may be small.
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  PROCESS_ID_SCANNER scanner;
  for (;;) {
    ssize_t n = read(fd, buffer.get(), kChunk);
    // A signal can interrupt read before it delivers data; that is no end of the log.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (scanner.feed(buffer.get(), static_cast<size_t>(n))) {
      pid = scanner.pid();
      return true;
    }
  }
  return false;
}
