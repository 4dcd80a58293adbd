// vmpilot-check: checks vbox_job.xml files for project admins and prints
// the VBoxManage commands vmpilot would run for them.
//
// A subcommand, named by the first argument, is dispatched here; without
// one the arguments are those of the job-file check.
#include <string>
#include <vector>

#include "tools/check_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run_check_command(args);
}
