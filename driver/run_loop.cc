#include "driver/run_loop.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/end_record.h"
#include "driver/guest_context.h"
#include "driver/host_limits.h"
#include "driver/progress_file.h"
#include "driver/progress_steps.h"
#include "driver/publication.h"
#include "driver/start_failure.h"
#include "driver/startup.h"
#include "driver/task_end.h"
#include "driver/triggers.h"
#include "driver/vm_clash.h"
#include "sys/clock.h"
#include "sys/log_prefix.h"
#include "sys/stop_request.h"

namespace {

// The init data's checkpoint period truncated for the message; a value out
// of the int range (or NaN) must not reach the conversion.
int whole_seconds(double seconds) {
  if (isnan(seconds)) return 0;
  if (seconds >= INT_MAX) return INT_MAX;
  if (seconds <= INT_MIN) return INT_MIN;
  return static_cast<int>(seconds);
}

constexpr const char kUnmanageable[] = "VM job unmanageable, restarting later.";

void report_with_pid(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  zoren_report_status(state.cpu_seconds, state.checkpoint_mark, state.fraction_done,
                      vm.vm_process_id, state.bytes_sent, state.bytes_received);
}

void set_premature_shutdown_reason(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  char detail[160];
  if (vm.has_crashed) {
    snprintf(detail, sizeof detail, "the VM crashed at %.0f s of %.0f s", state.run_seconds,
             vm.job.job_duration);
  } else {
    snprintf(detail, sizeof detail, "the guest powered off at %.0f s of %.0f s", state.run_seconds,
             vm.job.job_duration);
  }
  zoren_set_end_reason(kJobEndPrematureShutdown, detail);
}

// The VM is no longer in a running state.
[[noreturn]] void handle_vm_stopped(DRIVER_STATE& state, VBOX_MACHINE& vm) {
  char prefix[256];
  if (vm.host_memory_exhausted()) {
    log_prefix(prefix, sizeof(prefix));
    fprintf(stderr,
            "%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
            "%s   This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n",
            prefix, prefix);
    vm.restore_priority();
    vm.power_off();
    zoren_set_end_reason(kJobEndHostOutOfMemory, "while the VM was running");
    end_temporarily(kRetryLater, "VM Hypervisor was unable to allocate enough memory.", false);
  }
  if (vm.has_crashed || vm.job.job_duration > state.run_seconds) {
    int status = 0;
    vm.peek_exit_status(status);
    if (status == 0) status = kExitAborted;
    tear_down_for_end(vm, status);
    fprintf(stderr, "%s VM Premature Shutdown Detected.\n", log_prefix(prefix, sizeof(prefix)));
    vm.dump_failure_logs(true);
    set_premature_shutdown_reason(state, vm);
    zoren_finish(status);
  }
  tear_down_for_end(vm, kExitSuccess);
  fprintf(stderr, "%s Virtual machine exited.\n", log_prefix(prefix, sizeof(prefix)));
  vm.dump_failure_logs(false);
  zoren_set_end_reason(kJobEndVmExited, "the guest powered off; the job has no duration left");
  zoren_finish(kExitSuccess);
}

// The client has not suspended the task: resume a paused VM, then the
// periodic work of a running job.
void running_steps(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data) {
  char prefix[256];
  if (vm.is_paused) {
    int result = vm.unsuspend_vm();
    if (result && VBOX_MACHINE::is_session_lock_error(result)) {
      fprintf(stderr, "%s ERROR: VM task failed to resume, rescheduling task for a later time.\n",
              log_prefix(prefix, sizeof(prefix)));
      vm.power_off();
      zoren_set_end_reason(kJobEndUnmanageable, "resuming the VM met a session lock");
      end_temporarily(kRetryLater, kUnmanageable, false);
    }
  }
  if (state.tick_count % 10 == 0) {
    update_cpu_time(state, vm);
    scan_trickle_triggers(vm);
    if (!vm.job.completion_trigger_file.empty()) watch_completion_trigger(state, vm);
  }
  report_progress(state, vm);
  print_status_block(state, vm, init_data);
  checkpoint_step(state, vm);
  if (state.trickle_interval != 0) emit_periodic_trickle(state);
  if (client_status.app_info_changed) {
    client_status.app_info_changed = 0;
    announce_preference_reread();
    fprintf(stderr, "%s Preference change detected\n", log_prefix(prefix, sizeof(prefix)));
    zoren_load_init_data();
    zoren_get_init_data(init_data);
    apply_host_limits(init_data, vm);
    fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n",
            log_prefix(prefix, sizeof(prefix)), whole_seconds(init_data.checkpoint_period));
  }
  if (vm.job.job_duration != 0 && state.run_seconds > vm.job.job_duration) {
    tear_down_for_end(vm, kExitSuccess, vm.job.enable_kelm_dataformat);
    char detail[96];
    snprintf(detail, sizeof detail, "the job duration of %.0f s was reached", vm.job.job_duration);
    zoren_set_end_reason(kJobEndComplete, detail);
    zoren_finish(kExitSuccess);
  }
}

}  // namespace

