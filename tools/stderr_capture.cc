/*
 * Points descriptor 2 at a temporary file and later reads back what was written. If the
 * constructor fails, both descriptors stay -1 and finish() returns "", as a second call does.
 */
#include "tools/stderr_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

STDERR_CAPTURE::STDERR_CAPTURE() {
  // Text buffered earlier must go to the old destination.
  fflush(stderr);
  FILE* file = tmpfile();
  if (!file) return;
  capture_fd_ = dup(fileno(file));
  // The duplicate descriptor keeps the file open.
  fclose(file);
  saved_fd_ = dup(2);
  if (capture_fd_ < 0 || saved_fd_ < 0 || dup2(capture_fd_, 2) < 0) {
    if (capture_fd_ >= 0) close(capture_fd_);
    if (saved_fd_ >= 0) close(saved_fd_);
    capture_fd_ = saved_fd_ = -1;
  }
}

STDERR_CAPTURE::~STDERR_CAPTURE() { finish(); }

std::string STDERR_CAPTURE::finish() {
  std::string text;
  if (saved_fd_ < 0) return text;
  fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  saved_fd_ = -1;
  if (lseek(capture_fd_, 0, SEEK_SET) == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(capture_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  }
  close(capture_fd_);
  capture_fd_ = -1;
  return text;
}
