#include "sys/log_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "codes/error_codes.h"
#include "sys/own_file.h"

namespace {

constexpr size_t kChunk = 65536;
// How far past a cut the start of the next line is looked for.
constexpr size_t kLineSearchBytes = 65536;

ssize_t pread_retrying(int fd, char* buffer, size_t size, off_t at) {
  for (;;) {
    ssize_t n = pread(fd, buffer, size, at);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int write_all(int out, const char* bytes, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = pwrite(out, bytes + done, size - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return kErrFwrite;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Copies the source's bytes [from, to) to `out`, the first of them to
// offset `out_at`.
int copy_range(int in, int out, off_t from, off_t to, off_t out_at) {
  // On the heap: callers may run on a thread with a small stack.
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  off_t at = from;
  while (at < to) {
    size_t want = static_cast<size_t>(to - at) < kChunk ? static_cast<size_t>(to - at) : kChunk;
    ssize_t n = pread_retrying(in, buffer.get(), want, at);
    if (n < 0) return kErrFread;
    if (n == 0) return kErrFread;  // shrank while copied: start afresh next time
    int result = write_all(out, buffer.get(), static_cast<size_t>(n), out_at + (at - from));
    if (result != 0) return result;
    at += n;
  }
  return 0;
}

// The end of the head that a cut copy keeps: just after the last line
// feed in the source's first kLogCopyHeadBytes, or all of them when there
// is none.
int head_end(int in, off_t& end) {
  // Looked through in chunks: a megabyte held at once would be most of
  // the process's memory.
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  off_t last_feed = -1;
  for (off_t at = 0; at < kLogCopyHeadBytes;) {
    size_t want = static_cast<size_t>(kLogCopyHeadBytes - at) < kChunk
                      ? static_cast<size_t>(kLogCopyHeadBytes - at)
                      : kChunk;
    ssize_t n = pread_retrying(in, buffer.get(), want, at);
    if (n <= 0) return kErrFread;
    const char* feed =
        static_cast<const char*>(memrchr(buffer.get(), '\n', static_cast<size_t>(n)));
    if (feed) last_feed = at + (feed - buffer.get());
    at += n;
  }
  end = last_feed >= 0 ? last_feed + 1 : kLogCopyHeadBytes;
  return 0;
}

// Where a cut copy's tail starts: at `from`, or just after the first line
// feed soon after it, so that the tail begins with a whole line.
int tail_start(int in, off_t from, off_t size, off_t& start) {
  char buffer[4096];
  start = from;
  for (off_t at = from; at < size && at - from < static_cast<off_t>(kLineSearchBytes);) {
    size_t want = static_cast<size_t>(size - at) < sizeof buffer ? static_cast<size_t>(size - at)
                                                                 : sizeof buffer;
    ssize_t n = pread_retrying(in, buffer, want, at);
    if (n <= 0) return kErrFread;
    const char* feed = static_cast<const char*>(memchr(buffer, '\n', static_cast<size_t>(n)));
    if (feed) {
      off_t after = at + (feed - buffer) + 1;
      if (after < size) start = after;
      return 0;
    }
    at += n;
  }
  return 0;
}

// Writes the whole source, or its head, the line naming what was left out
// and its tail, into `out`; `written` gets the bytes written.
int copy_bounded(int in, int out, off_t size, off_t& written) {
  written = 0;
  if (size <= kLogCopyMaxBytes) {
    int result = copy_range(in, out, 0, size, 0);
    if (result == 0) written = size;
    return result;
  }
  off_t head = 0, tail = 0;
  int result = head_end(in, head);
  if (result == 0) result = tail_start(in, size - kLogCopyTailBytes, size, tail);
  if (result != 0) return result;
  char line[128];
  int length = snprintf(line, sizeof line, "vmpilot: %lld bytes of this log left out here\n",
                        static_cast<long long>(tail - head));
  result = copy_range(in, out, 0, head, 0);
  if (result == 0) result = write_all(out, line, static_cast<size_t>(length), head);
  if (result == 0) result = copy_range(in, out, tail, size, head + length);
  if (result == 0) written = head + length + (size - tail);
  return result;
}

bool is_current_copy(const struct stat& copy, const LOG_COPY_MARK& mark) {
  return S_ISREG(copy.st_mode) && copy.st_dev == mark.copy_device &&
         copy.st_ino == mark.copy_inode && copy.st_size == mark.copy_size;
}

// The last bytes already copied are still the same in both files: the
// source was only appended to, not rewritten in place. A cut copy ends
// with a long tail of the source, so its last bytes are the source's too.
bool same_copied_end(int source_fd, int copy_fd, const LOG_COPY_MARK& mark) {
  constexpr off_t kOverlap = 64;
  off_t size = mark.copy_size < kOverlap ? mark.copy_size : kOverlap;
  char a[kOverlap], b[kOverlap];
  size_t want = static_cast<size_t>(size);
  return pread_retrying(source_fd, a, want, mark.copied - size) == static_cast<ssize_t>(want) &&
         pread_retrying(copy_fd, b, want, mark.copy_size - size) == static_cast<ssize_t>(want) &&
         memcmp(a, b, want) == 0;
}

int append_new_bytes(int source_fd, const struct stat& source, const char* copy,
                     LOG_COPY_MARK& mark) {
  int out;
  if (open_own_file(copy, kOwnFileUpdate, out) != 0) return kErrFopen;
  struct stat info;
  if (fstat(out, &info) != 0 || !is_current_copy(info, mark) ||
      !same_copied_end(source_fd, out, mark)) {
    close(out);
    return kErrFopen;
  }
  int result = copy_range(source_fd, out, mark.copied, source.st_size, mark.copy_size);
  // Back to the whole earlier copy, which the mark still describes; when
  // even that fails, the next pass copies afresh.
  if (result != 0 && ftruncate(out, mark.copy_size) != 0) mark = LOG_COPY_MARK();
  if (close(out) != 0 && result == 0) result = kErrFwrite;
  if (result == 0) {
    mark.copy_size += source.st_size - mark.copied;
    mark.copied = source.st_size;
    mark.modified = source.st_mtim;
  }
  return result;
}

int fresh_copy(int source_fd, const struct stat& source, const char* copy, LOG_COPY_MARK& mark) {
  mark = LOG_COPY_MARK();
  std::string temporary = std::string(copy) + ".part";
  int out;
  if (open_own_file(temporary.c_str(), kOwnFileFresh, out, source.st_mode & 0777) != 0) {
    return kErrFopen;
  }
  off_t written = 0;
  int result = copy_bounded(source_fd, out, source.st_size, written);
  // Owner and mode of the source; failures here do not change the result.
  [[maybe_unused]] int owner_result = fchown(out, source.st_uid, source.st_gid);
  fchmod(out, source.st_mode & 0777);
  struct stat info;
  if (result == 0 && fstat(out, &info) != 0) result = kErrFwrite;
  if (close(out) != 0 && result == 0) result = kErrFwrite;
  if (result == 0 && rename(temporary.c_str(), copy) != 0) result = kErrFwrite;
  if (result != 0) {
    unlink(temporary.c_str());
    return result;
  }
  mark = {source.st_dev, source.st_ino, source.st_size, source.st_mtim,
          info.st_dev,   info.st_ino,   written};
  return 0;
}

}  // namespace

int update_log_copy(int source_fd, const char* copy, LOG_COPY_MARK& mark) {
  struct stat source;
  if (fstat(source_fd, &source) != 0) return kErrFread;
  bool same_source = mark.copied >= 0 && source.st_dev == mark.device &&
                     source.st_ino == mark.inode && source.st_size >= mark.copied;
  struct stat copy_info;
  bool copy_current =
      same_source && lstat(copy, &copy_info) == 0 && is_current_copy(copy_info, mark);
  if (copy_current) {
    // Unchanged; the same size with a new time of change was rewritten.
    if (source.st_size == mark.copied && source.st_mtim.tv_sec == mark.modified.tv_sec &&
        source.st_mtim.tv_nsec == mark.modified.tv_nsec) {
      return 0;
    }
    // Appends that would take the copy past its limit cut it afresh.
    bool fits = mark.copy_size + (source.st_size - mark.copied) <= kLogCopyMaxBytes;
    if (fits) {
      int result = append_new_bytes(source_fd, source, copy, mark);
      if (result != kErrFopen) return result;
    }
  }
  return fresh_copy(source_fd, source, copy, mark);
}
