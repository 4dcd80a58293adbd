// Advisory lock file: an exclusive fcntl record lock on an open descriptor,
// which marks a directory as in use by one process. The operating system
// drops the lock when the process ends.
#ifndef VMPILOT_SYS_LOCK_FILE_H_
#define VMPILOT_SYS_LOCK_FILE_H_

#include "codes/error_codes.h"

struct LOCK_FILE {
  int fd = -1;          // open descriptor (close-on-exec), -1 when none
  bool locked = false;  // the lock is held

  LOCK_FILE() = default;
  LOCK_FILE(const LOCK_FILE&) = delete;
  LOCK_FILE& operator=(const LOCK_FILE&) = delete;
  // Closes the descriptor if open; the file stays.
  ~LOCK_FILE();

  // Opens (creating with 0664) and locks `path` without waiting. 0; kErrOpen
  // when the file cannot be opened; kErrFcntl when another process holds the
  // lock, keeping the descriptor so a later call retries the lock.
  int acquire(const char* path);
  // Deletes the file when the lock is held, closes the descriptor and clears
  // `locked`. Always 0.
  int release(const char* path);
};

#endif  // VMPILOT_SYS_LOCK_FILE_H_
