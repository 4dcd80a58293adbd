#include "tools/command_plan.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "codes/error_codes.h"
#include "driver/host_checks.h"
#include "driver/host_limits.h"
#include "driver/naming.h"
#include "driver/start_failure.h"
#include "driver/startup.h"
#include "driver/task_end.h"
#include "job/job_file.h"
#include "sim/sim_harness.h"
#include "sim/sim_state.h"
#include "sim/sim_text.h"
#include "sys/clock.h"
#include "tools/job_check.h"
#include "tools/stderr_capture.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"
#include "vm/vm_context.h"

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

// A UUID: groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by '-'.
bool is_uuid_at(const std::string& text, size_t at) {
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  for (size_t group = 0; group < 5; ++group) {
    if (group > 0 && (at >= text.size() || text[at++] != '-')) return false;
    for (size_t i = 0; i < kGroups[group]; ++i, ++at) {
      if (at >= text.size() || !isxdigit(static_cast<unsigned char>(text[at]))) return false;
    }
  }
  return true;
}

// Brings the calls since the last phase into a phase of the plan, with
// placeholders for what differs from run to run.
struct PHASE_RECORDER {
  const SIM_HARNESS& sim;
  COMMAND_PLAN& plan;
  std::vector<PLAN_SUBSTITUTION> substitutions;
  size_t seen = 0;
  int snapshots = 0;
  int ports = 0;

  void add_placeholder(const std::string& value, const std::string& name,
                       const std::string& meaning, bool as_directory = false) {
    for (const PLAN_SUBSTITUTION& known : substitutions) {
      if (known.value == value) return;
    }
    substitutions.push_back({value, name, as_directory});
    plan.placeholders.push_back({name, meaning});
  }

  void add_port(int port, const std::string& meaning) {
    if (port > 0) add_placeholder(std::to_string(port), "PORT" + std::to_string(++ports), meaning);
  }

