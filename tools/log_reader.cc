/*
 * Passes the lines of a plain or gzip file to a callback while holding a bounded part of it in
 * memory. The first head_bytes go straight through LINE_SPLITTER; what follows collects in a
 * rolling tail, which goes through the same splitter once the input ends. A long plain file is
 * sought past its middle, whereas a gzip stream has to be decompressed through it. When bytes were
 * skipped, the splitter is flushed at the gap so that text from its two sides cannot join into one
 * line.
 */
#include "tools/log_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace {

// Splits text into lines, cutting lines longer than kMaxLineBytes.
struct LINE_SPLITTER {
  LINE_SPLITTER(void (*sink_fn)(void*, std::string_view), void* sink_context, size_t* line_count)
      : sink(sink_fn), context(sink_context), lines(line_count) {}
  void (*sink)(void*, std::string_view);
  void* context;
  size_t* lines;
  // The start of a line whose newline has not arrived yet, carried from one feed() to the next.
  std::string line;
  bool skipping = false;  // inside the cut-off rest of a long line

  void emit(std::string_view text) {
    *lines += 1;
    sink(context, text);
  }

  void feed(const char* at, const char* end) {
    while (at < end) {
      const char* newline = static_cast<const char*>(memchr(at, '\n', end - at));
      const char* stop = newline ? newline : end;
      if (!skipping) {
        // A view into the caller's buffer is possible only with nothing pending; otherwise the
        // pieces have to be joined in `line` first.
        if (line.empty() && newline) {
          // The whole line is in the buffer: no copy.
          size_t length = std::min(static_cast<size_t>(stop - at), kMaxLineBytes);
          emit(std::string_view(at, length));
        } else {
          size_t room = kMaxLineBytes - line.size();
          size_t length = static_cast<size_t>(stop - at);
          line.append(at, std::min(length, room));
          // The cut line is not emitted yet: that waits for its newline or flush(), so a long line
          // spread over several buffers still counts once.
          if (line.size() >= kMaxLineBytes && !newline) skipping = true;
          if (newline) {
            emit(line);
            line.clear();
          }
        }
      } else if (newline) {
        emit(line);
        line.clear();
        skipping = false;
      }
      at = newline ? newline + 1 : end;
    }
  }

  // Passes on a last line that has no newline. Text that ends in a newline leaves `line` empty, so
  // no extra empty line appears.
  void flush() {
    if (!line.empty()) emit(line);
    line.clear();
    skipping = false;
  }
};

const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

// With 64 MiB a quarter would be 16 MiB, so the cap of 4 MiB applies and 60 MiB remain for the
// head; with 8 MiB the tail gets 2 MiB.
size_t log_tail_bytes(size_t max_bytes) { return std::min<size_t>(max_bytes / 4, 4u << 20); }

