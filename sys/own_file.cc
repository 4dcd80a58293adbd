#include "sys/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "codes/error_codes.h"
#include "sys/no_follow.h"

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A name that changes between the look and the open is looked at again;
// a few rounds settle any realistic race.
constexpr int kAttempts = 3;

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = openat(dir_fd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool single_regular_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// O_NONBLOCK kept the open from waiting on a FIFO; the regular file that
// was opened instead is used in the ordinary way.
int make_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return kErrFopen;
  }
  return 0;
}

// Removes what stands at `name` unless it is a directory. True when the
// name is free now.
bool remove_entry(int dir_fd, const char* name) {
  return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
}

int open_for_writing(int dir_fd, const char* name, int access, mode_t mode, int& fd) {
  int flags = O_RDWR | kOpenFlags;
  if (access == kOwnFileAppend) flags |= O_APPEND;
  if (access == kOwnFileFresh) {
    if (!remove_entry(dir_fd, name)) return kErrFopen;
    fd = open_retrying(dir_fd, name, flags | O_CREAT | O_EXCL, mode);
    return fd < 0 ? kErrFopen : 0;
  }
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    struct stat seen;
    if (fstatat(dir_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return kErrFopen;
      fd = open_retrying(dir_fd, name, flags | O_CREAT | O_EXCL, mode);
      if (fd >= 0) return 0;
      if (errno != EEXIST) return kErrFopen;
      continue;
    }
    if (S_ISDIR(seen.st_mode)) return kErrFopen;
    if (!single_regular_file(seen)) {
      if (!remove_entry(dir_fd, name)) return kErrFopen;
      continue;
    }
    int file = open_retrying(dir_fd, name, flags | (access == kOwnFileRewrite ? O_TRUNC : 0), 0);
    if (file < 0) {
      // ELOOP: a link, ENXIO: a FIFO without a reader, swapped in since.
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
      return kErrFopen;
    }
    struct stat info;
    if (fstat(file, &info) == 0 && single_regular_file(info)) {
      fd = file;
      return 0;
    }
    close(file);
  }
  return kErrFopen;
}

}  // namespace

int open_own_file(const char* path, int access, int& fd, mode_t mode) {
  fd = -1;
  std::string whole = path;
  size_t slash = whole.rfind('/');
  std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  std::string directory =
      slash == std::string::npos ? "." : whole.substr(0, slash == 0 ? 1 : slash);
  if (name.empty() || name == "." || name == "..") return kErrFopen;
  int dir_fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOENT && access == kOwnFileRead ? kErrNotFound : kErrFopen;
  int result = access == kOwnFileRead ? open_file_at(dir_fd, name.c_str(), true, fd)
                                      : open_for_writing(dir_fd, name.c_str(), access, mode, fd);
  close(dir_fd);
  if (result == 0) result = make_blocking(fd);
  if (result != 0) fd = -1;
  return result;
}

FILE* open_own_stream(const char* path, int access, mode_t mode) {
  int fd;
  if (open_own_file(path, access, fd, mode) != 0) return nullptr;
  const char* stream_mode = access == kOwnFileRead     ? "r"
                            : access == kOwnFileUpdate ? "r+"
                            : access == kOwnFileAppend ? "a"
                                                       : "w";
  FILE* stream = fdopen(fd, stream_mode);
  if (!stream) close(fd);
  return stream;
}
