#include "tools/command_plan.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "api/api_state.h"
#include "driver/host_limits.h"
#include "driver/job_file.h"
#include "driver/naming.h"
#include "sim/sim_harness.h"
#include "sim/sim_state.h"
#include "sim/sim_text.h"
#include "sys/clock.h"
#include "tools/job_check.h"
#include "tools/stderr_capture.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

// Simulated time with a short real pause per sleep, so the simulator's VM
// process keeps pace with vmpilot's one-second probes while the plan takes
// well under a second of real time per phase.
struct PLAN_CLOCK : SIMULATED_CLOCK {
  PLAN_CLOCK() : SIMULATED_CLOCK(now_seconds()) {}
  void sleep(double seconds) override {
    usleep(static_cast<useconds_t>(std::clamp(seconds, 0.0, 0.01) * 1e6));
    SIMULATED_CLOCK::sleep(seconds);
  }
};

std::vector<std::vector<std::string>> read_calls(const std::string& vbox_home) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(calls_log_path(vbox_home), std::ios::binary);
  for (std::string line; std::getline(in, line);) calls.push_back(decode_call(line));
  return calls;
}

bool is_file(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Brings the calls since the last phase into a phase of the plan.
struct PHASE_RECORDER {
  const SIM_HARNESS& sim;
  const std::string& slot;
  const VBOX_MACHINE& vm;
  COMMAND_PLAN& plan;
  size_t seen = 0;

  void close_phase(const std::string& name) {
    std::vector<std::vector<std::string>> calls = read_calls(sim.vbox_home);
    PLAN_PHASE phase;
    phase.name = name;
    for (size_t i = seen; i < calls.size(); ++i) {
      phase.commands.push_back(plan_command_line(calls[i], slot, vm.guest_additions_iso));
    }
    seen = calls.size();
    plan.phases.push_back(phase);
  }
};

std::string scenario_for(const PLAN_HOST& host) {
  std::string scenario;
  if (!host.vbox_version.empty()) scenario += "version " + host.vbox_version + "\n";
  if (host.processor_count > 0) {
    scenario += "processor_count " + std::to_string(host.processor_count) + "\n";
  }
  scenario += std::string("extpack ") + (host.extension_pack ? "present" : "absent") + "\n";
  return scenario;
}

// The phases, in the order vmpilot goes through them; false at the first
// that fails, with plan.result and plan.failed_phase set.
bool run_phases(VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data, PHASE_RECORDER& recorder) {
  COMMAND_PLAN& plan = recorder.plan;
  auto fail = [&plan, &recorder](const char* phase, int code) {
    recorder.close_phase(phase);
    plan.result = code == 0 ? -1 : code;
    plan.failed_phase = phase;
    return false;
  };
  int rc = vm.prepare_environment();
  std::string message;
  plan.hypervisor_version = vm.hypervisor_version;
  if (rc != 0) return fail("detect", rc);
  if (!vm.check_host_ready(message)) return fail("detect", -1);
  recorder.close_phase("detect");

  rc = vm.bring_up(false);
  plan.web_port = vm.enable_network ? vm.pf_host_port : 0;
  plan.desktop_port = vm.desktop_port;
  if (rc != 0) return fail("build and start", rc);
  recorder.close_phase("build and start");

  // Coming online and the first second of the run loop.
  vm.refresh_state(false);
  vm.lower_priority();
  vm.refresh_state(true);
  apply_host_limits(init_data, vm);
  vm.refresh_state(true);
  recorder.close_phase("online");

  double total = 0;
  vm.read_bytes_received(total);
  vm.read_bytes_sent(total);
  recorder.close_phase("byte counters");

  rc = vm.take_snapshot(vm.minimum_checkpoint_interval);
  if (rc != 0) return fail("checkpoint", rc);
  recorder.close_phase("checkpoint");

  vm.restore_priority();
  vm.tear_down();
  recorder.close_phase("remove");
  return true;
}

}  // namespace

std::string default_sim_bin_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "sim/bin";
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../sim/bin";
}

std::string plan_command_line(const std::vector<std::string>& args, const std::string& slot_dir,
                              const std::string& additions_iso) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string word;
    if (i == 0) {
      // The simulator sees its own path; the admin runs VirtualBox's.
      word = "VBoxManage";
    } else if (!additions_iso.empty() && arg == additions_iso) {
      word = "\"$GUEST_ADDITIONS_ISO\"";
    } else if (!slot_dir.empty() && arg == slot_dir) {
      word = "\"$SLOT\"";
    } else if (!slot_dir.empty() && arg.compare(0, slot_dir.size() + 1, slot_dir + "/") == 0) {
      word = "\"$SLOT\"" + shell_quote(arg.substr(slot_dir.size()));
    } else {
      word = shell_quote(arg);
    }
    if (i) line += ' ';
    line += word;
  }
  return line;
}

int make_command_plan(const std::string& job_text, const PLAN_HOST& host,
                      const std::string& sim_bin_dir, COMMAND_PLAN& plan) {
  plan = COMMAND_PLAN();
  if (!is_file(sim_bin_dir + "/VBoxManage") || !is_file(sim_bin_dir + "/sim_vm")) return -108;
  TASK_INIT_DATA saved_init_data = api_state.api_init_data;
  bool saved_standalone = api_state.standalone;
  PLAN_CLOCK clock;
  CLOCK* saved_clock = set_clock(&clock);
  std::string saved_last_state = VBOX_MACHINE::last_vm_state;
  {
    SIM_HARNESS sim;
    // The harness put its own build's simulator first; the chosen one goes
    // in front of it.
    const char* path = getenv("PATH");
    setenv("PATH", (sim_bin_dir + ":" + (path ? path : "")).c_str(), 1);
    sim.write_scenario(scenario_for(host));
    sim.enter_slot();
    std::string slot;
    working_dir_path(slot);

    TASK_INIT_DATA init_data = host.init_data;
    // A sandboxed task would move the VirtualBox home out of the scratch tree.
    init_data.using_sandbox = false;
    api_state.api_init_data = init_data;
    api_state.standalone = false;
    VBOX_MACHINE::last_vm_state = "poweroff";

    VBOX_MACHINE vm;
    STDERR_CAPTURE capture;
    {
      std::ofstream job(sim.slot_dir + "/vbox_job.xml", std::ios::binary);
      job << job_text;
    }
    parse_job_file(vm);
    name_vm_and_images(vm, false, init_data.result_name, init_data.slot, host.vm_image_index);
    vm.cpu_count_text = cpu_count_text(init_data.ncpus, host.nthreads);
    vm.run_headless = !init_data.vbox_window;
    for (const std::string& image : expected_slot_images(vm)) sim.make_slot_file(image);
    if (vm.enable_shared_directory) mkdir((sim.slot_dir + "/shared").c_str(), 0777);

    PHASE_RECORDER recorder{sim, slot, vm, plan};
    if (!run_phases(vm, init_data, recorder) && vm.is_live) {
      vm.tear_down();  // not part of the plan: only cleans the scratch VirtualBox
    }
    plan.log = capture.finish();
  }
  VBOX_MACHINE::last_vm_state = saved_last_state;
  set_clock(saved_clock);
  api_state.api_init_data = saved_init_data;
  api_state.standalone = saved_standalone;
  return 0;
}
