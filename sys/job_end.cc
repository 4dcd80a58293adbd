/*
 * Pairs each job-end reason with its wording and its usual way of leaving the process, in one
 * constant table. Lookups from a number check the range before indexing; the lookup from text
 * scans the rows. No state changes, so calls may come in any order.
 */
#include "sys/job_end.h"

#include <string.h>

namespace {

// Position alone ties a row to its reason. A row missing at the end would still compile, with null
// words that strlen below would read.
struct REASON_ENTRY {
  const char* words;
  int kind;
};

// Indexed by JOB_END_REASON.
constexpr REASON_ENTRY kReasons[JOB_END_REASON_COUNT] = {
    {"unknown", JOB_END_KIND_EITHER},
    {"finished", JOB_END_KIND_FINISH},
    {"temporary exit", JOB_END_KIND_TEMPORARY},
    {"job complete", JOB_END_KIND_FINISH},
    {"virtual machine exited", JOB_END_KIND_FINISH},
    {"premature shutdown", JOB_END_KIND_FINISH},
    {"guest out of memory", JOB_END_KIND_FINISH},
    {"host out of memory", JOB_END_KIND_TEMPORARY},
    {"aborted by the client", JOB_END_KIND_FINISH},
    {"quit by the client", JOB_END_KIND_TEMPORARY},
    {"client lost", JOB_END_KIND_TEMPORARY},
    {"stopped by a signal", JOB_END_KIND_TEMPORARY},
    {"VM not online in time", JOB_END_KIND_TEMPORARY},
    {"VM unmanageable", JOB_END_KIND_TEMPORARY},
    {"checkpoint failed", JOB_END_KIND_TEMPORARY},
    {"VM start failed", JOB_END_KIND_FINISH},
    {"VM environment needs cleaning up", JOB_END_KIND_TEMPORARY},
    {"client too old", JOB_END_KIND_TEMPORARY},
    {"VirtualBox service crashed", JOB_END_KIND_FINISH},
    {"hardware acceleration disabled in the BIOS", JOB_END_KIND_FINISH},
    {"hardware acceleration not supported", JOB_END_KIND_FINISH},
    {"hardware acceleration held by another hypervisor", JOB_END_KIND_TEMPORARY},
    {"VirtualBox not detected", JOB_END_KIND_TEMPORARY},
    {"VirtualBox not answering", JOB_END_KIND_TEMPORARY},
    {"incompatible configuration", JOB_END_KIND_TEMPORARY},
    {"incompatible VirtualBox version", JOB_END_KIND_TEMPORARY},
    {"job file unusable", JOB_END_KIND_FINISH},
    {"command line unusable", JOB_END_KIND_FINISH},
    {"slot lock held by another process", JOB_END_KIND_TEMPORARY},
    {"job already complete", JOB_END_KIND_RETURN},
    {"end recorded by an earlier run", JOB_END_KIND_EITHER},
    {"crash", JOB_END_KIND_CRASH},
};

bool in_range(int reason) { return reason >= 0 && reason < JOB_END_REASON_COUNT; }

}  // namespace

const char* job_end_words(int reason) {
  return in_range(reason) ? kReasons[reason].words : "unknown";
}

// An out-of-range value gets the same kind as row 0, so callers see it as JOB_END_UNSET.
int job_end_kind(int reason) {
  return in_range(reason) ? kReasons[reason].kind : static_cast<int>(JOB_END_KIND_EITHER);
}

int job_end_reason_from_words(const char* words, size_t length) {
  // Starts at 1 because row 0 is the fallback: "unknown" ends as JOB_END_UNSET anyway.
  for (int reason = 1; reason < JOB_END_REASON_COUNT; ++reason) {
    const char* candidate = kReasons[reason].words;
    // Comparing lengths first keeps memcmp inside the candidate and rules out prefixes: "crash"
    // with length 4 matches nothing. `words` needs no terminating null.
    if (strlen(candidate) == length && memcmp(candidate, words, length) == 0) return reason;
  }
  return JOB_END_UNSET;
}
