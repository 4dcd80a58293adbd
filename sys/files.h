// File-system helpers used throughout vmpilot: existence and type tests,
// opening streams that survive interrupted system calls, copying, deleting
// with retries, directory creation and whole-file reads.
//
// Functions return 0 on success or a negative code of the error table; none
// prints anything. Paths are relative to the current (slot) directory unless
// absolute. Retry pauses go through sleep_seconds() and now_seconds().
#ifndef VMPILOT_SYS_FILES_H_
#define VMPILOT_SYS_FILES_H_

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "codes/error_codes.h"

// Path of the last file remove_file() gave up on; empty until then.
extern "C" char zoren_failed_file[4096];

// Size of the buffers that absolute_path() fills.
constexpr size_t kPathTextSize = 4096;

// stat succeeds (links are followed; a dangling link does not exist).
bool path_exists(const char* path);
// lstat succeeds and names a directory; a link to a directory is not one.
bool is_directory(const char* path);
// lstat succeeds and names a symbolic link.
bool is_link(const char* path);
// 0 and the size in bytes, or kErrNotFound when stat fails.
int file_size_of(const char* path, double& size);

// fopen() whose descriptor is close-on-exec. A mode containing 'r' on a
// missing path fails at once; other failures are retried after random
// pauses of up to a second while fopen is interrupted (EINTR), at most five
// times. nullptr on failure.
FILE* open_stream(const char* path, const char* mode);

// Copies the bytes, then the owner and permission bits of the file read.
// 0; kErrFopen when either file cannot be opened; kErrFread when reading the source
// fails; kErrFwrite when writing the destination fails; kErrMalloc out of memory.
// Copying a file onto itself leaves it untouched and returns 0.
int copy_file(const char* source, const char* destination);

// 0 when the file is gone (also when it never existed); kErrUnlink when unlink
// still fails after 5 seconds of random 0-2 second retries, in which case
// zoren_failed_file names the path.
int remove_file(const char* path);

// 0 when `path` is a directory or was created as one with mode 0771 (exactly,
// whatever the umask); kErrMkdir when mkdir fails.
int make_directory(const char* path);

// Writes the current directory, and "/" and `relative` when `relative` is
// not empty, into `out` (kPathTextSize bytes; cut when longer). When the
// current directory is unknown, `out` holds `relative` alone.
void absolute_path(const char* relative, char* out);

// Reads a file into a new malloc'ed, NUL-terminated buffer the caller
// free()s. With max_bytes not 0 and a larger file, reads only max_bytes
// bytes: the last ones (seeking past the rest) when `tail`, else the first.
// kErrNotFound size unknown, kErrFopen cannot open, kErrMalloc no memory, kErrFread read failed;
// `buffer` is nullptr on failure.
int load_file(const char* path, char*& buffer, size_t max_bytes, bool tail);

// load_file() into `text`, which is cleared first and stops at the first
// NUL byte of the file.
int load_file_string(const char* path, std::string& text, size_t max_bytes, bool tail);

#endif  // VMPILOT_SYS_FILES_H_
