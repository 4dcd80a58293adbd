// The command line: "--trickle", "--nthreads", "--vmimage" take a value,
// "--register_only" does not; every other argument is ignored.
#ifndef VMPILOT_DRIVER_OPTIONS_H_
#define VMPILOT_DRIVER_OPTIONS_H_

#include "codes/error_codes.h"
#include "driver/driver_state.h"
#include "vm/vbox_machine.h"

// Exit status of a command line that cannot be used (the "invalid
// parameter" code).

// Scans argv[1..argc-1]. At each position the four names are compared in
// the order above; a value-taking option moves on to its value, so the
// comparisons after it in the same pass look at that value ("--trickle
// --register_only" sets a trickle interval of 0 and register_only).
// Returns 0, or kErrInvalidParameter after printing which option lacks its value
// when a value-taking option is the last argument; nothing past argv is read.
int scan_options(int argc, char** argv, DRIVER_STATE& state, VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_OPTIONS_H_
