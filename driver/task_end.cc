/*
 * Turns a reason to stop into a JOB_END record: what to log, when to retry or which status to
 * finish with, and what to do with the VM. The deciders only fill in the record, which lets tests
 * inspect it; the end_ functions pass it to carry_out() and do not return.
 */
#include "driver/task_end.h"

#include <stdio.h>

#include <string>

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/end_job.h"

namespace {

// A stop signal, a quit or a lost client: the run ends to be resumed.
JOB_END stop_to_resume_end(const CLIENT_REQUESTS& requests) {
  // The order sets which reason is recorded when several hold: signal, then quit, then lost
  // client.
  if (requests.stop_signal) {
    JOB_END end = temporary_end(kJobEndSignalled, "signal " + std::to_string(requests.stop_signal),
                                kRetryLater, nullptr);
    end.message = {"Received signal " + std::to_string(requests.stop_signal) +
                   ": stopping the job, to be resumed later.\n"};
    return end;
  }
  if (requests.quit) {
    JOB_END end = temporary_end(kJobEndQuit, "", kRetryLater, nullptr);
    end.message = {std::string(kQuitLine) + "\n"};
    return end;
  }
  if (requests.client_lost) {
    JOB_END end = temporary_end(kJobEndClientLost, "", kRetryLater, nullptr);
    end.message = {std::string(kClientLostLine) + "\n"};
    return end;
  }
  return JOB_END();
}

}  // namespace

JOB_END client_stop_end(const CLIENT_REQUESTS& requests, bool has_vm) {
  // Asked before the abort, so a quit that comes with an abort keeps the job resumable instead of
  // finishing it.
  JOB_END end = stop_to_resume_end(requests);
  if (end.ends) {
    end.restore_priority = has_vm;
    end.tear_down = has_vm ? kTearDownPowerOff : kTearDownNone;
    return end;
  }
  if (!requests.abort) return JOB_END();
  end = finish_end(kJobEndAborted, "", kExitAborted);
  end.message = {std::string(kAbortLine) + "\n"};
  if (has_vm) {
    end.restore_priority = true;
    end.tear_down = kTearDownRemove;
    end.logs = kEndLogsAll;
  }
  return end;
}

JOB_END service_lost_end(const char* item) {
  // Replaced before use, because building a std::string from a null pointer is undefined.
  if (!item) item = "";
  JOB_END end =
      temporary_end(kJobEndHypervisorSilent, item, kRetryLater, "VirtualBox not answering");
  end.message = {std::string("VirtualBox is not answering (") + item +
                 "). Rescheduling execution for a later date.\n"};
  return end;
}

void end_service_lost(const char* item) { carry_out(service_lost_end(item), nullptr, nullptr); }

// An exit status keeps only its low eight bits: a result of 256 would read as success, so
// kExitRuntimeFailed is used instead.
JOB_END no_runtime_end(int result) {
  JOB_END end = temporary_end(kJobEndUnset, "", kRetryLater, "Client API runtime failed to start.");
  end.message = {"The client API runtime could not start (" + std::to_string(result) +
                 "); the job does not run.\n"};
  // Not even the marker could be written: a failure status tells the client.
  end.status = (result & 0xff) != 0 ? result : kExitRuntimeFailed;
  end.say_unrecorded = false;
  return end;
}

void end_without_runtime(int result) { carry_out(no_runtime_end(result), nullptr, nullptr); }

bool client_stops() {
  // Read anew on each call, so a caller that polls sees requests made since the last one.
  CLIENT_REQUESTS requests = read_client_requests();
  return requests.client_lost || requests.quit || requests.abort;
}
