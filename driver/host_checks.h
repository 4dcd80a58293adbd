// The hypervisor environment and platform checks of the start-up, run
// before the job file is read.
#ifndef VMPILOT_DRIVER_HOST_CHECKS_H_
#define VMPILOT_DRIVER_HOST_CHECKS_H_

#include <string>

#include "codes/job_end.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

// Prepares the VirtualBox environment, reports what it detected (version,
// anonymous platform, sandbox, headless mode off, which clears
// run_headless) and returns a temporary exit of 86400 seconds when
// VirtualBox cannot be used: not detected, a sandboxed task asking for a VM
// window, a known-bad version, or a host that does not answer (or the end
// of a stop that cut those checks). No end when the job can go on.
JOB_END check_hypervisor_environment(VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data,
                                     bool standalone);

// A job that attaches the guest additions image (ISO contextualization) on
// a host whose VirtualBox names none ends in a temporary exit of 86400
// seconds, naming the file and quoting VirtualBox's reason; other jobs go on
// (no end).
JOB_END check_additions_image(VBOX_MACHINE& vm);

// The ends of those checks, from what was found.
JOB_END no_hypervisor_end();
JOB_END bad_configuration_end();
JOB_END bad_version_end(const std::string& version);
JOB_END host_not_ready_end(const std::string& reason);
// `said`: VirtualBox's reason, may be empty.
JOB_END no_additions_image_end(const std::string& said);

// The version text holds 4.2.6, 4.2.18 or 4.3.0 anywhere (so 4.2.60 too).
bool is_incompatible_version(const std::string& version);

#endif  // VMPILOT_DRIVER_HOST_CHECKS_H_
