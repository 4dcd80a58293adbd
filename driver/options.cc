#include "driver/options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include "codes/error_codes.h"
#include "sys/log_prefix.h"

namespace {

// Moves `index` to the value of the option at `index`; false, after
// reporting, when the option is the last argument.
bool advance_to_value(int argc, char** argv, int& index) {
  if (index + 1 >= argc) {
    char prefix[256];
    fprintf(stderr, "%s Option %s needs a value; none was given.\n",
            log_prefix(prefix, sizeof(prefix)), argv[index]);
    return false;
  }
  ++index;
  return true;
}

}  // namespace

int scan_options(int argc, char** argv, DRIVER_STATE& state, VBOX_MACHINE& vm) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--trickle")) {
      if (!advance_to_value(argc, argv, i)) return kErrInvalidParameter;
      double interval = atof(argv[i]);
      // "nan" or a negative interval would send a trickle-up every pass;
      // such a value counts as none given.
      if (std::isfinite(interval) && interval >= 0) state.trickle_interval = interval;
    }
    if (!strcmp(argv[i], "--nthreads")) {
      if (!advance_to_value(argc, argv, i)) return kErrInvalidParameter;
      state.nthreads = atof(argv[i]);
    }
    if (!strcmp(argv[i], "--vmimage")) {
      if (!advance_to_value(argc, argv, i)) return kErrInvalidParameter;
      state.vm_image_index = atoi(argv[i]);
    }
    if (!strcmp(argv[i], "--register_only")) {
      vm.names.register_only = true;
    }
  }
  return 0;
}
