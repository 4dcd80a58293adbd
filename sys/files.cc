#include "sys/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codes/error_codes.h"
#include "sys/clock.h"
#include "xml/strings.h"

extern "C" {
char zoren_failed_file[4096];
}

namespace {

// Uniform in [0, 1].
double unit_rand() { return rand() / 2147483647.0; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool path_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int file_size_of(const char* path, double& size) {
  struct stat st;
  if (stat(path, &st) != 0) return kErrNotFound;
  size = static_cast<double>(st.st_size);
  return 0;
}

FILE* open_stream(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !path_exists(path)) return nullptr;
  FILE* f = fopen(path, mode);
  for (int retry = 0; !f && retry < 5; retry++) {
    int error = errno;
    sleep_seconds(unit_rand());
    if (error != EINTR) return nullptr;
    f = fopen(path, mode);
  }
  if (!f) return nullptr;
  int fd = fileno(f);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return f;
}

int copy_file(const char* source, const char* destination) {
  FILE* in = open_stream(source, "r");
  if (!in) return kErrFopen;
  // Opening the destination for writing truncates it, which would destroy a
  // source that is the same file.
  struct stat source_stat, destination_stat;
  bool have_source_stat = fstat(fileno(in), &source_stat) == 0;
  if (have_source_stat && stat(destination, &destination_stat) == 0 &&
      same_file(source_stat, destination_stat)) {
    fclose(in);
    return 0;
  }
  FILE* out = open_stream(destination, "w");
  if (!out) {
    fclose(in);
    return kErrFopen;
  }
  // On the heap: callers may run on a thread with a small stack.
  static constexpr size_t kChunk = 65536;
  char* buffer = static_cast<char*>(malloc(kChunk));
  int result = buffer ? 0 : kErrMalloc;
  while (result == 0) {
    size_t n = fread(buffer, 1, kChunk, in);
    if (n == 0) {
      if (ferror(in)) result = kErrFread;
      break;
    }
    if (fwrite(buffer, 1, n, out) < n) result = kErrFwrite;
  }
  free(buffer);
  // Owner and mode of the file actually read (not of a link naming it);
  // failures here do not change the result.
  if (have_source_stat) {
    [[maybe_unused]] int owner_result = fchown(fileno(out), source_stat.st_uid, source_stat.st_gid);
    fchmod(fileno(out), source_stat.st_mode & 0777);
  }
  fclose(in);
  // Buffered bytes are written at close; a failure there is a failed copy.
  if (fclose(out) != 0 && result == 0) result = kErrFwrite;
  return result;
}

int remove_file(const char* path) {
  if (!path_exists(path)) return 0;
  // ENOENT: someone else removed it meanwhile, which is just as good.
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  double start = monotonic_seconds();
  for (;;) {
    sleep_seconds(2 * unit_rand());
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    if (monotonic_seconds() - start >= 5) {
      bounded_copy(zoren_failed_file, path, sizeof zoren_failed_file);
      return kErrUnlink;
    }
  }
}

int make_directory(const char* path) {
  if (is_directory(path)) return 0;
  // umask is process-wide, so instead of clearing it (which would loosen
  // files other threads create meanwhile) the mode is set after mkdir.
  if (mkdir(path, 0771) != 0) return kErrMkdir;
  chmod(path, 0771);
  return 0;
}

void absolute_path(const char* relative, char* out) {
  if (!getcwd(out, kPathTextSize)) {
    bounded_copy(out, relative, kPathTextSize);
    return;
  }
  if (relative[0] != '\0') {
    bounded_append(out, "/", kPathTextSize);
    bounded_append(out, relative, kPathTextSize);
  }
}

int load_file(const char* path, char*& buffer, size_t max_bytes, bool tail) {
  buffer = nullptr;
  double size;
  if (file_size_of(path, size) != 0) return kErrNotFound;
  FILE* f = fopen(path, "rb");
  if (!f) return kErrFopen;
  size_t count;
  if (size >= static_cast<double>(SIZE_MAX)) {
    count = SIZE_MAX;  // too large for memory unless max_bytes limits it
  } else {
    count = static_cast<size_t>(size);
  }
  if (max_bytes != 0 && count > max_bytes) {
    if (tail && fseeko(f, -static_cast<off_t>(max_bytes), SEEK_END) != 0) {
      fclose(f);
      return kErrFread;
    }
    count = max_bytes;
  }
  if (count == SIZE_MAX || !(buffer = static_cast<char*>(malloc(count + 1)))) {
    fclose(f);
    return kErrMalloc;
  }
  size_t got = fread(buffer, 1, count, f);
  bool failed = ferror(f);
  fclose(f);
  if (failed) {
    free(buffer);
    buffer = nullptr;
    return kErrFread;
  }
  buffer[got] = '\0';  // the file may have shrunk since stat
  return 0;
}

int load_file_string(const char* path, std::string& text, size_t max_bytes, bool tail) {
  text.clear();
  char* buffer;
  int result = load_file(path, buffer, max_bytes, tail);
  if (result != 0) return result;
  text = buffer;
  free(buffer);
  return 0;
}
