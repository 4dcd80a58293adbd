// The reasons a job ends, in the words of the closing line
//
//   "<prefix> Job ended: <words>[ (<detail>)][; restart in D s]; exit status N
//    [(the client sees E)]; run time R s; CPU time C s; K checkpoints[; T
//    trickle-ups not delivered]"
//
// that vmpilot writes before every end, and that vmpilot-check reads back.
// The words are a fixed vocabulary: admins grep for them and the checker
// classifies by them, so a reason's words never change once shipped (new
// reasons are added at the end). Words hold no ';' and no '('.
#ifndef VMPILOT_CODES_JOB_END_H_
#define VMPILOT_CODES_JOB_END_H_

#include <stddef.h>

#include "codes/error_codes.h"

enum JOB_END_REASON : int {
  kJobEndUnset = 0,      // no reason given: the exit path's default
  kJobEndFinished,       // a finish with no reason given
  kJobEndTemporaryExit,  // a temporary exit with no reason given
  kJobEndComplete,       // the job duration or the completion trigger was reached
  kJobEndVmExited,       // the VM stopped by itself with no duration left
  kJobEndPrematureShutdown,
  kJobEndGuestOutOfMemory,
  kJobEndHostOutOfMemory,
  kJobEndAborted,
  kJobEndQuit,
  kJobEndClientLost,  // heartbeat lost or client process gone
  kJobEndSignalled,   // SIGTERM, SIGINT or SIGHUP, handled as a quit
  kJobEndNotOnline,
  kJobEndUnmanageable,  // pause or resume refused by a session lock
  kJobEndCheckpointFailed,
  kJobEndStartFailed,
  kJobEndEnvironmentCleanup,
  kJobEndClientTooOld,
  kJobEndServiceCrashed,
  kJobEndVtDisabled,
  kJobEndVtUnsupported,
  kJobEndVtInUse,
  kJobEndNoHypervisor,
  kJobEndHypervisorSilent,
  kJobEndBadConfiguration,
  kJobEndBadVersion,
  kJobEndBadJobFile,
  kJobEndBadCommandLine,
  kJobEndLockHeld,
  kJobEndAlreadyComplete,      // kExitAlreadyComplete: run time already past the duration
  kJobEndRecordedEnd,          // an end recorded by an earlier run, carried out now
  kJobEndCrash,                // a fatal signal
  kJobEndBuildFailed,          // a step of the VM's build failed
  kJobEndNoAcceleration64Bit,  // a 64-bit guest on a host without VT-x/AMD-V
  kJobEndProcessIdNotFound,    // the VM started, its log never named its process
  kJobEndVmClash,              // a VM outside the slot has the job's name or disk
  kJobEndHostDriver,           // VirtualBox's kernel driver missing, stale or not for this user
  kJobEndNoAdditionsImage,     // the job attaches the guest additions image VirtualBox lacks
  kJobEndReasonCount
};

// How the process leaves for a reason, as the client sees it.
enum JOB_END_KIND : int {
  kJobEndKindFinish = 0,     // zoren_finish: the task is over
  kJobEndKindTemporary = 1,  // zoren_temporary_exit: the client restarts it later
  kJobEndKindReturn = 2,     // main returned
  kJobEndKindCrash = 3,
  kJobEndKindEither = 4,  // depends on where it happened
};

// Marks the closing line; a line holding it is a closing line.
constexpr const char kJobEndedMarker[] = "Job ended: ";

// The words of `reason`; "unknown" for a value outside the vocabulary.
const char* job_end_words(int reason);
// The usual kind of `reason`.
int job_end_kind(int reason);
// The reason whose words are the `length` bytes at `words`; kJobEndUnset
// when none is.
int job_end_reason_from_words(const char* words, size_t length);

#endif  // VMPILOT_CODES_JOB_END_H_
