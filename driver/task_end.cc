#include "driver/task_end.h"

#include <stdio.h>

#include "api/zoren_api.h"
#include "sys/log_prefix.h"

void end_temporarily(int delay_seconds, const char* reason, bool notice) {
  int result = zoren_temporary_exit(delay_seconds, reason, notice);
  char prefix[256];
  fprintf(stderr, "%s Could not record the temporary exit (%d); exiting anyway.\n",
          log_prefix(prefix, sizeof(prefix)), result);
  api_exit(0);
}
