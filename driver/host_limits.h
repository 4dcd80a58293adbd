// The user's computing preferences applied to the VM: CPU cap and bandwidth.
#ifndef VMPILOT_DRIVER_HOST_LIMITS_H_
#define VMPILOT_DRIVER_HOST_LIMITS_H_

#include "ipc/init_data.h"
#include "records/global_prefs.h"
#include "vm/vbox_machine.h"

// cpu_usage_limit as a whole percent: 0 means 100, below 1 becomes 1.
int cpu_cap_percent(const GLOBAL_PREFS& prefs);
// The smaller non-zero of max_bytes_sec_up and max_bytes_sec_down in whole
// kilobytes per second; 0 when both are 0 (no limit).
int bandwidth_limit_kilobytes(const GLOBAL_PREFS& prefs);

// Sets the CPU cap, and the bandwidth limit when there is one.
void apply_host_limits(const TASK_INIT_DATA& init_data, VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_HOST_LIMITS_H_
