/*
 * Walks a path one component at a time from a starting directory, then opens and reads the last
 * entry within limits. open_file_no_follow splits the path at its last slash, gives the front to
 * the directory walk and the name to open_file_at, which checks the entry both before and after
 * opening it. A descriptor handed out belongs to the caller and is -1 after a failure.
 * read_bounded and read_tail pass explicit offsets, so neither depends on nor moves the file
 * position.
 */
#include "sys/no_follow.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codes/error_codes.h"

namespace {

int open_error() { return errno == ENOENT ? kErrNotFound : kErrFopen; }

// A call interrupted before any byte arrived is repeated; a short count is returned as it is, so
// callers loop.
ssize_t read_retrying(int fd, char* buffer, size_t size, off_t offset) {
  for (;;) {
    ssize_t n = offset < 0 ? read(fd, buffer, size) : pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

int open_directory_no_follow(const char* path, int& fd, const char* base) {
  fd = -1;
  std::string rest = path;
  const char* start = !rest.empty() && rest[0] == '/' ? "/" : base ? base : ".";
  int current = open(start, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return open_error();
  size_t begin = 0;
  while (begin < rest.size()) {
    size_t end = rest.find('/', begin);
    if (end == std::string::npos) end = rest.size();
    // "./shared//sub" yields ".", "shared", "" and "sub"; only "shared" and "sub" are opened.
    std::string part = rest.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The error is taken before close(), which may overwrite errno.
    int result = next < 0 ? open_error() : 0;
    close(current);
    if (result) return result;
    current = next;
  }
  fd = current;
  return 0;
}

int open_file_at(int dir_fd, const char* name, bool single_link, int& fd) {
  fd = -1;
  struct stat before;
  // Looked at before opening: opening a device or FIFO can itself act.
  if (fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return open_error();
  if (!S_ISREG(before.st_mode)) return kErrFopen;
  int file = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return open_error();
  // What was opened, which may have been swapped in since the look.
  struct stat info;
  // The link count is judged here on the open descriptor, not on the earlier look, so it describes
  // the file that will be read.
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || (single_link && info.st_nlink != 1)) {
    close(file);
    return kErrFopen;
  }
  fd = file;
  return 0;
}

int open_file_no_follow(const char* path, bool single_link, int& fd, const char* base) {
  fd = -1;
  std::string whole = path;
  size_t slash = whole.rfind('/');
  std::string directory, name = whole;
  if (slash != std::string::npos) {
    // "/name" lies in the root; the directory part is kept as it is
    // otherwise.
    directory = whole.substr(0, slash == 0 ? 1 : slash);
    name = whole.substr(slash + 1);
  }
  // A path ending in "/", such as "shared/", leaves no name and is refused.
  if (name.empty()) return kErrFopen;
  int dir_fd;
  int result = open_directory_no_follow(directory.empty() ? "." : directory.c_str(), dir_fd, base);
  if (result) return result;
  result = open_file_at(dir_fd, name.c_str(), single_link, fd);
  close(dir_fd);
  return result;
}

int read_bounded(int fd, size_t max_bytes, std::string& content) {
  content.clear();
  char buffer[4096];
  off_t offset = 0;
  // Only the read that returns 0 ends the loop with success, so a file of exactly `max_bytes`
  // passes and one more byte fails.
  for (;;) {
    ssize_t n = read_retrying(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      content.clear();
      return kErrFread;
    }
    if (n == 0) return 0;
    // The file may grow while it is read; the limit holds regardless.
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      content.clear();
      return kErrMalloc;
    }
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

int read_tail(int fd, size_t max_bytes, std::string& content) {
  content.clear();
  struct stat info;
  if (fstat(fd, &info) != 0) return kErrFread;
  off_t size = info.st_size;
  // A file of 10005 bytes with a limit of 32 is read from offset 9973.
  off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  content.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n =
        read_retrying(fd, &content[got], content.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      content.clear();
      return kErrFread;
    }
    if (n == 0) break;  // shrunk since fstat
    got += static_cast<size_t>(n);
  }
  // Drops the zero bytes that resize() put where a shrunken file had no data.
  content.resize(got);
  return 0;
}
