// The VBoxManage commands vmpilot runs for a job, found by running
// vmpilot's own VM code against the simulated VirtualBox in a scratch
// directory: detection, build and start, the first second online, the
// byte counters, a checkpoint and the removal.
#ifndef VMPILOT_TOOLS_COMMAND_PLAN_H_
#define VMPILOT_TOOLS_COMMAND_PLAN_H_

#include <string>
#include <vector>

#include "ipc/init_data.h"

// The host the plan is made for.
struct PLAN_HOST {
  TASK_INIT_DATA init_data;  // client version, CPU features, ncpus, slot, task name
  std::string vbox_version;  // "--version" text; empty: the simulator's default
  bool extension_pack = false;
  int processor_count = 0;  // 0: the simulator's default
  int vm_image_index = 0;   // vmpilot's --vmimage
  double nthreads = 0;      // vmpilot's --nthreads
};

struct PLAN_PHASE {
  std::string name;
  // Shell lines; the slot directory appears as "$SLOT" and the guest
  // additions image as "$GUEST_ADDITIONS_ISO".
  std::vector<std::string> commands;
};

struct COMMAND_PLAN {
  int result = 0;            // 0, or the code of the phase that failed
  std::string failed_phase;  // empty when every phase ran
  std::string log;           // what vmpilot printed meanwhile
  int web_port = 0;          // host ports chosen free on this host (0: none)
  int desktop_port = 0;
  std::string hypervisor_version;  // as VirtualBox reported it
  std::vector<PLAN_PHASE> phases;
};

// The simulator's directory next to this program's build: the directory of
// the running executable, then "../sim/bin".
std::string default_sim_bin_dir();

// Runs the job in `job_text` against the simulated VBoxManage in
// `sim_bin_dir`. 0 when the plan was made (plan.result says whether the job
// got through every phase); -108 when the simulator or a scratch directory
// is missing. Temporarily changes the working directory, PATH,
// VBOX_USER_HOME and the program's clock; restores them.
int make_command_plan(const std::string& job_text, const PLAN_HOST& host,
                      const std::string& sim_bin_dir, COMMAND_PLAN& plan);

// One command as a shell line, with the slot directory and the guest
// additions image replaced by the variables above.
std::string plan_command_line(const std::vector<std::string>& args, const std::string& slot_dir,
                              const std::string& additions_iso);

#endif  // VMPILOT_TOOLS_COMMAND_PLAN_H_
