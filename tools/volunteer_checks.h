// Checks of settings vmpilot accepts but that go wrong on volunteers'
// hosts: privileged, repeated or remote host ports, negative times, more
// memory than a volunteer can spare, an OS type VirtualBox does not know,
// and whole numbers that C reads as octal.
#ifndef VMPILOT_TOOLS_VOLUNTEER_CHECKS_H_
#define VMPILOT_TOOLS_VOLUNTEER_CHECKS_H_

#include <vector>

#include "job/job_description.h"
#include "tools/job_check.h"
#include "tools/job_tokens.h"

// Memory above this many MB is more than many volunteers' hosts can spare.
constexpr long kLargeMemoryMb = 4096;
// Below this VirtualBox refuses the memory size.
constexpr long kLeastMemoryMb = 4;
// Below this no guest boots: a size in GB written where MB belong.
constexpr long kSmallMemoryMb = 64;

// Adds what it finds about `job`, read from the file of `tokens`, to `out`.
void check_for_volunteer_hosts(const JOB_DESCRIPTION& job, const JOB_TOKENS& tokens,
                               std::vector<DIAGNOSTIC>& out);

#endif  // VMPILOT_TOOLS_VOLUNTEER_CHECKS_H_
