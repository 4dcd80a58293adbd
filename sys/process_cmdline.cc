/*
 * Splits the NUL-separated bytes of /proc/<pid>/cmdline into arguments, read afresh on each call,
 * and matches them as whole strings.
 */
#include "sys/process_cmdline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

bool read_process_arguments(int pid, std::vector<std::string>& arguments) {
  arguments.clear();
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxCmdlineBytes) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // After a short read the size can sit just under the cap, so the next read may overshoot it by
  // up to 4095 bytes.
  if (text.size() > kMaxCmdlineBytes) text.resize(kMaxCmdlineBytes);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\0', begin);
    // A line cut at the cap can end without a NUL; the rest still counts as an argument.
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(begin, end - begin));
    // Skips the NUL: "a\0\0b\0" gives "a", "" and "b", and nothing after the final NUL.
    begin = end + 1;
  }
  return !arguments.empty();
}

bool process_has_argument(int pid, const std::vector<std::string>& wanted) {
  std::vector<std::string> arguments;
  if (!read_process_arguments(pid, arguments)) return false;
  for (const std::string& argument : arguments) {
    if (argument.empty()) continue;
    for (const std::string& w : wanted) {
      if (argument == w) return true;
    }
  }
  return false;
}
