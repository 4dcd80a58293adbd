#include "driver/task_end.h"

#include <stdio.h>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/end_record.h"
#include "sys/log_prefix.h"
#include "sys/stop_request.h"

void end_temporarily(int delay_seconds, const char* reason, bool notice) {
  int result = zoren_temporary_exit(delay_seconds, reason, notice);
  char prefix[256];
  fprintf(stderr, "%s Could not record the temporary exit (%d); exiting anyway.\n",
          log_prefix(prefix, sizeof(prefix)), result);
  api_exit(kExitTemporary);
}

void end_without_runtime(int result) {
  char prefix[256];
  fprintf(stderr, "%s The client API runtime could not start (%d); the job does not run.\n",
          log_prefix(prefix, sizeof(prefix)), result);
  zoren_temporary_exit(kRetryLater, "Client API runtime failed to start.", false);
  // Not even the marker could be written: a failure status tells the client.
  api_exit((result & 0xff) != 0 ? result : kExitRuntimeFailed);
}

void end_service_lost(const char* item) {
  char prefix[256];
  fprintf(stderr, "%s VirtualBox is not answering (%s). Rescheduling execution for a later date.\n",
          log_prefix(prefix, sizeof(prefix)), item);
  zoren_set_end_reason(kJobEndHypervisorSilent, item);
  end_temporarily(kRetryLater, "VirtualBox not answering", false);
}

bool client_stops() {
  return client_status.heartbeat_lost || client_status.quit_requested ||
         client_status.abort_requested;
}

namespace {

// Says why the run stops and names the reason of the closing line: a stop
// signal, a quit or a lost client (true: the run ends to be resumed), or
// nothing of these (false).
bool announce_stop_to_resume() {
  if (int signal = stop_signal_received()) {
    char prefix[256];
    fprintf(stderr, "%s Received signal %d: stopping the job, to be resumed later.\n",
            log_prefix(prefix, sizeof(prefix)), signal);
    char detail[32];
    snprintf(detail, sizeof detail, "signal %d", signal);
    zoren_set_end_reason(kJobEndSignalled, detail);
    return true;
  }
  if (client_status.quit_requested) {
    announce_quit();
    zoren_set_end_reason(kJobEndQuit, nullptr);
    return true;
  }
  if (client_status.heartbeat_lost) {
    announce_client_lost();
    zoren_set_end_reason(kJobEndClientLost, nullptr);
    return true;
  }
  return false;
}

}  // namespace

void end_if_client_stops(VBOX_MACHINE& vm) {
  if (announce_stop_to_resume()) {
    vm.restore_priority();
    vm.power_off();
    end_temporarily(kRetryLater, nullptr, false);
  }
  if (client_status.abort_requested) {
    announce_abort();
    zoren_set_end_reason(kJobEndAborted, nullptr);
    vm.restore_priority();
    tear_down_for_end(vm, kExitAborted);
    vm.dump_failure_logs(true);
    zoren_finish(kExitAborted);
  }
}

void end_if_stopped_before_the_vm() {
  if (announce_stop_to_resume()) end_temporarily(kRetryLater, nullptr, false);
  if (client_status.abort_requested) {
    announce_abort();
    zoren_set_end_reason(kJobEndAborted, nullptr);
    zoren_finish(kExitAborted);
  }
}
