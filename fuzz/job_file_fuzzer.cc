// vbox_job.xml read by parse_job_file, which drives the XML reader through
// every accessor, port_forward and the soft-link lookup.
#include <stddef.h>
#include <stdint.h>

#include <cmath>

#include "codes/error_codes.h"
#include "fuzz/fuzz_support.h"
#include "job/job_description.h"
#include "job/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_scratch_file("vbox_job.xml", data, size);
  {
    JOB_DESCRIPTION job;
    int result = parse_job_file(job);
    FUZZ_CHECK(result == 0 || result == kErrFopen || result == kErrXmlParse);
    // A duration or interval that is not a number is never reached: the
    // task would neither finish nor checkpoint.
    FUZZ_CHECK(!std::isnan(job.job_duration));
    FUZZ_CHECK(!std::isnan(job.minimum_checkpoint_interval));
    for (const PORT_MAPPING& mapping : job.port_mappings) {
      FUZZ_CHECK(mapping.host_port >= 1 && mapping.host_port <= 65535);
      FUZZ_CHECK(mapping.guest_port >= 1 && mapping.guest_port <= 65535);
    }
  }
  clear_scratch_dir();
  return 0;
}
