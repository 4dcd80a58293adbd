#include "fuzz/fuzz_support.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Present in sanitizer builds; prints on the report channel.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace {

std::string scratch_dir;

int remove_entry(const char* path, const struct stat*, int, struct FTW* where) {
  if (where->level == 0) return 0;  // keep the scratch directory itself
  if (remove(path) != 0 && errno != ENOENT) {
    fprintf(stderr, "fuzz: cannot remove %s: %s\n", path, strerror(errno));
  }
  return 0;
}

void remove_scratch_dir() {
  if (scratch_dir.empty()) return;
  clear_scratch_dir();
  if (chdir("/") == 0) rmdir(scratch_dir.c_str());
}

[[noreturn]] void die(const char* what, const std::string& path) {
  fprintf(stderr, "fuzz: %s %s: %s\n", what, path.c_str(), strerror(errno));
  abort();
}

}  // namespace

void enter_scratch_dir() {
  if (!scratch_dir.empty()) return;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmpilot-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) die("cannot create", pattern);
  if (chdir(pattern.c_str()) != 0) die("cannot enter", pattern);
  scratch_dir = pattern;
  atexit(remove_scratch_dir);
}

void clear_scratch_dir() {
  if (scratch_dir.empty()) return;
  nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_scratch_file(const std::string& path, const uint8_t* data, size_t size) {
  // Parent directories first: "vm/Logs/VBox.log" needs "vm" and "vm/Logs".
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create", dir);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create", path);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot write", path);
    done += n;
  }
  close(fd);
}

void fuzz_check_failed(const char* condition, const char* file, int line) {
  char text[1024];
  snprintf(text, sizeof text, "fuzz check failed: %s (%s:%d)", condition, file, line);
  if (__sanitizer_report_error_summary) {
    __sanitizer_report_error_summary(text);
  } else {
    fprintf(stderr, "%s\n", text);
  }
  remove_scratch_dir();  // abort skips the exit handler
  abort();
}
