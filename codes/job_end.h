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

#include <string>
#include <vector>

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

// The delay after which the client restarts a task that ended to be retried.
constexpr int kRetryLater = 86400;

// What is done to the VM before the process leaves.
enum JOB_END_TEAR_DOWN : int {
  kTearDownNone = 0,        // nothing (there is no VM, or it is left as it is)
  kTearDownPowerOff,        // powered off, left registered: the task resumes later
  kTearDownPowerOffIfLive,  // the same, only when the state just polled says it runs
  kTearDownRemove,          // the end recorded, the VM powered off and removed
};

// Which of the VM's logs are printed.
enum JOB_END_LOGS : int {
  kEndLogsNone = 0,
  kEndLogsExitCode,  // the VM's exit code only
  kEndLogsAll,       // the hypervisor's, the VM's and the trace log, and the exit code
};

// A job's end as a value: the deciders return one, and the driver's one
// place of ending carries it out, in this order: `message`, a status
// report naming the VM's process (`report_process_id`), a fresh poll of
// the VM's state (`refresh_first`), its priority restored, the logs when
// `logs_before_tear_down`, the tear-down, the progress saved, a pause,
// `message_after` and `explanation`, the logs, then the reason and the exit.
struct JOB_END {
  bool ends = false;  // false: no end, the job goes on
  int reason = kJobEndUnset;
  std::string detail;               // of the closing line; may be empty
  int kind = kJobEndKindFinish;     // kJobEndKindFinish, kJobEndKindTemporary or kJobEndKindReturn
  int status = 0;                   // a finish's or a return's status; a temporary exit's
                                    // when the exit cannot be recorded
  int delay_seconds = 0;            // a temporary exit's restart delay
  bool has_restart_reason = false;  // a temporary exit tells the client why
  std::string restart_reason;       // (then) the text for the client
  bool notice = false;              // and asks it to show the text
  bool say_unrecorded = true;       // say so when the temporary exit cannot be recorded
  // Lines printed in one write, each piece after the log prefix and a space
  // (a piece ends in its line break; one holding more breaks prints them as
  // they stand).
  std::vector<std::string> message;
  std::vector<std::string> message_after;  // the same, after the tear-down
  std::string explanation;                 // a block printed below a line of the prefix alone
  bool report_process_id = false;          // tell the client the VM's process first
  bool refresh_first = false;              // poll the VM's state before the tear-down
  bool restore_priority = false;           // the VM's process back to normal priority
  int tear_down = kTearDownNone;
  bool write_output = false;  // kTearDownRemove: write the file "output"
  int logs = kEndLogsNone;
  bool logs_before_tear_down = false;
  bool save_progress = false;  // vbox_checkpoint.txt written after the tear-down
  int pause_seconds = 0;       // waited after the tear-down
};

// A finish with `status`, a temporary exit of `delay_seconds` (with the
// client's text `restart_reason` unless it is null), a return from main.
JOB_END finish_end(int reason, const std::string& detail, int status);
JOB_END temporary_end(int reason, const std::string& detail, int delay_seconds,
                      const char* restart_reason);
JOB_END return_end(int reason, const std::string& detail, int status);

#endif  // VMPILOT_CODES_JOB_END_H_
