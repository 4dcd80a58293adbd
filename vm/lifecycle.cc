// Bringing the VM up, polling its state, pausing, resuming and stopping it.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "sys/own_file.h"
#include "vm/message_prefix.h"
#include "vm/output_parsers.h"
#include "vm/process_id.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

constexpr int kStartTimeLimitSeconds = 300;

// The start command is given this many one-second chances to log its pid.
constexpr int kPidProbeLimit = 45;
constexpr double kPowerOffWaitSeconds = 300;

// The process VirtualBox starts for a VM carries "--comment <name>
// --startvm <uuid>". An id that a log names but whose process carries
// neither is some other process (or one that took a dead VM's id).
bool runs_this_vm(const VBOX_MACHINE& vm, int pid) {
  return vm.context.processes->has_argument(pid, {vm.names.machine_name, vm.machine_ref});
}

}  // namespace

int VBOX_MACHINE::bring_up(bool task_has_run) {
  checkpoint_lost = false;
  failed_build_step.clear();
  bool built = false;
  int rc = is_vm_registered();
  if (rc == kErrTimeout) return kErrRegistrationProbeTimeout;
  if (rc != 0 && rc != kErrNotFound) return kErrRegistrationProbeFailed;
  if (rc == 0 && !settings_file_in_slot(registered_settings_file)) {
    // Another slot's VM (or a user's) by this name: not ours to power off,
    // revert or start.
    foreign_settings_file = registered_settings_file;
    return kErrVmNotOurs;
  }
  if (rc == kErrNotFound) {
    if (has_settings_file()) {
      rc = register_existing_vm();
    } else {
      if (is_disk_registered()) {
        rc = purge_stale_vm();
        if (rc) return rc;
      }
      rc = build_vm();
      built = true;
    }
    if (rc) return rc;
  }
  if (names.register_only) return kExitRegisteredOnly;

  machine_ref = names.machine_name;
  refresh_state(false);
  if (is_live && power_off() != 0) return kErrProcessNotExited;
  // What VirtualBox has decides, not the progress file: the volunteer may
  // have removed the VM or its snapshot, and a snapshot may have been taken
  // before any CPU time was counted.
  bool has_snapshot = false;
  if (!built) {
    rc = find_snapshot(has_snapshot);
    if (rc) return rc;
  }
  if (has_snapshot) {
    rc = revert_to_snapshot();
    if (rc) return rc;
  } else if (task_has_run) {
    say("%s NOTE: The VM has no snapshot to resume from: the checkpoint was lost, and the job "
        "starts over.\n");
    checkpoint_lost = true;
  }
  return launch_vm();
}

int VBOX_MACHINE::launch_vm() {
  say("%s Starting VM.\n");
  VBM_ARGS command{"startvm", machine_ref};
  if (names.run_headless) {
    command.push_back("--type");
    command.push_back("headless");
  }
  std::string output;
  log_before_start = vm_log_identity();
  start_tried = true;
  // A new process and a new log: nothing seen of the old ones counts.
  reset_state_watch(state_watch);
  int rc = vbm_command(command, output, "start VM",
                       {.retry_failures = false, .timeout_seconds = kStartTimeLimitSeconds});
  start_output = output;
  if (rc == kErrTimeout) rc = kErrStartTimeout;
  if (rc == 0) {
    int probes = 0;
    while (true) {
      context.clock->sleep(1);
      ++probes;
      find_vm_pid();
      if (vm_process_id != 0) break;
      if (asked_to_stop()) {
        rc = kErrTimeout;
        break;
      }
      if (probes > kPidProbeLimit) {
        rc = kErrProcessIdNotFound;
        break;
      }
    }
  }
  if (rc) {
    say("%s VM failed to start.\n");
  } else {
    tell("%s Successfully started VM. (PID = '%d')\n", vm_message_prefix().c_str(), vm_process_id);
  }
  return rc;
}

int VBOX_MACHINE::find_vm_pid() {
  std::string copy;
  if (refresh_vm_log_copy(copy) != 0) return kErrNotFound;
  // Streamed: the log may be large, the line is in its head.
  int fd;
  if (open_own_file(copy.c_str(), kOwnFileRead, fd) != 0) return kErrNotFound;
  int pid = 0;
  bool found = scan_process_id(fd, pid);
  close(fd);
  if (!found) return kErrNotFound;
  if (!runs_this_vm(*this, pid)) {
    if (pid != refused_process_id) {
      tell("%s Process %d named by the VM log is not this VM's; ignored.\n",
           vm_message_prefix().c_str(), pid);
      refused_process_id = pid;
    }
    return kErrNotFound;
  }
  vm_process_id = pid;
  // Checked again once held: the id may have passed to another process
  // between the check and the watch.
  if (watch_vm_process(state_watch, pid) && !runs_this_vm(*this, pid)) {
    watch_vm_process(state_watch, 0);
  }
  return 0;
}

