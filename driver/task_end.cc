#include "driver/task_end.h"

#include <stdio.h>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "driver/client_requests.h"
#include "sys/job_end.h"
#include "sys/log_prefix.h"

void end_temporarily(int delay_seconds, const char* reason, bool notice) {
  int result = zoren_temporary_exit(delay_seconds, reason, notice);
  char prefix[256];
  fprintf(stderr, "%s Could not record the temporary exit (%d); exiting anyway.\n",
          log_prefix(prefix, sizeof(prefix)), result);
  api_exit(0);
}

void end_if_client_stops(VBOX_MACHINE& vm) {
  if (client_status.heartbeat_lost || client_status.quit_requested) {
    if (client_status.quit_requested) {
      announce_quit();
      zoren_set_end_reason(JOB_END_QUIT, nullptr);
    } else {
      announce_client_lost();
      zoren_set_end_reason(JOB_END_CLIENT_LOST, nullptr);
    }
    vm.restore_priority();
    vm.power_off();
    end_temporarily(kRetryLater, nullptr, false);
  }
  if (client_status.abort_requested) {
    announce_abort();
    zoren_set_end_reason(JOB_END_ABORTED, nullptr);
    vm.restore_priority();
    vm.tear_down();
    vm.dump_failure_logs(true);
    zoren_finish(194);
  }
}
