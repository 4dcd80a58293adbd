// The VBoxManage commands vmpilot runs for a job, found by running
// vmpilot's own VM code against the simulated VirtualBox in a scratch
// directory: detection, build and start, the first second online, the
// byte counters, a checkpoint and the removal.
#ifndef VMPILOT_TOOLS_COMMAND_PLAN_H_
#define VMPILOT_TOOLS_COMMAND_PLAN_H_

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "ipc/init_data.h"

// The host the plan is made for.
struct PLAN_HOST {
  TASK_INIT_DATA init_data;  // client version, CPU features, ncpus, slot, task name
  std::string vbox_version;  // "--version" text; empty: the simulator's default
  bool extension_pack = false;
  int processor_count = 0;  // 0: the simulator's default
  int vm_image_index = 0;   // vmpilot's --vmimage
  double nthreads = 0;      // vmpilot's --nthreads
  // Images known to be missing from the slot: they are not made, so the
  // build fails where vmpilot's would.
  std::vector<std::string> missing_images;
};

// A name that stands in the plan's commands for what differs from host to
// host or run to run, so the plan is the same on every run and can be
// replayed by hand once the variable is set.
struct PLAN_PLACEHOLDER {
  std::string name;  // "SLOT", "PORT1", ...; written "$SLOT" in the commands
  std::string meaning;
};

struct PLAN_PHASE {
  std::string name;
  // Shell lines, with the placeholders of the plan in them.
  std::vector<std::string> commands;
};

struct COMMAND_PLAN {
  int result = 0;            // 0, or the code of the phase that failed
  std::string failed_phase;  // empty when every phase ran
  std::string end;           // what vmpilot then does: how the task ends, which marker
  std::string log;           // what vmpilot printed meanwhile
  int web_port = 0;          // host ports chosen free on this host (0: none)
  int desktop_port = 0;
  std::string hypervisor_version;              // as VirtualBox reported it
  std::vector<PLAN_PLACEHOLDER> placeholders;  // in the order they first appear
  std::vector<PLAN_PHASE> phases;
};

// The simulator's directory: installed, the private one of the admin tools
// next to this program's (VMPILOT_CHECK_SIM_DIR, relative to the program's
// directory); in the build tree "../sim/bin" from the program.
std::string default_sim_bin_dir();

// Runs the job in `job_text` against the simulated VBoxManage in
// `sim_bin_dir` (made absolute first). 0 when the plan was made
// (plan.result says whether the job got through every phase, plan.end how
// vmpilot ends the task where it stops); kErrFopen when the simulator or a
// scratch directory is missing. While it runs, PATH holds the simulator's
// directory alone, so no other VBoxManage can be reached; the working
// directory, PATH, VBOX_USER_HOME and the program's clock are restored
// afterwards.
int make_command_plan(const std::string& job_text, const PLAN_HOST& host,
                      const std::string& sim_bin_dir, COMMAND_PLAN& plan);

// One command as a shell line, with the slot directory and the guest
// additions image replaced by "$SLOT" and "$GUEST_ADDITIONS_ISO".
std::string plan_command_line(const std::vector<std::string>& args, const std::string& slot_dir,
                              const std::string& additions_iso);

// A value of a command's arguments that a placeholder stands for.
struct PLAN_SUBSTITUTION {
  std::string value;
  std::string name;           // without the '$'
  bool as_directory = false;  // also at the start of longer paths ("$SLOT"/x)
};

// One command as a shell line with each substitution's value, wherever it
// stands in an argument (a number only between non-digits), replaced by
// its "$NAME".
std::string plan_command_line(const std::vector<std::string>& args,
                              const std::vector<PLAN_SUBSTITUTION>& substitutions);

#endif  // VMPILOT_TOOLS_COMMAND_PLAN_H_
