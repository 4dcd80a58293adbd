#include "sys/log_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sys/own_file.h"
#include "xml/error_codes.h"

namespace {

constexpr size_t kChunk = 65536;

// Copies the source's bytes [from, to) to the same offsets of `out`.
int copy_range(int in, int out, off_t from, off_t to) {
  // On the heap: callers may run on a thread with a small stack.
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  off_t at = from;
  while (at < to) {
    size_t want = static_cast<size_t>(to - at) < kChunk ? static_cast<size_t>(to - at) : kChunk;
    ssize_t n = pread(in, buffer.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrFread;
    if (n == 0) return kErrFread;  // shrank while copied: start afresh next time
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = pwrite(out, buffer.get() + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kErrFwrite;
      done += w;
    }
    at += n;
  }
  return 0;
}

bool is_current_copy(const struct stat& copy, const LOG_COPY_MARK& mark) {
  return S_ISREG(copy.st_mode) && copy.st_dev == mark.copy_device &&
         copy.st_ino == mark.copy_inode && copy.st_size == mark.copied;
}

// The last bytes already copied are still the same in both files: the
// source was only appended to, not rewritten in place.
bool same_copied_end(int source_fd, int copy_fd, off_t copied) {
  constexpr off_t kOverlap = 64;
  off_t from = copied > kOverlap ? copied - kOverlap : 0;
  char a[kOverlap], b[kOverlap];
  size_t size = static_cast<size_t>(copied - from);
  return pread(source_fd, a, size, from) == static_cast<ssize_t>(size) &&
         pread(copy_fd, b, size, from) == static_cast<ssize_t>(size) && memcmp(a, b, size) == 0;
}

int append_new_bytes(int source_fd, const struct stat& source, const char* copy,
                     LOG_COPY_MARK& mark) {
  int out;
  if (open_own_file(copy, kOwnFileUpdate, out) != 0) return kErrFopen;
  struct stat info;
  if (fstat(out, &info) != 0 || !is_current_copy(info, mark) ||
      !same_copied_end(source_fd, out, mark.copied)) {
    close(out);
    return kErrFopen;
  }
  int result = copy_range(source_fd, out, mark.copied, source.st_size);
  // Back to the whole earlier copy, which the mark still describes; when
  // even that fails, the next pass copies afresh.
  if (result != 0 && ftruncate(out, mark.copied) != 0) mark = LOG_COPY_MARK();
  if (close(out) != 0 && result == 0) result = kErrFwrite;
  if (result == 0) {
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
  int result = copy_range(source_fd, out, 0, source.st_size);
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
  mark = {source.st_dev, source.st_ino, source.st_size, source.st_mtim, info.st_dev, info.st_ino};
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
    int result = append_new_bytes(source_fd, source, copy, mark);
    if (result != kErrFopen) return result;
  }
  return fresh_copy(source_fd, source, copy, mark);
}
