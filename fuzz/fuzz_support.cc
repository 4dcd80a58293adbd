#include "fuzz/fuzz_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/temp_dir.h"

// Present in sanitizer builds; prints on the report channel.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace {

// Made on the first enter_scratch_dir; removed by the exit handler (or
// before an abort), never destroyed.
TEMP_DIR* scratch = nullptr;

void remove_scratch_dir() {
  if (!scratch) return;
  if (chdir("/") != 0) {
    // The working directory can be removed as well.
  }
  scratch->remove();
}

[[noreturn]] void die(const char* what, const std::string& path) {
  fprintf(stderr, "fuzz: %s %s: %s\n", what, path.c_str(), strerror(errno));
  abort();
}

}  // namespace

void enter_scratch_dir() {
  if (scratch) return;
  scratch = new TEMP_DIR("vmpilot-fuzz");
  if (scratch->path.empty()) die("cannot create a scratch directory in", "$TMPDIR or /tmp");
  if (chdir(scratch->path.c_str()) != 0) die("cannot enter", scratch->path);
  atexit(remove_scratch_dir);
}

void clear_scratch_dir() {
  if (scratch && !scratch->clear()) {
    fprintf(stderr, "fuzz: cannot empty %s: %s\n", scratch->path.c_str(), strerror(errno));
  }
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
