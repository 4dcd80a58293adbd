// vmpilot-check: checks a vbox_job.xml for project admins and prints the
// VBoxManage commands vmpilot would run for it.
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/check_options.h"
#include "tools/check_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CHECK_OPTIONS options;
  bool help = false;
  std::string error;
  if (!parse_check_options(args, options, help, error)) {
    fprintf(stderr, "vmpilot-check: %s\n%s", error.c_str(), check_usage());
    return CHECK_USAGE;
  }
  if (help) {
    fputs(check_usage(), stdout);
    return CHECK_SOUND;
  }
  CHECK_RESULT result;
  run_check(options, result);
  std::string report =
      options.json ? format_json_report(options, result) : format_text_report(options, result);
  fwrite(report.data(), 1, report.size(), stdout);
  return check_exit_status(result);
}