  // UUIDs the simulator made up: the snapshots'.
  void name_uuids(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
      for (size_t at = 0; at < arg.size(); ++at) {
        if (!is_uuid_at(arg, at)) continue;
        add_placeholder(arg.substr(at, 36), "SNAPSHOT" + std::to_string(++snapshots),
                        "UUID of the snapshot taken at the checkpoint (\"VBoxManage snapshot VM "
                        "list\" shows it)");
        at += 35;
      }
    }
  }

  void close_phase(const std::string& name) {
    std::vector<std::vector<std::string>> calls = read_calls(sim.vbox_home);
    PLAN_PHASE phase;
    phase.name = name;
    for (size_t i = seen; i < calls.size(); ++i) {
      name_uuids(calls[i]);
      phase.commands.push_back(plan_command_line(calls[i], substitutions));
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

std::string temporary_exit(const std::string& reason) {
  return "vmpilot exits temporarily: the client retries the task after " +
         std::to_string(kRetryLater) + " s with the reason \"" + reason +
         "\" (marker file zoren_temporary_exit)";
}

std::string finish(int status) {
  return "vmpilot finishes the task with status " + std::to_string(status) +
         " (marker file zoren_finish_called)";
}

// The phases, in the order vmpilot goes through them; false at the first
// that fails, with plan.result, plan.failed_phase and plan.end set.
bool run_phases(VBOX_MACHINE& vm, const PLAN_HOST& host, const TASK_INIT_DATA& init_data,
                PHASE_RECORDER& recorder) {
  COMMAND_PLAN& plan = recorder.plan;
  auto fail = [&plan, &recorder](const char* phase, int code, const std::string& end) {
    recorder.close_phase(phase);
    plan.result = code == 0 ? -1 : code;
    plan.failed_phase = phase;
    plan.end = end;
    return false;
  };
  int rc = vm.prepare_environment();
  std::string message;
  plan.hypervisor_version = vm.hypervisor_version;
  if (rc != 0) return fail("detect", rc, temporary_exit("Detection of VM Hypervisor failed."));
  recorder.add_placeholder(vm.guest_additions_iso, "GUEST_ADDITIONS_ISO",
                           "VirtualBox's guest additions image (\"VBoxManage list "
                           "systemproperties\" names it)");
  // The start-up checks vmpilot makes before it reads the job file.
  if (host.init_data.using_sandbox && host.init_data.vbox_window) {
    return fail("detect", -1, temporary_exit("Incompatible configuration detected."));
  }
  if (is_incompatible_version(vm.hypervisor_version)) {
    return fail("detect", -1,
                temporary_exit("Incompatible version of VirtualBox detected; please upgrade."));
  }
  if (!vm.check_host_ready(message)) return fail("detect", -1, temporary_exit(message));
  recorder.close_phase("detect");

  // vmpilot refuses a job without a memory size before it builds anything.
  if (check_job_description(vm.job) != 0) {
    return fail("read the job file", kErrXmlParse, finish(kErrXmlParse));
  }

  int job_web_port = vm.job.pf_host_port;
  rc = vm.bring_up(false);
  plan.web_port = vm.job.enable_network ? vm.effective_pf_host_port : 0;
  plan.desktop_port = vm.desktop_port;
  if (vm.job.enable_network && vm.job.pf_guest_port != 0 && job_web_port == 0) {
    recorder.add_port(plan.web_port,
                      "host port vmpilot chose free for the web graphics forward to guest port " +
                          std::to_string(vm.job.pf_guest_port));
  }
  recorder.add_port(plan.desktop_port, "host port vmpilot chose free for the remote desktop");
  if (rc != 0) {
    START_FAILURE failure = classify_start_failure(vm, rc);
    return fail("build and start", rc,
                failure.finish ? finish(failure.status) : temporary_exit(failure.reason));
  }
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

  rc = vm.take_snapshot(vm.job.minimum_checkpoint_interval);
  if (rc != 0) {
    return fail("checkpoint", rc,
                "vmpilot reports the failed checkpoint and tries again at the next interval");
  }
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
  // Installed, the simulator has a private directory of its own; in the
  // build tree it is built next to the tools.
  std::string installed = dir + "/" + VMPILOT_CHECK_SIM_DIR;
  std::string built = dir + "/../sim/bin";
  return is_file(installed + "/VBoxManage") || !is_file(built + "/VBoxManage") ? installed : built;
}

std::string plan_command_line(const std::vector<std::string>& args, const std::string& slot_dir,
                              const std::string& additions_iso) {
  std::vector<PLAN_SUBSTITUTION> substitutions;
  if (!additions_iso.empty()) substitutions.push_back({additions_iso, "GUEST_ADDITIONS_ISO"});
  if (!slot_dir.empty()) substitutions.push_back({slot_dir, "SLOT", true});
  return plan_command_line(args, substitutions);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where `value` stands in `arg` on its own: a number not inside a longer
// one. npos when nowhere.
size_t find_value(const std::string& arg, const std::string& value) {
  bool number = !value.empty() && std::all_of(value.begin(), value.end(), is_digit);
  for (size_t at = arg.find(value); at != std::string::npos; at = arg.find(value, at + 1)) {
    if (!number) return at;
    size_t end = at + value.size();
    if ((at == 0 || !is_digit(arg[at - 1])) && (end == arg.size() || !is_digit(arg[end]))) {
      return at;
    }
  }
  return std::string::npos;
}

std::string plan_word(const std::string& arg, const std::vector<PLAN_SUBSTITUTION>& substitutions) {
  for (const PLAN_SUBSTITUTION& sub : substitutions) {
    if (sub.value.empty()) continue;
    std::string variable = "\"$" + sub.name + "\"";
    if (arg == sub.value) return variable;
    if (sub.as_directory) {
      if (arg.compare(0, sub.value.size() + 1, sub.value + "/") == 0) {
        return variable + shell_quote(arg.substr(sub.value.size()));
      }
      continue;
    }
    size_t at = find_value(arg, sub.value);
    if (at == std::string::npos) continue;
    std::string before = arg.substr(0, at);
    std::string after = arg.substr(at + sub.value.size());
    return (before.empty() ? "" : plan_word(before, substitutions)) + variable +
           (after.empty() ? "" : plan_word(after, substitutions));
  }
  return shell_quote(arg);
}

}  // namespace

std::string plan_command_line(const std::vector<std::string>& args,
                              const std::vector<PLAN_SUBSTITUTION>& substitutions) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    // The simulator sees its own path; the admin runs VirtualBox's.
    line += i == 0 ? "VBoxManage" : plan_word(args[i], substitutions);
  }
  return line;
}

