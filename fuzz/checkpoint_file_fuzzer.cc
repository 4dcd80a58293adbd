// vbox_checkpoint.txt as a restarted task loads it, then saved and loaded
// again: what the task resumes from must survive its own rewrite.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <cmath>

#include "driver/progress_file.h"
#include "fuzz/fuzz_support.h"
#include "vm/vbox_machine.h"

namespace {

// "%f" keeps six decimals.
bool same_after_rewrite(double before, double after) {
  return std::fabs(before - after) <= 5e-7 + 1e-12 * std::fabs(before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_scratch_file("vbox_checkpoint.txt", data, size);
  {
    VBOX_MACHINE vm;
    vm.effective_pf_host_port = 8080;  // as a job file may set it
    double run_seconds = -1, cpu_seconds = -1;
    load_progress_file(run_seconds, cpu_seconds, vm);
    // A run time that is not a number never reaches the job duration nor a
    // checkpoint: the task would run for ever.
    FUZZ_CHECK(!std::isnan(run_seconds) && !std::isnan(cpu_seconds));

    if (std::isfinite(run_seconds) && std::isfinite(cpu_seconds)) {
      FUZZ_CHECK(save_progress_file(run_seconds, cpu_seconds, vm) == 0);
      FUZZ_CHECK(access("vbox_checkpoint.txt.tmp", F_OK) != 0);
      VBOX_MACHINE reloaded;
      double run_again = -1, cpu_again = -1;
      load_progress_file(run_again, cpu_again, reloaded);
      FUZZ_CHECK(same_after_rewrite(run_seconds, run_again));
      FUZZ_CHECK(same_after_rewrite(cpu_seconds, cpu_again));
      FUZZ_CHECK(reloaded.effective_pf_host_port == vm.effective_pf_host_port);
      FUZZ_CHECK(reloaded.desktop_port == vm.desktop_port);
    }
  }
  clear_scratch_dir();
  return 0;
}
