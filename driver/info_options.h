// "--help" and "--version": for a person at a terminal, recognised only as
// the sole argument and before the client API starts, so that they touch
// nothing in the directory (no stderr.txt, no lock, no VBoxManage). The
// client never passes them; anywhere else they are ignored like any
// unknown argument.
#ifndef VMPILOT_DRIVER_INFO_OPTIONS_H_
#define VMPILOT_DRIVER_INFO_OPTIONS_H_

#include <stdio.h>

// The option when argv is the program and exactly one of the two words,
// else nullptr.
const char* info_option(int argc, char** argv);
// Prints the usage ("--help") or the version line to `out`; returns 0.
int print_info(const char* option, FILE* out);

#endif  // VMPILOT_DRIVER_INFO_OPTIONS_H_
