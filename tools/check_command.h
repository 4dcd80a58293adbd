// The job-file check as a command: options, one report per job file, and
// the exit status of the whole run.
#ifndef VMPILOT_TOOLS_CHECK_COMMAND_H_
#define VMPILOT_TOOLS_CHECK_COMMAND_H_

#include <string>
#include <vector>

// The checker's own version, printed by --version.
extern const char kCheckVersion[];

// Runs vmpilot-check with `args` (the arguments after the program name);
// writes the reports to standard output and complaints about the command
// line to standard error. Returns the exit status.
int run_check_command(const std::vector<std::string>& args);

// What --help prints: the check's usage, then each subcommand's.
std::string full_usage();

// The worse of two exit statuses of single job files: errors, then skipped
// checks, then warnings.
int worse_exit_status(int a, int b);

#endif  // VMPILOT_TOOLS_CHECK_COMMAND_H_
