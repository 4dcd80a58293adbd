// A shell command line for the tests of programs: run_command() runs
// `command` through /bin/sh (popen), collects what it writes on standard
// output and returns its exit status; -1 when it could not be started or
// did not exit (a signal). Redirections are the caller's: append " 2>&1" to
// collect standard error as well. Test support only.
#ifndef VMPILOT_TESTSUPPORT_RUN_COMMAND_H_
#define VMPILOT_TESTSUPPORT_RUN_COMMAND_H_

#include <string>

int run_command(const std::string& command, std::string& output);

#endif  // VMPILOT_TESTSUPPORT_RUN_COMMAND_H_
