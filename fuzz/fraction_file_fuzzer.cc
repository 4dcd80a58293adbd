// The job's fraction-done file, written by the guest's side of the job and
// polled every second for the progress shown to the volunteer.
#include <stddef.h>
#include <stdint.h>

#include "driver/progress_steps.h"
#include "fuzz/fuzz_support.h"
#include "job/job_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_scratch_file("fraction_done.txt", data, size);
  {
    JOB_DESCRIPTION job;
    job.fraction_done_filename = "fraction_done.txt";
    double fraction = -1;
    poll_fraction_file(fraction, job);
    FUZZ_CHECK(fraction >= 0 && fraction <= 1);  // also false for NaN

    // A missing file leaves the last value alone.
    job.fraction_done_filename = "no_such_file.txt";
    const double kept = fraction;
    poll_fraction_file(fraction, job);
    FUZZ_CHECK(fraction == kept);
  }
  clear_scratch_dir();
  return 0;
}
