#include "sys/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codes/error_codes.h"
#include "sys/files.h"
#include "sys/own_file.h"

namespace {

// The descriptor still names the file at `path`. A holder's release()
// deletes the file, so a descriptor kept from a refused attempt may name a
// deleted file, whose lock would exclude nobody.
bool names_current_file(int fd, const char* path) {
  struct stat open_stat, path_stat;
  return fstat(fd, &open_stat) == 0 && lstat(path, &path_stat) == 0 &&
         open_stat.st_dev == path_stat.st_dev && open_stat.st_ino == path_stat.st_ino;
}

int lock_whole_file(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, F_SETLK, &lock);
}

}  // namespace

LOCK_FILE::~LOCK_FILE() {
  if (fd >= 0) close(fd);
}

int LOCK_FILE::acquire(const char* path) {
  // A file deleted and recreated between open and lock is met again on the
  // next pass; a few passes settle any realistic race.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (fd < 0) {
      if (open_own_file(path, kOwnFileUpdate, fd, 0664) != 0) return kErrOpen;
    }
    if (lock_whole_file(fd) != 0) return kErrFcntl;
    if (names_current_file(fd, path)) break;
    close(fd);
    fd = -1;
  }
  if (fd < 0) return kErrFcntl;
  locked = true;
  return 0;
}

int LOCK_FILE::release(const char* path) {
  // Deleted while still locked, so that a process that takes the lock on
  // this file afterwards finds it gone and locks a fresh one. A file this
  // process does not hold the lock on belongs to its holder and stays.
  if (locked) remove_file(path);
  if (fd >= 0) close(fd);
  fd = -1;
  locked = false;
  return 0;
}
