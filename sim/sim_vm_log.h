// VBox.log's lines for the VM's state changes, as VirtualBox writes them:
// the VMM's "Changing the VM state from 'RUNNING' to 'SUSPENDING'" for
// every step, and from 5.0 on the console's "Console: Machine state
// changed to 'Paused'" for what the API shows. The scenario's
// `vm_log_states` chooses the form: "full" (both), "vmm" (the VMM's only,
// ending with a full stop, as 4.x writes them), "none" (a log without
// them); unset, the version decides (before 5.0 "vmm", else "full").
#ifndef VMPILOT_SIM_SIM_VM_LOG_H_
#define VMPILOT_SIM_SIM_VM_LOG_H_

#include <string>
#include <vector>

#include "sim/sim_scenario.h"

// The form in force for `scenario`: "full", "vmm" or "none".
std::string state_line_form(const SIM_SCENARIO& scenario);

// The lines (without stamps and line feeds) of one change: "start" and
// "restore" (the process starts, fresh or from a saved state), "running"
// and "restored" (it runs the guest after either), "pause", "resume",
// "poweroff", "save", "snapshot_begin", "snapshot_end" (a live snapshot),
// "guru". `paused`: the VM was paused when it was powered off or saved.
std::vector<std::string> state_change_lines(const SIM_SCENARIO& scenario, const std::string& change,
                                            bool paused);

// Appends `lines` to the log at `path`, each stamped `elapsed` seconds
// after the VM's start.
void append_log_lines(const std::string& path, double elapsed,
                      const std::vector<std::string>& lines);

#endif  // VMPILOT_SIM_SIM_VM_LOG_H_