LOG_READ_RESULT read_log_lines_with(const std::string& path, size_t max_bytes,
                                    void (*sink)(void*, std::string_view), void* context) {
  LOG_READ_RESULT result;
  // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    result.error = strerror(errno);
    return result;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result.error = fstat(fd, &info) != 0 ? std::string(strerror(errno))
                                         : std::string("not a regular file (") +
                                               file_type_name(info.st_mode) + "): not read";
    close(fd);
    return result;
  }
  // The file is known to be regular now, so the flag that guarded the open is taken off again.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  unsigned char magic[2] = {0, 0};
  // pread leaves the file offset at 0, so both readers below still start at the first byte.
  bool gzip = pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  gzFile gz = nullptr;
  if (gzip) {
    // From here gzclose() closes the descriptor too; it is closed by hand only when gzdopen fails.
    gz = gzdopen(fd, "rb");
    if (!gz) {
      close(fd);
      result.error = "cannot start decompressing";
      return result;
    }
    // zlib accepts a buffer size only before the first read.
    gzbuffer(gz, 1 << 17);
  }
  result.opened = true;

  const size_t tail_bytes = log_tail_bytes(max_bytes);
  const size_t head_bytes = max_bytes - tail_bytes;
  LINE_SPLITTER splitter(sink, context, &result.lines);
  std::string tail;  // past the head: the last tail_bytes read
  // Uncompressed bytes seen: 64 bits, as a file may pass 4 GB where size_t
  // has 32.
  unsigned long long total = 0;
  // Shared by all calls on a thread, and the sink may get views into it, so a sink must not start
  // another read on the same thread.
  static thread_local char buffer[1 << 17];
  if (!gzip && static_cast<unsigned long long>(info.st_size) > max_bytes) {
    // A long plain file: its middle is never read.
    unsigned long long from = static_cast<unsigned long long>(info.st_size) - tail_bytes;
    size_t done = 0;
    while (done < head_bytes) {
      ssize_t count = read(fd, buffer, std::min(sizeof buffer, head_bytes - done));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      result.binary |= memchr(buffer, 0, static_cast<size_t>(count)) != nullptr;
      splitter.feed(buffer, buffer + count);
      done += static_cast<size_t>(count);
    }
    total = done;
    // For 100 MiB with a bound of 64 MiB, `from` is 96 MiB and 36 MiB are skipped. If the seek
    // fails, reading goes on from the head and the rolling tail drops the middle instead.
    if (lseek(fd, static_cast<off_t>(from), SEEK_SET) >= 0) {
      result.skipped_bytes = from - done;
      total = from;
    }
  }
  for (;;) {
    int count = 0;
    if (gzip) {
      count = gzread(gz, buffer, sizeof buffer);
      if (count < 0) {
        // The text decompressed before the error is still passed on, since leaving the loop leads
        // to the tail below.
        result.damaged = true;
        int code = 0;
        result.error = gzerror(gz, &code);
        break;
      }
    } else {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result.damaged = true;
        result.error = strerror(errno);
        break;
      }
      count = static_cast<int>(got);
    }
    if (count == 0) break;
    const char* at = buffer;
    const char* end = buffer + count;
    if (total < head_bytes && result.skipped_bytes == 0) {
      // One buffer can straddle the end of the head: the part up to it is split now, the rest goes
      // to the tail.
      size_t room = static_cast<size_t>(head_bytes - total);
      const char* stop = at + std::min(room, static_cast<size_t>(count));
      result.binary |= memchr(at, 0, static_cast<size_t>(stop - at)) != nullptr;
      splitter.feed(at, stop);
      total += static_cast<size_t>(stop - at);
      at = stop;
    }
    if (at < end) {
      tail.append(at, end);
      total += static_cast<size_t>(end - at);
      // Trimming waits until the tail holds twice its size, because each erase moves the bytes
      // that are kept.
      if (tail.size() > 2 * tail_bytes) tail.erase(0, tail.size() - tail_bytes);
      // At the default bound this gives up after 1 GiB of output, which limits the time a highly
      // compressed file can take.
      if (gzip && total > static_cast<unsigned long long>(kMaxGzipSkipFactor) * max_bytes) {
        result.error = "too long uncompressed: the tail was not read";
        result.skipped_bytes = total - head_bytes;
        tail.clear();
        break;
      }
    }
  }
  if (tail.size() > tail_bytes) tail.erase(0, tail.size() - tail_bytes);
  size_t head_read = static_cast<size_t>(std::min<unsigned long long>(total, head_bytes));
  if (result.skipped_bytes == 0 && total > head_read + tail.size()) {
    result.skipped_bytes = total - head_read - tail.size();
  }
  // After a seek `total` includes the bytes jumped over, so they are taken off again.
  result.bytes = static_cast<size_t>(total - result.skipped_bytes);
  if (result.skipped_bytes > 0) {
    result.truncated = true;
    splitter.flush();
    result.lines_before_gap = result.lines;
    // The tail starts inside a line: that part is dropped.
    size_t newline = tail.find('\n');
    // A tail with no newline at all is dropped whole, as it would be the middle of one line.
    tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
    result.bytes = head_read + tail.size();
  }
  if (!tail.empty()) {
    result.binary |= memchr(tail.data(), 0, tail.size()) != nullptr;
    splitter.feed(tail.data(), tail.data() + tail.size());
  }
  splitter.flush();
  if (gzip) {
    if (!result.damaged) {
      // gzread reports a gzip stream cut short only through gzerror.
      int code = Z_OK;
      const char* message = gzerror(gz, &code);
      if (code != Z_OK && code != Z_STREAM_END) {
        result.damaged = true;
        result.error = message;
      }
    }
    gzclose(gz);
  } else {
    close(fd);
  }
  return result;
}
