// vmpilot: runs one VirtualBox VM job for the ZOREN client in the task's
// slot directory (the working directory).
#include "api/zoren_api.h"
#include "driver/driver_state.h"
#include "driver/guest_context.h"
#include "driver/host_checks.h"
#include "driver/naming.h"
#include "driver/options.h"
#include "driver/run_loop.h"
#include "driver/startup.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

int main(int argc, char** argv) {
  DRIVER_STATE state;
  VBOX_MACHINE vm;
  TASK_INIT_DATA init_data;

  // The API first, so that a command line that cannot be used is reported
  // into stderr.txt and ends as a finish the client sees. The options do
  // not influence the API's start.
  API_OPTIONS options;
  options.slot_owner = 1;
  options.watch_heartbeat = 1;
  options.obey_control = 1;
  zoren_start_api(options);

  if (int result = scan_options(argc, argv, state, vm)) zoren_finish(result);

  zoren_get_init_data(init_data);
  bool standalone = zoren_is_standalone();

  print_banner();
  seed_random_generator();
  choose_checkpoint_offset(state);
  announce_trickle_ups(state);

  check_hypervisor_environment(vm, init_data, standalone);

  if (int result = read_job_description(vm)) zoren_finish(result);
  announce_checkpoint_interval(vm);

  prepare_shared_directory(vm);

  name_vm_and_images(vm, standalone, init_data.result_name, init_data.slot, state.vm_image_index);
  vm.cpu_count_text = cpu_count_text(init_data.ncpus, state.nthreads);
  restore_progress(state, vm);
  if (job_already_complete(state, vm)) return kJobAlreadyComplete;

  run_job(state, vm, init_data);
}
