// Opening the files vmpilot itself writes or keeps state in below the slot
// (markers, records, traces, log copies and their temporaries). Anything
// may stand at such a name instead of the file: a link, a second name of
// another file, a FIFO, a device. None of them is opened: no link is
// followed, nothing but a regular file with a single name is accepted, and
// no open blocks. Only the last component of a path is checked; the
// directory part (the slot, placed by the client) is taken as given.
//
// Reading refuses whatever is not such a file. Writing replaces it: the
// entry (unless a directory) is removed and a new file created in its
// place, so that nothing is written through it and vmpilot's own file still
// comes about. A temporary (kOwnFileFresh) is always created exclusively
// after removing what was there.
//
// 0 with the descriptor open (close-on-exec, blocking reads and writes);
// kErrNotFound when reading a missing file; kErrFopen otherwise.
#ifndef VMPILOT_SYS_OWN_FILE_H_
#define VMPILOT_SYS_OWN_FILE_H_

#include <stdio.h>
#include <sys/types.h>

#include "codes/error_codes.h"

enum OWN_FILE_ACCESS : int {
  kOwnFileRead = 0,  // an existing file, read only
  kOwnFileUpdate,    // read and write in place; created empty when missing
  kOwnFileAppend,    // writes go to the end; created when missing
  kOwnFileRewrite,   // read and write; created when missing, emptied otherwise
  kOwnFileFresh,     // a new empty file, whatever stood at the name removed first
};

// Opens `path` for `access`; a file created gets `mode` (less the umask).
int open_own_file(const char* path, int access, int& fd, mode_t mode = 0666);

// open_own_file as a stdio stream ("r", "r+", "a", "w" after the access);
// nullptr on failure.
FILE* open_own_stream(const char* path, int access, mode_t mode = 0666);

#endif  // VMPILOT_SYS_OWN_FILE_H_
