// A copy of a log file that grows while it is copied (VirtualBox's
// VBox.log and VBoxSVC.log), kept up to date pass after pass: only the
// bytes the source gained since the last copy are appended. A source that
// was replaced (another file), shrank or was rewritten in place (its last
// copied bytes differ, or its size stayed while its time of change moved)
// is copied afresh into a temporary
// file that then takes the copy's name, so the copy is always a whole
// earlier state of the source, never a cut-off one: a failed append is
// cut back, a failed fresh copy removed.
#ifndef VMPILOT_SYS_LOG_COPY_H_
#define VMPILOT_SYS_LOG_COPY_H_

#include <sys/types.h>
#include <time.h>

#include "xml/error_codes.h"

// What the last successful copy was made from and into.
struct LOG_COPY_MARK {
  dev_t device = 0;
  ino_t inode = 0;
  off_t copied = -1;       // source bytes in the copy; -1 before the first copy
  timespec modified = {};  // the source's time of change then
  dev_t copy_device = 0;
  ino_t copy_inode = 0;
};

// Brings `copy` up to date with the open regular file `source_fd`. 0; kErrFopen
// when the copy cannot be opened or created; kErrFread read and kErrFwrite write
// failures: a failed append leaves the copy as the mark says it was, a
// failed fresh copy leaves the earlier copy (or none) in place.
int update_log_copy(int source_fd, const char* copy, LOG_COPY_MARK& mark);

#endif  // VMPILOT_SYS_LOG_COPY_H_
