// The ends of the process: finish, temporary exit and the common exit path.
#include <cstdio>
#include <cstdlib>

#include "api/api_state.h"
#include "sys/clock.h"
#include "sys/diagnostics.h"
#include "sys/files.h"
#include "sys/process_tree.h"

void zoren_finish(int status) {
  char prefix[256];
  api_state.fraction_done = 1;
  fprintf(stderr, "%s called zoren_finish(%d)\n", api_time_prefix(prefix, sizeof prefix), status);
  api_state.finishing = true;
  // Lets the timer thread post its last status first.
  sleep_seconds(2);
  api_state.timer_idle = true;
  if (api_state.options.slot_owner && status == 0) {
    FILE* marker = fopen("zoren_finish_called", "w");
    if (marker) fclose(marker);
  }
  api_exit(status);
}

int zoren_temporary_exit(int delay_seconds, const char* reason, bool notice) {
  FILE* marker = open_stream("zoren_temporary_exit", "w");
  if (!marker) return -108;
  fprintf(marker, "%d\n", delay_seconds);
  if (reason) {
    fprintf(marker, "%s\n", reason);
    if (notice) fprintf(marker, "notice\n");
  }
  fclose(marker);
  api_exit(0);
}

void api_exit(int status) {
  // Nothing of the timer thread's work matters any more.
  api_state.timer_stopped = true;
  if (api_state.options.slot_owner && api_state.slot_lock.locked) {
    api_state.slot_lock.release("zoren_lockfile");
  }
  if (api_state.options.manage_children) terminate_descendants();
  end_diagnostics();
  fflush(nullptr);
  set_crash_exit_code(status);
  exit(status);
}