void VBOX_MACHINE::refresh_state(bool report_changes) {
  if (vm_process_id != 0 && !context.processes->alive(vm_process_id)) {
    say("%s Status Report: virtualbox/vboxheadless is no longer running.\n");
  }
  poll_state(report_changes);
  poll_vm_log();
}

void VBOX_MACHINE::watch_state() {
  if (vm_process_id != 0 && !context.processes->alive(vm_process_id)) {
    say("%s Status Report: virtualbox/vboxheadless is no longer running.\n");
  }
  std::vector<std::string> guest_lines;
  read_vm_log_news(guest_lines);
  if (state_poll_due(state_watch, vm_process_ended(state_watch), context.clock->monotonic())) {
    poll_state(true);
  }
  print_guest_lines(guest_lines);
}

void VBOX_MACHINE::poll_state(bool report_changes) {
  note_state_polled(state_watch, context.clock->monotonic());
  VBM_ARGS command{"showvminfo", machine_ref, "--machinereadable"};
  std::string output;
  int rc = vbm_command(command, output, "VM state",
                       {.report_errors = false, .retry_failures = false, .trace = false});
  std::string state;
  if (rc == 0 && parse_vm_state(output, state)) {
    VM_STATE_FLAGS flags = flags_for_vm_state(state);
    vm_state = state;
    is_live = flags.is_live;
    is_paused = flags.is_paused;
    is_saving = flags.is_saving;
    is_restoring = flags.is_restoring;
    has_crashed = flags.has_crashed;
    if (!flags.known && report_changes) {
      tell("%s VM is no longer is a running state. It is in '%s'.\n", vm_message_prefix().c_str(),
           state.c_str());
    }
    if (report_changes && state != last_vm_state) {
      tell("%s VM state change detected. (old = '%s', new = '%s')\n", vm_message_prefix().c_str(),
           last_vm_state.c_str(), state.c_str());
      last_vm_state = state;
    }
  }
}

int VBOX_MACHINE::suspend_vm() {
  restore_priority();
  note_own_state_change(state_watch);
  VBM_ARGS command{"controlvm", machine_ref, "pause"};
  std::string output;
  int rc = vbm_command(command, output, "pause VM", {});
  if (rc == 0) is_paused = true;
  return rc;
}

int VBOX_MACHINE::unsuspend_vm() {
  lower_priority();
  note_own_state_change(state_watch);
  VBM_ARGS command{"controlvm", machine_ref, "resume"};
  std::string output;
  int rc = vbm_command(command, output, "resume VM", {});
  if (rc == 0) is_paused = false;
  return rc;
}

void VBOX_MACHINE::lower_priority() {
  if (vm_process_id <= 0 || !runs_this_vm(*this, vm_process_id)) return;
  context.processes->set_niceness(vm_process_id, 10);
  say("%s Lowering VM Process priority.\n");
}

void VBOX_MACHINE::restore_priority() {
  if (vm_process_id <= 0 || !runs_this_vm(*this, vm_process_id)) return;
  context.processes->set_niceness(vm_process_id, 0);
  say("%s Restoring VM Process priority.\n");
}

int VBOX_MACHINE::power_off() {
  say("%s Powering off VM.\n");
  if (!is_live) return 0;
  note_own_state_change(state_watch);
  VBM_ARGS command{"controlvm", machine_ref, "poweroff"};
  std::string output;
  // A VM that stopped since the last poll makes the command exit 1 with
  // only this text: the wait below sees it is off.
  int rc = vbm_command(command, output, "poweroff VM",
                       {.retry_failures = false, .accepted_answer = "is not currently running"});
  if (rc == 0) {
    double deadline = context.clock->monotonic() + kPowerOffWaitSeconds;
    do {
      refresh_state(false);
      if (!is_live && !is_saving) break;
      context.clock->sleep(1);
    } while (context.clock->monotonic() <= deadline);
  }
  if (!is_live) {
    say("%s Successfully powered off VM.\n");
    return 0;
  }
  say("%s VM did not power off when requested.\n");
  // Without a process id there is nothing to kill: the VM is still running,
  // which must not pass for success. The id is checked again: the VM's
  // process may have ended and its id been given to another.
  if (vm_process_id != 0 && runs_this_vm(*this, vm_process_id) &&
      context.processes->kill(vm_process_id) == 0) {
    say("%s VM was successfully terminated.\n");
    return 0;
  }
  say("%s VM was NOT successfully terminated.\n");
  return kErrKill;
}

double VBOX_MACHINE::sample_cpu_time() {
  if (vm_process_id > 0) {
    double seconds = context.processes->tree_cpu_seconds(vm_process_id);
    if (seconds > max_cpu_time_seen) max_cpu_time_seen = seconds;
  }
  return max_cpu_time_seen;
}

int VBOX_MACHINE::peek_exit_status(int& status) {
  status = 0;
  // An id of 0 or below would stand for any child of this program.
  if (vm_process_id <= 0) return 0;
  int reported = 0;
  if (context.processes->take_exit_status(vm_process_id, reported)) status = reported;
  return 0;
}
