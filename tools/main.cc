// vmpilot-check: checks vbox_job.xml files for project admins and prints
// the VBoxManage commands vmpilot would run for them.
//
// A subcommand, named by the first argument, is dispatched here; without
// one the arguments are those of the job-file check.
#include <string>
#include <vector>

#include "tools/check_command.h"
#include "tools/story.h"
#include "tools/triage.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only the first argument names a subcommand; a job file of that name is
  // given as ./story.
  if (!args.empty() && args[0] == "story") {
    return run_story_command(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "triage") {
    return run_triage_command(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return run_check_command(args);
}
