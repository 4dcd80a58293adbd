// VirtualBox's OS type ids, as "VBoxManage list ostypes" names them, for
// checking a job's <os_name>: the list the simulated VirtualBox refuses any
// other by (sim/sim_os_types.h), so a finding and the plan agree.
#ifndef VMPILOT_TOOLS_VBOX_OS_TYPES_H_
#define VMPILOT_TOOLS_VBOX_OS_TYPES_H_

#include <string>
#include <vector>

// The ids, 32-bit and 64-bit ("_64") alike.
const std::vector<std::string>& vbox_os_types();

bool is_vbox_os_type(const std::string& id);

// The id a wrong `id` most likely means (case aside, a few edits away), or
// "" when none is close.
std::string closest_vbox_os_type(const std::string& id);

#endif  // VMPILOT_TOOLS_VBOX_OS_TYPES_H_
