// A copy of a log file that grows while it is copied (VirtualBox's
// VBox.log and VBoxSVC.log), kept up to date pass after pass: only the
// bytes the source gained since the last copy are appended. A source that
// was replaced (another file), shrank or was rewritten in place (its last
// copied bytes differ, or its size stayed while its time of change moved)
// is copied afresh into a temporary
// file that then takes the copy's name, so the copy is always a whole
// earlier state of the source, never a cut-off one: a failed append is
// cut back, a failed fresh copy removed.
//
// The copy never holds more than kLogCopyMaxBytes. A larger source is
// copied as its head (its first kLogCopyHeadBytes, to the end of the last
// whole line there: the start-up lines), a line naming the bytes left out,
// and its newest kLogCopyTailBytes (from the start of a line); the copy
// then grows by appends up to the limit and is cut afresh past it. No pass
// reads or writes more than the limit, however large the source.
#ifndef VMPILOT_SYS_LOG_COPY_H_
#define VMPILOT_SYS_LOG_COPY_H_

#include <sys/types.h>
#include <time.h>

#include "codes/error_codes.h"

constexpr off_t kLogCopyMaxBytes = 16 << 20;
constexpr off_t kLogCopyHeadBytes = 1 << 20;
// A cut copy starts with this much of the newest bytes, which leaves room
// for appends before it is cut again (a growing log is not copied whole
// every pass).
constexpr off_t kLogCopyTailBytes = 14 << 20;

// What the last successful copy was made from and into.
struct LOG_COPY_MARK {
  dev_t device = 0;
  ino_t inode = 0;
  off_t copied = -1;       // the source's size when copied; -1 before the first copy
  timespec modified = {};  // the source's time of change then
  dev_t copy_device = 0;
  ino_t copy_inode = 0;
  off_t copy_size = -1;  // bytes in the copy: `copied` unless the source was cut
};

// Brings `copy` up to date with the open regular file `source_fd`. 0; kErrFopen
// when the copy cannot be opened or created; kErrFread read and kErrFwrite write
// failures: a failed append leaves the copy as the mark says it was, a
// failed fresh copy leaves the earlier copy (or none) in place.
int update_log_copy(int source_fd, const char* copy, LOG_COPY_MARK& mark);

#endif  // VMPILOT_SYS_LOG_COPY_H_
