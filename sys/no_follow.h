// Opening files that someone else may have replaced: the guest writes the
// shared directory, and anything below the slot could be a planted link,
// hard link, FIFO or device. These open every component of a path without
// following a symbolic link, never block on a FIFO, and read a bounded
// number of bytes. Paths are relative to the current (slot) directory
// unless absolute.
//
// 0 on success; kErrNotFound when a component is missing; kErrFopen when a component is
// a link or not a directory, or the file is not what was asked for.
#ifndef VMPILOT_SYS_NO_FOLLOW_H_
#define VMPILOT_SYS_NO_FOLLOW_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "codes/error_codes.h"

// Opens directory `path` (O_PATH, close-on-exec) so that entries can be
// opened below it with the *_at functions. A relative path starts at
// `base` (links in `base` itself followed), else at the current directory.
int open_directory_no_follow(const char* path, int& fd, const char* base = nullptr);

// Opens the entry `name` (no "/") of directory `dir_fd` for reading,
// without following a link and without blocking: only a regular file, and
// with `single_link` only one that has no other name (a hard link to a
// file elsewhere would let the guest have it read).
int open_file_at(int dir_fd, const char* name, bool single_link, int& fd);

// open_directory_no_follow of `path` up to its last "/" (`base`, or the
// current directory, when there is none), then open_file_at of the rest.
int open_file_no_follow(const char* path, bool single_link, int& fd, const char* base = nullptr);

// Reads the open file from its start: at most `max_bytes`. 0; kErrMalloc when
// the file holds more; kErrFread when reading fails. `content` is cleared first
// and keeps every byte, NULs included.
int read_bounded(int fd, size_t max_bytes, std::string& content);

// Reads the last `max_bytes` bytes (all of a shorter file) into `content`.
// 0 or kErrFread.
int read_tail(int fd, size_t max_bytes, std::string& content);

#endif  // VMPILOT_SYS_NO_FOLLOW_H_
