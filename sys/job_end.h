// The reasons a job ends, in the words of the closing line
//
//   "<prefix> Job ended: <words>[ (<detail>)][; restart in D s]; exit status N;
//    run time R s; CPU time C s; K checkpoints"
//
// that vmpilot writes before every end, and that vmpilot-check reads back.
// The words are a fixed vocabulary: admins grep for them and the checker
// classifies by them, so a reason's words never change once shipped (new
// reasons are added at the end). Words hold no ';' and no '('.
#ifndef VMPILOT_SYS_JOB_END_H_
#define VMPILOT_SYS_JOB_END_H_

#include <stddef.h>

#include "xml/error_codes.h"

enum JOB_END_REASON : int {
  JOB_END_UNSET = 0,       // no reason given: the exit path's default
  JOB_END_FINISHED,        // a finish with no reason given
  JOB_END_TEMPORARY_EXIT,  // a temporary exit with no reason given
  JOB_END_COMPLETE,        // the job duration or the completion trigger was reached
  JOB_END_VM_EXITED,       // the VM stopped by itself with no duration left
  JOB_END_PREMATURE_SHUTDOWN,
  JOB_END_GUEST_OUT_OF_MEMORY,
  JOB_END_HOST_OUT_OF_MEMORY,
  JOB_END_ABORTED,
  JOB_END_QUIT,
  JOB_END_CLIENT_LOST,  // heartbeat lost or client process gone
  JOB_END_SIGNALLED,    // SIGTERM, SIGINT or SIGHUP, handled as a quit
  JOB_END_NOT_ONLINE,
  JOB_END_UNMANAGEABLE,  // pause or resume refused by a session lock
  JOB_END_CHECKPOINT_FAILED,
  JOB_END_START_FAILED,
  JOB_END_ENVIRONMENT_CLEANUP,
  JOB_END_CLIENT_TOO_OLD,
  JOB_END_SERVICE_CRASHED,
  JOB_END_VT_DISABLED,
  JOB_END_VT_UNSUPPORTED,
  JOB_END_VT_IN_USE,
  JOB_END_NO_HYPERVISOR,
  JOB_END_HYPERVISOR_SILENT,
  JOB_END_BAD_CONFIGURATION,
  JOB_END_BAD_VERSION,
  JOB_END_BAD_JOB_FILE,
  JOB_END_BAD_COMMAND_LINE,
  JOB_END_LOCK_HELD,
  JOB_END_ALREADY_COMPLETE,  // kExitAlreadyComplete: run time already past the duration
  JOB_END_RECORDED_END,      // an end recorded by an earlier run, carried out now
  JOB_END_CRASH,             // a fatal signal
  JOB_END_REASON_COUNT
};

// How the process leaves for a reason, as the client sees it.
enum JOB_END_KIND : int {
  JOB_END_KIND_FINISH = 0,     // zoren_finish: the task is over
  JOB_END_KIND_TEMPORARY = 1,  // zoren_temporary_exit: the client restarts it later
  JOB_END_KIND_RETURN = 2,     // main returned
  JOB_END_KIND_CRASH = 3,
  JOB_END_KIND_EITHER = 4,  // depends on where it happened
};

// Marks the closing line; a line holding it is a closing line.
constexpr const char kJobEndedMarker[] = "Job ended: ";

// The words of `reason`; "unknown" for a value outside the vocabulary.
const char* job_end_words(int reason);
// The usual kind of `reason`.
int job_end_kind(int reason);
// The reason whose words are the `length` bytes at `words`; JOB_END_UNSET
// when none is.
int job_end_reason_from_words(const char* words, size_t length);

#endif  // VMPILOT_SYS_JOB_END_H_
