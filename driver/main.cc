// vmpilot: runs one VirtualBox VM job for the ZOREN client in the task's
// slot directory (the working directory).
#include <stdio.h>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "codes/error_text.h"
#include "codes/job_end.h"
#include "driver/driver_state.h"
#include "driver/end_job.h"
#include "driver/end_record.h"
#include "driver/guest_context.h"
#include "driver/host_checks.h"
#include "driver/info_options.h"
#include "driver/naming.h"
#include "driver/options.h"
#include "driver/run_loop.h"
#include "driver/startup.h"
#include "driver/task_end.h"
#include "ipc/init_data.h"
#include "sys/log_prefix.h"
#include "sys/signal_state.h"
#include "sys/stop_request.h"
#include "vm/vbox_machine.h"
#include "vm/vm_context.h"

int main(int argc, char** argv) {
  if (const char* option = info_option(argc, argv)) return print_info(option, stdout);

  // Before anything waits or spawns: whatever signal state the parent left,
  // children are reaped by waitpid and stop signals reach their handlers,
  // from the slot lock's wait on.
  int signal_state = take_signal_state();
  install_stop_signal_handlers();

  DRIVER_STATE state;
  TASK_INIT_DATA init_data;

  // The API first, so that a command line that cannot be used is reported
  // into stderr.txt and ends as a finish the client sees. The options do
  // not influence the API's start.
  API_OPTIONS options;
  options.slot_owner = 1;
  options.watch_heartbeat = 1;
  options.obey_control = 1;
  zoren_watch_job_times(&state.run_seconds, &state.cpu_seconds);
  if (int result = zoren_start_api(options)) end_without_runtime(result);
  if (signal_state != 0) {
    char prefix[256];
    fprintf(stderr, "%s Could not reset the inherited signal state (%d).\n",
            log_prefix(prefix, sizeof prefix), signal_state);
  }
  // A stop signal is a quit: the loop powers the VM off and exits to be
  // resumed; every long wait watches for it and for the client's requests
  // (the client's part is the check installed here; the VM code asks it
  // through its context, the API's trickle drain through stop_requested()).
  set_stop_check(client_stops);
  zoren_get_init_data(init_data);

  // What the VM code uses of the process: the system's clock and
  // VBoxManage runner, the one stop check (which the runner is handed for
  // every command), the task's data, the slot.
  VM_CONTEXT context;
  context.stop_requested = stop_requested;
  context.service_lost = end_service_lost;
  context.init_data = init_data;
  working_dir_path(context.slot_dir);
  VBOX_MACHINE vm(context);

  if (int result = scan_options(argc, argv, state, vm)) {
    carry_out(finish_end(kJobEndBadCommandLine, "", result), nullptr, nullptr);
  }

  bool standalone = zoren_is_standalone();

  print_banner();
  seed_random_generator();
  choose_checkpoint_offset(state);
  announce_trickle_ups(state);

  JOB_END end = check_hypervisor_environment(vm, init_data, standalone);
  if (end.ends) carry_out(end, nullptr, nullptr);

  if (int result = read_job_description(vm)) {
    carry_out(finish_end(kJobEndBadJobFile, error_text(result), result), nullptr, nullptr);
  }
  announce_checkpoint_interval(vm);
  end = check_additions_image(vm);
  if (end.ends) carry_out(end, nullptr, nullptr);

  prepare_shared_directory(vm);

  name_vm_and_images(vm, standalone, init_data.result_name, init_data.slot, state.vm_image_index);
  choose_cpu_count(vm, init_data.ncpus, state.nthreads);
  restore_progress(state, vm);
  end = finish_recorded_end(vm);
  if (end.ends) carry_out(end, &vm, &state);
  if (job_already_complete(state, vm)) carry_out(already_complete_end(state, vm), nullptr, nullptr);

  carry_out(run_job(state, vm, init_data), &vm, &state);
}
