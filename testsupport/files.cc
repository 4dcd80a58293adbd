/*
 * Reads whole files with POSIX calls and finds fixtures under the source tree, whose root comes
 * from the environment or else from __FILE__.
 */
#include "testsupport/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

std::string read_file(const std::string& path) {
  std::string text;
  try_read_file(path, text);
  return text;
}

bool try_read_file(const std::string& path, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // A read error part way drops the bytes already appended, so a caller never sees half a file.
  if (n < 0) text.clear();
  return n == 0;
}

std::string source_dir() {
  const char* dir = getenv("VMPILOT_SOURCE_DIR");
  if (dir && *dir) return dir;
  // <source>/testsupport/files.cc, or testsupport/files.cc when the compiler
  // was given a relative path.
  std::string here = __FILE__;
  // "/src/testsupport/files.cc" leaves "/src/", returned as "/src"; "testsupport/files.cc" leaves
  // nothing, returned as ".".
  std::string tree = here.substr(0, here.rfind("testsupport/"));
  return tree.empty() ? "." : tree.substr(0, tree.size() - 1);
}

std::string source_path(const std::string& relative) { return source_dir() + "/" + relative; }
