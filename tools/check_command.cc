/*
 * Turns parsed arguments into output and an exit status. Help, version and rule list return before
 * any job file is touched; otherwise each path goes through run_check(), its report is formatted
 * and kept, and its status is folded into the worst so far. Only then is anything printed, because
 * the JSON header carries the final status ahead of the per-file reports.
 */
#include "tools/check_command.h"

#include <stdio.h>

#include "tools/check_options.h"
#include "tools/check_rules.h"
#include "tools/check_run.h"

const char kCheckVersion[] = "1.1";

namespace {

// How bad a single file's status is: errors, skipped checks, warnings.
int badness(int status) {
  // The numeric codes are not in order of severity: kCheckExitIncomplete is 4 and kCheckExitErrors
  // is 2, yet errors must win. worse_exit_status(4, 2) compares ranks 2 and 3 and returns 2; on
  // equal ranks it keeps its first argument.
  switch (status) {
    case kCheckExitErrors:
      return 3;
    case kCheckExitIncomplete:
      return 2;
    case kCheckExitWarnings:
      return 1;
    default:
      return 0;
  }
}

void write_out(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int worse_exit_status(int a, int b) { return badness(b) > badness(a) ? b : a; }

int run_check_command(const std::vector<std::string>& args) {
  CHECK_OPTIONS options;
  CHECK_ACTION action = CHECK_ACTION::kCheck;
  std::string error;
  if (!parse_check_options(args, options, action, error)) {
    fprintf(stderr, "vmpilot-check: %s\n%s", error.c_str(), check_usage());
    return kCheckExitUsage;
  }
  switch (action) {
    case CHECK_ACTION::kHelp:
      write_out(check_usage());
      return kCheckExitSound;
    case CHECK_ACTION::kVersion:
      write_out(std::string("vmpilot-check ") + kCheckVersion + " (JSON report format " +
                std::to_string(kJsonFormatVersion) + ")\n");
      return kCheckExitSound;
    case CHECK_ACTION::kListRules:
      write_out(format_rule_list());
      return kCheckExitSound;
    case CHECK_ACTION::kCheck:
      break;
  }
  int status = kCheckExitSound;
  std::vector<std::string> reports;
  for (const std::string& path : options.job_paths) {
    // run_check() looks at job_path, so the shared options are pointed at one file per round.
    options.job_path = path;
    CHECK_RESULT result;
    run_check(options, result);
    status = worse_exit_status(status, check_exit_status(result, options.fail_on));
    reports.push_back(options.json ? format_json_report(options, result)
                                   : format_text_report(options, result));
  }
  if (!options.json) {
    for (size_t i = 0; i < reports.size(); ++i) write_out((i ? "\n" : "") + reports[i]);
    return status;
  }
  std::string out = "{\n\"format_version\": " + std::to_string(kJsonFormatVersion) +
                    ",\n\"checker_version\": \"" + kCheckVersion +
                    "\",\n\"exit_status\": " + std::to_string(status) + ",\n\"files\": [\n";
  for (size_t i = 0; i < reports.size(); ++i) {
    // Trailing newlines are cut so that the separating comma directly follows the report; the last
    // one gets no comma, which JSON forbids.
    std::string report = reports[i];
    while (!report.empty() && report.back() == '\n') report.pop_back();
    out += report + (i + 1 < reports.size() ? ",\n" : "\n");
  }
  write_out(out + "]\n}\n");
  return status;
}
