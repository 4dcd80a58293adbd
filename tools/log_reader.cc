/*
 * Streams a plain or gzip file through zlib in 128 KiB pieces and hands each line to a callback.
 * Lines that lie whole in one piece are passed as views of the buffer; those that cross pieces are
 * gathered in `line`, up to kMaxLineBytes.
 */
#include "tools/log_reader.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

LOG_READ_RESULT read_log_lines_with(const std::string& path, size_t max_bytes,
                                    void (*sink)(void*, std::string_view), void* context) {
  LOG_READ_RESULT result;
  // gzread passes a file that is not gzip through unchanged.
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) {
    // gzopen can fail without setting errno, hence the fallback.
    result.error = strerror(errno ? errno : ENOENT);
    return result;
  }
  gzbuffer(file, 1 << 17);
  result.opened = true;
  // The sink receives views into this buffer, valid only during the call; a sink that starts
  // another read on the same thread would overwrite it.
  static thread_local char buffer[1 << 17];
  std::string line;
  bool skipping = false;  // inside the cut-off rest of a long line
  for (;;) {
    int count = gzread(file, buffer, sizeof buffer);
    if (count < 0) {
      result.damaged = true;
      int code = 0;
      result.error = gzerror(file, &code);
      break;
    }
    if (count == 0) break;
    size_t usable = static_cast<size_t>(count);
    // A file of exactly `max_bytes` is not marked truncated: the next gzread returns 0 and ends
    // the loop.
    if (result.bytes + usable > max_bytes) {
      usable = max_bytes - result.bytes;
      result.truncated = true;
    }
    result.bytes += usable;
    const char* at = buffer;
    const char* end = buffer + usable;
    while (at < end) {
      const char* newline = static_cast<const char*>(memchr(at, '\n', end - at));
      const char* stop = newline ? newline : end;
      if (!skipping) {
        if (line.empty() && newline) {
          // The whole line is in the buffer: no copy.
          size_t length = static_cast<size_t>(stop - at);
          if (length > kMaxLineBytes) length = kMaxLineBytes;
          sink(context, std::string_view(at, length));
        } else {
          size_t room = kMaxLineBytes - line.size();
          size_t length = static_cast<size_t>(stop - at);
          line.append(at, length < room ? length : room);
          // The line is full but its end has not come: the rest is dropped, and the sink gets the
          // cut line when the newline arrives.
          if (line.size() >= kMaxLineBytes && !newline) skipping = true;
          if (newline) {
            sink(context, line);
            line.clear();
          }
        }
      } else if (newline) {
        sink(context, line);
        line.clear();
        skipping = false;
      }
      at = newline ? newline + 1 : end;
    }
    if (result.truncated) break;
  }
  // The last line may lack a newline, or be cut by the size bound or by damage.
  if (!line.empty()) sink(context, line);
  if (!result.damaged && !result.truncated) {
    // gzread reports a gzip stream cut short only through gzerror.
    int code = Z_OK;
    // The message belongs to `file`, so it is copied before gzclose.
    const char* message = gzerror(file, &code);
    if (code != Z_OK && code != Z_STREAM_END) {
      result.damaged = true;
      result.error = message;
    }
  }
  gzclose(file);
  return result;
}
