// The hypervisor environment and platform checks of the start-up, run
// before the job file is read.
#ifndef VMPILOT_DRIVER_HOST_CHECKS_H_
#define VMPILOT_DRIVER_HOST_CHECKS_H_

#include <string>

#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

// Prepares the VirtualBox environment, reports what it detected (version,
// anonymous platform, sandbox, headless mode off, which clears
// run_headless) and ends the task with a temporary exit of 86400 seconds
// when VirtualBox cannot be used: not detected, a sandboxed task asking
// for a VM window, a known-bad version, or a host that does not answer.
void check_hypervisor_environment(VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data,
                                  bool standalone);

// A job that attaches the guest additions image (ISO contextualization) on
// a host whose VirtualBox names none ends in a temporary exit of 86400
// seconds, naming the file and quoting VirtualBox's reason; other jobs go on.
void check_additions_image(VBOX_MACHINE& vm);

// The version text holds 4.2.6, 4.2.18 or 4.3.0 anywhere (so 4.2.60 too).
bool is_incompatible_version(const std::string& version);

#endif  // VMPILOT_DRIVER_HOST_CHECKS_H_
