/*
 * Holds the fixed table that gives each reason its words and its usual way of leaving, and builds
 * the JOB_END values that describe an actual end. Lookups go both ways: from a reason to its words
 * or kind, and from words back to the reason. The builders do not consult the table: the caller
 * chooses the kind by the function it calls, and that may differ from the usual one.
 */
#include "codes/job_end.h"

#include <string.h>

namespace {

struct REASON_ENTRY {
  // Must be set for each reason and differ from the others. The array is sized by
  // kJobEndReasonCount, so a forgotten entry would still compile, with null words that
  // job_end_reason_from_words would pass to strlen.
  const char* words;
  int kind;
};

// Indexed by JOB_END_REASON.
constexpr REASON_ENTRY kReasons[kJobEndReasonCount] = {
    {"unknown", kJobEndKindEither},
    {"finished", kJobEndKindFinish},
    {"temporary exit", kJobEndKindTemporary},
    {"job complete", kJobEndKindFinish},
    {"virtual machine exited", kJobEndKindFinish},
    {"premature shutdown", kJobEndKindFinish},
    {"guest out of memory", kJobEndKindFinish},
    {"host out of memory", kJobEndKindTemporary},
    {"aborted by the client", kJobEndKindFinish},
    {"quit by the client", kJobEndKindTemporary},
    {"client lost", kJobEndKindTemporary},
    {"stopped by a signal", kJobEndKindTemporary},
    {"VM not online in time", kJobEndKindTemporary},
    {"VM unmanageable", kJobEndKindTemporary},
    {"checkpoint failed", kJobEndKindTemporary},
    {"VM start failed", kJobEndKindFinish},
    {"VM environment needs cleaning up", kJobEndKindTemporary},
    {"client too old", kJobEndKindTemporary},
    {"VirtualBox service crashed", kJobEndKindFinish},
    {"hardware acceleration disabled in the BIOS", kJobEndKindFinish},
    {"hardware acceleration not supported", kJobEndKindFinish},
    {"hardware acceleration held by another hypervisor", kJobEndKindTemporary},
    {"VirtualBox not detected", kJobEndKindTemporary},
    {"VirtualBox not answering", kJobEndKindTemporary},
    {"incompatible configuration", kJobEndKindTemporary},
    {"incompatible VirtualBox version", kJobEndKindTemporary},
    {"job file unusable", kJobEndKindFinish},
    {"command line unusable", kJobEndKindFinish},
    {"slot lock held by another process", kJobEndKindTemporary},
    {"job already complete", kJobEndKindReturn},
    {"end recorded by an earlier run", kJobEndKindEither},
    {"crash", kJobEndKindCrash},
    {"VM build failed", kJobEndKindFinish},
    {"64-bit guest without hardware acceleration", kJobEndKindTemporary},
    {"VM process id not found", kJobEndKindTemporary},
    {"VM of another slot in the way", kJobEndKindEither},
    {"VirtualBox kernel driver unusable", kJobEndKindTemporary},
    {"guest additions image missing", kJobEndKindTemporary},
};

bool in_range(int reason) { return reason >= 0 && reason < kJobEndReasonCount; }

}  // namespace

const char* job_end_words(int reason) {
  return in_range(reason) ? kReasons[reason].words : "unknown";
}

int job_end_kind(int reason) {
  return in_range(reason) ? kReasons[reason].kind : static_cast<int>(kJobEndKindEither);
}

int job_end_reason_from_words(const char* words, size_t length) {
  for (int reason = 1; reason < kJobEndReasonCount; ++reason) {
    const char* candidate = kReasons[reason].words;
    // The lengths are compared first, so memcmp stays inside both strings and `words` needs no
    // terminating null. Only the whole phrase matches: the 12 bytes "job complete" give
    // kJobEndComplete, the first 3 alone give kJobEndUnset.
    if (strlen(candidate) == length && memcmp(candidate, words, length) == 0) return reason;
  }
  return kJobEndUnset;
}

JOB_END finish_end(int reason, const std::string& detail, int status) {
  JOB_END end;
  end.ends = true;
  end.reason = reason;
  end.detail = detail;
  end.kind = kJobEndKindFinish;
  end.status = status;
  return end;
}

JOB_END temporary_end(int reason, const std::string& detail, int delay_seconds,
                      const char* restart_reason) {
  JOB_END end;
  end.ends = true;
  end.reason = reason;
  end.detail = detail;
  end.kind = kJobEndKindTemporary;
  end.status = kExitTemporary;
  end.delay_seconds = delay_seconds;
  // An empty text still counts as a reason; only null means none. The test on the next line is
  // needed because a std::string must not be assigned from a null pointer.
  end.has_restart_reason = restart_reason != nullptr;
  if (restart_reason) end.restart_reason = restart_reason;
  return end;
}

JOB_END return_end(int reason, const std::string& detail, int status) {
  JOB_END end = finish_end(reason, detail, status);
  // Only the kind differs from a finish, so whatever finish_end sets holds for a return too.
  end.kind = kJobEndKindReturn;
  return end;
}
