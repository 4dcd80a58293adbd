// vmpilot: runs one VirtualBox VM job for the ZOREN client in the task's
// slot directory (the working directory).
#include <stdio.h>

#include "driver/driver_state.h"
#include "sys/log_prefix.h"
#include "driver/naming.h"
#include "driver/options.h"
#include "driver/startup.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

int main(int argc, char** argv) {
  DRIVER_STATE state;
  VBOX_MACHINE vm;
  TASK_INIT_DATA init_data;

  int result = scan_options(argc, argv, state, vm);
  if (result) return result;

  // Until the client API runtime is started here, the job runs standalone
  // with an empty init data record.
  bool standalone = true;

  print_banner();
  seed_random_generator();
  choose_checkpoint_offset(state);
  announce_trickle_ups(state);

  // The hypervisor environment and host checks come here.

  result = read_job_description(vm);
  if (result) return result;
  announce_checkpoint_interval(vm);

  // The shared directory is prepared here.

  name_vm_and_images(vm, standalone, init_data.result_name, init_data.slot, state.vm_image_index);
  vm.cpu_count_text = cpu_count_text(init_data.ncpus, state.nthreads);
  restore_progress(state, vm);
  if (job_already_complete(state, vm)) return kJobAlreadyComplete;

  char prefix[256];
  fprintf(stderr, "%s Bringing the VM up is not available yet; stopping.\n",
          log_prefix(prefix, sizeof(prefix)));
  return 1;
}
