#include "driver/run_loop.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>

#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/guest_context.h"
#include "driver/host_limits.h"
#include "driver/loop_ends.h"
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
  // Both comparisons below are false for NaN, so it is caught first. Otherwise 300.9 gives 300 and
  // 1e12 gives INT_MAX.
  if (isnan(seconds)) return 0;
  if (seconds >= INT_MAX) return INT_MAX;
  if (seconds <= INT_MIN) return INT_MIN;
  return static_cast<int>(seconds);
}

void report_with_pid(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  zoren_report_status(state.cpu_seconds, state.checkpoint_mark, state.fraction_done,
                      vm.vm_process_id, state.bytes_sent, state.bytes_received);
}

// The VM is no longer in a running state.
JOB_END vm_stopped(const DRIVER_STATE& state, VBOX_MACHINE& vm) {
  VM_STOP stop;
  stop.host_memory_exhausted = vm.host_memory_exhausted();
  stop.crashed = vm.has_crashed;
  stop.job_duration = vm.job.job_duration;
  stop.run_seconds = state.run_seconds;
  if (!stop.host_memory_exhausted && premature_stop(stop)) vm.peek_exit_status(stop.exit_status);
  return vm_stopped_end(stop);
}

// A re-read of the preferences: the driver's own before the first running
// pass, or the client's.
void reread_preferences(VBOX_MACHINE& vm, TASK_INIT_DATA& init_data) {
  char prefix[256];
  announce_preference_reread();
  fprintf(stderr, "%s Preference change detected\n", log_prefix(prefix, sizeof(prefix)));
  zoren_load_init_data();
  zoren_get_init_data(init_data);
  apply_host_limits(init_data, vm);
  fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n", log_prefix(prefix, sizeof(prefix)),
          whole_seconds(init_data.checkpoint_period));
}

// The client has not suspended the task: resume a paused VM, then the
// periodic work of a running job.
JOB_END running_steps(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data,
                      const CLIENT_REQUESTS& requests) {
  if (vm.is_paused) {
    int result = vm.unsuspend_vm();
    if (result && VBOX_MACHINE::is_session_lock_error(result)) return session_lock_end(false);
  }
  if (state.tick_count % 10 == 0) {
    update_cpu_time(state, vm);
    scan_trickle_triggers(vm);
    if (!vm.job.completion_trigger_file.empty()) {
      JOB_END end = watch_completion_trigger(state, vm);
      if (end.ends) return end;
    }
  }
  report_progress(state, vm);
  print_status_block(state, vm, init_data);
  JOB_END end = checkpoint_step(state, vm);
  if (end.ends) return end;
  if (state.trickle_interval != 0) emit_periodic_trickle(state);
  bool asked = take_preference_reread(requests, state.preference_rereads_taken);
  if (asked || state.preferences_due) {
    state.preferences_due = false;
    reread_preferences(vm, init_data);
  }
  if (vm.job.job_duration != 0 && state.run_seconds > vm.job.job_duration) {
    return job_duration_end(vm.job.job_duration, vm.job.enable_kelm_dataformat);
  }
  return JOB_END();
}

}  // namespace

JOB_END come_online(DRIVER_STATE& state, VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data) {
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
  CLIENT_REQUESTS requests = read_client_requests();
  JOB_END end = client_stop_end(requests, true);
  if (end.ends) return end;
  vm.lower_priority();
  vm.refresh_state(true);
  if (monotonic_seconds() >= deadline) return not_online_end();
  // A VM restored from a snapshot, or left by an earlier run, may come up
  // with its link in either state: set it to what the loop wants.
  if (vm.job.enable_network) vm.set_network_enabled(!requests.suspend_network);
  push_guest_context(init_data, vm);
  publish_graphics_port(vm);
  publish_desktop_port(vm);
  save_progress_file(state.run_seconds, state.cpu_seconds, vm);
  // The first running pass applies the host limits.
  state.preferences_due = true;
  return JOB_END();
}

JOB_END run_loop_pass(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data) {
  if (state.pass_start < 0) state.pass_start = monotonic_seconds();
  state.tick_count += 1;
  vm.watch_state();
  const CLIENT_REQUESTS requests = read_client_requests();

  JOB_END end = client_stop_end(requests, true);
  if (end.ends) return end;
  if (!vm.is_live) return vm_stopped(state, vm);
  if (vm.guest_ran_out_of_memory()) return guest_out_of_memory_end();

  announce_suspension(requests.suspend);
  if (requests.suspend) {
    if (!vm.is_paused) {
      int result = vm.suspend_vm();
      if (result && VBOX_MACHINE::is_session_lock_error(result)) return session_lock_end(true);
    }
  } else {
    end = running_steps(state, vm, init_data, requests);
    if (end.ends) return end;
  }

  if (vm.job.enable_network) {
    announce_network_suspension(requests.suspend_network);
    if (requests.suspend_network && !vm.network_cut_off) {
      vm.set_network_enabled(false);
    } else if (!requests.suspend_network && vm.network_cut_off) {
      vm.set_network_enabled(true);
    }
  }
  byte_counter_step(state, vm, init_data);
  pacing_step(state, vm, requests);
  return JOB_END();
}

JOB_END run_job(DRIVER_STATE& state, VBOX_MACHINE& vm, TASK_INIT_DATA& init_data) {
  int result = vm.bring_up(task_has_run(state));
  if (result == kErrVmNotOurs) return count_vm_clash(vm);
  forget_vm_clashes();
  if (vm.checkpoint_lost) start_job_over(state);
  if (result) return handle_start_failure(result, vm);
  JOB_END end = come_online(state, vm, init_data);
  while (!end.ends) end = run_loop_pass(state, vm, init_data);
  return end;
}