void come_online(DRIVER_STATE& state, VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data) {
  char prefix[256];
  fprintf(stderr, "%s Reporting VM Process ID to ZOREN.\n", log_prefix(prefix, sizeof(prefix)));
  report_with_pid(state, vm);
  double deadline = monotonic_seconds() + kOnlineTimeout;
  do {
    vm.refresh_state(false);
    // "starting" counts as live (a power-off must stop such a VM), but a VM
    // that stays there does not run the guest.
    if (vm.is_live && !vm.is_restoring && vm.vm_state != "starting") break;
    // A quit, an abort, a lost client or a stop signal is obeyed at once.
    if (stop_requested()) break;
    sleep_seconds(1);
  } while (monotonic_seconds() <= deadline);
  end_if_client_stops(vm);
  vm.lower_priority();
  vm.refresh_state(true);
  if (monotonic_seconds() >= deadline) {
    log_prefix(prefix, sizeof(prefix));
    fprintf(stderr,
            "%s NOTE: VM failed to enter an online state within the timeout period.\n"
            "%s   This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n",
            prefix, prefix);
    vm.restore_priority();
    vm.power_off();
    zoren_set_end_reason(kJobEndNotOnline, "not running 300 s after its start");
    end_temporarily(kRetryLater,
                    "VM Hypervisor failed to enter an online state in a timely fashion.", false);
  }
  // A VM restored from a snapshot, or left by an earlier run, may come up
  // with its link in either state: set it to what the loop wants.
  if (vm.job.enable_network) vm.set_network_enabled(!client_status.suspend_network);
  push_guest_context(init_data, vm);
  publish_graphics_port(vm);
  publish_desktop_port(vm);
  save_progress_file(state.run_seconds, state.cpu_seconds, vm);
  // The first running pass applies the host limits.
  client_status.app_info_changed = 1;
}

void run_loop_pass(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data) {
  char prefix[256];
  if (state.pass_start < 0) state.pass_start = monotonic_seconds();
  state.tick_count += 1;
  vm.refresh_state(true);

  end_if_client_stops(vm);
  if (!vm.is_live) handle_vm_stopped(state, vm);
  if (vm.guest_ran_out_of_memory()) {
    fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
            log_prefix(prefix, sizeof(prefix)));
    vm.restore_priority();
    vm.dump_failure_logs(true);
    vm.power_off();
    zoren_set_end_reason(kJobEndGuestOutOfMemory, nullptr);
    zoren_finish(kExitGuestOutOfMemory);
  }

  announce_suspension(client_status.is_suspended != 0);
  if (client_status.is_suspended) {
    if (!vm.is_paused) {
      int result = vm.suspend_vm();
      if (result && VBOX_MACHINE::is_session_lock_error(result)) {
        fprintf(stderr, "%s ERROR: VM task failed to pause, rescheduling task for a later time.\n",
                log_prefix(prefix, sizeof(prefix)));
        vm.power_off();
        zoren_set_end_reason(kJobEndUnmanageable, "pausing the VM met a session lock");
        end_temporarily(kRetryLater, kUnmanageable, false);
      }
    }
  } else {
    running_steps(state, vm, init_data);
  }

  if (vm.job.enable_network) {
    announce_network_suspension(client_status.suspend_network != 0);
    if (client_status.suspend_network && !vm.network_cut_off) {
      vm.set_network_enabled(false);
    } else if (!client_status.suspend_network && vm.network_cut_off) {
      vm.set_network_enabled(true);
    }
  }
  byte_counter_step(state, vm, init_data);
  pacing_step(state, vm);
}

void run_job(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data) {
  int result = vm.bring_up(task_has_run(state));
  if (result == kErrVmNotOurs) end_for_vm_clash(vm);
  forget_vm_clashes();
  if (vm.checkpoint_lost) start_job_over(state);
  if (result) handle_start_failure(result, state, vm);
  come_online(state, vm, init_data);
  for (;;) run_loop_pass(state, vm, init_data);
}