int make_command_plan(const std::string& job_text, const PLAN_HOST& host,
                      const std::string& sim_bin_dir, COMMAND_PLAN& plan) {
  plan = COMMAND_PLAN();
  // Relative to the caller's working directory.
  std::string sim_dir = absolute_path(sim_bin_dir);
  if (!is_file(sim_dir + "/VBoxManage") || !is_file(sim_dir + "/sim_vm")) return kErrFopen;
  PLAN_CLOCK clock;
  {
    SIM_HARNESS sim;
    sim.write_scenario(scenario_for(host));
    // The path VirtualBox is given: the slot's with every link resolved.
    char* resolved = realpath(sim.slot_dir.c_str(), nullptr);
    std::string slot = resolved ? resolved : sim.slot_dir;
    free(resolved);

    // The VM code runs against the simulator alone: its runner searches the
    // simulator's directory and no entry of the user's PATH, so no real
    // VBoxManage can be reached.
    SPAWN_PROCESS_RUNNER runner;
    runner.search_path = sim_dir;
    VM_CONTEXT context;
    context.clock = &clock;
    context.runner = &runner;
    context.init_data = host.init_data;
    // A sandboxed task would move the VirtualBox home out of the scratch tree.
    context.init_data.using_sandbox = false;
    context.slot_dir = slot;
    const TASK_INIT_DATA& init_data = context.init_data;

    VBOX_MACHINE vm(context);
    STDERR_CAPTURE capture;
    const std::string job_path = slot + "/vbox_job.xml";
    {
      std::ofstream job(job_path, std::ios::binary);
      job << job_text;
    }
    JOB_DESCRIPTION job;
    parse_job_file_at(job, job_path.c_str());
    vm.take_job(job);
    name_vm_and_images(vm, false, init_data.result_name, init_data.slot, host.vm_image_index);
    vm.names.cpu_count_text = cpu_count_text(init_data.ncpus, host.nthreads);
    vm.names.run_headless = !init_data.vbox_window;
    for (const std::string& image : expected_slot_images(vm.job, vm.names)) {
      bool missing = std::find(host.missing_images.begin(), host.missing_images.end(), image) !=
                     host.missing_images.end();
      if (!missing) sim.make_slot_file(image);
    }
    if (vm.job.enable_shared_directory) mkdir((sim.slot_dir + "/shared").c_str(), 0777);

    PHASE_RECORDER recorder{sim, plan, {}};
    recorder.add_placeholder(slot, "SLOT", "the task's slot directory", true);
    if (!run_phases(vm, host, init_data, recorder) && vm.is_live) {
      vm.tear_down();  // not part of the plan: only cleans the scratch VirtualBox
    }
    plan.log = capture.finish();
    // Only the placeholders the commands use are listed.
    std::erase_if(plan.placeholders, [&plan](const PLAN_PLACEHOLDER& placeholder) {
      for (const PLAN_PHASE& phase : plan.phases) {
        for (const std::string& command : phase.commands) {
          if (command.find("$" + placeholder.name) != std::string::npos) return false;
        }
      }
      return true;
    });
  }
  return 0;
}
