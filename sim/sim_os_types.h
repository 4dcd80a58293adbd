// VirtualBox's guest OS type ids, as "VBoxManage list ostypes" names them:
// the simulator refuses any other, as VirtualBox's createvm does, and the
// checker warns of any other before the plan is made.
#ifndef VMPILOT_SIM_SIM_OS_TYPES_H_
#define VMPILOT_SIM_SIM_OS_TYPES_H_

#include <string>
#include <vector>

// The ids, 32-bit and 64-bit ("_64") alike.
const std::vector<std::string>& sim_os_types();

bool is_sim_os_type(const std::string& id);

#endif  // VMPILOT_SIM_SIM_OS_TYPES_H_
