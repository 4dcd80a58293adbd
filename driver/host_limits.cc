/*
 * Turns the user's preferences into a CPU percentage and a bandwidth limit, and sets them on the
 * VM.
 */
#include "driver/host_limits.h"

#include <climits>

int cpu_cap_percent(const GLOBAL_PREFS& prefs) {
  double limit = prefs.cpu_usage_limit;
  // Has to come before the lower bound, which would otherwise turn 0, meaning no limit, into 1
  // percent.
  if (limit == 0) limit = 100;
  if (limit < 1) limit = 1;
  if (limit > 100) limit = 100;
  return static_cast<int>(limit);
}

int bandwidth_limit_kilobytes(const GLOBAL_PREFS& prefs) {
  double limit = prefs.max_bytes_sec_up;
  double down = prefs.max_bytes_sec_down;
  // A zero on either side means no limit there: 0 up and 2048 down gives 2048.
  if (down != 0 && (limit == 0 || limit > down)) limit = down;
  if (limit <= 0) return 0;
  double kilobytes = limit / 1024;
  // A limit under 1 KB/s stays a limit: 0 would tell VirtualBox "unlimited".
  if (kilobytes < 1) return 1;
  if (kilobytes > INT_MAX) return INT_MAX;
  return static_cast<int>(kilobytes);
}

void apply_host_limits(const TASK_INIT_DATA& init_data, VBOX_MACHINE& vm) {
  const GLOBAL_PREFS& prefs = init_data.global_preferences;
  vm.set_cpu_cap(cpu_cap_percent(prefs));
  int kilobytes = bandwidth_limit_kilobytes(prefs);
  if (kilobytes != 0) vm.set_bandwidth_limit(kilobytes);
}
