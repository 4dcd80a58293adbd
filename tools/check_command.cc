/*
 * Carries out one vmpilot-check command line: help, version and rule listings are answered at
 * once, otherwise the job files are checked in turn, each under its own merged options. Reports
 * are held back until the last file is done, because the JSON and SARIF forms are single documents
 * that carry the worst status of the run. A usage or configuration error therefore ends the run
 * with a message on standard error and no report, even for files checked before it.
 */
#include "tools/check_command.h"

#include <stdio.h>

#include <algorithm>
#include <map>

#include "tools/check_config.h"
#include "tools/check_formats.h"
#include "tools/check_options.h"
#include "tools/check_rules.h"
#include "tools/check_run.h"
#include "tools/json_string.h"
#include "tools/story.h"
#include "tools/triage.h"

const char kCheckVersion[] = "1.2";

namespace {

// How bad a single file's status is: errors, skipped checks, warnings.
int badness(int status) {
  // Severity is ranked here, so that the comparison does not depend on the numeric values of the
  // exit codes; any other status ranks lowest.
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

// On a tie the first argument stays, so folding over the files keeps the earliest of equally bad
// statuses.
int worse_exit_status(int a, int b) { return badness(b) > badness(a) ? b : a; }

namespace {

// The options for one job file: the configuration file found for it, then
// the command line over it. False with `error` when the file is wrong.
bool options_for(const CHECK_OPTIONS& given, const std::string& path, CHECK_OPTIONS& options,
                 std::map<std::string, CHECK_CONFIG>& configs, std::string& error) {
  // Starts from a fresh copy for each file, so one file's configuration cannot leak into the next.
  options = given;
  options.job_path = path;
  std::string dir = ".";
  size_t slash = path.rfind('/');
  // "a/b.xml" gives "a", "/b.xml" gives "/", and a bare name or "-" keeps ".".
  if (path != "-" && slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string config_path = find_config_file(dir);
  if (config_path.empty()) return true;
  // Job files that share a configuration file have it read once per run; a failed read is not
  // stored, since it ends the run.
  auto known = configs.find(config_path);
  if (known == configs.end()) {
    CHECK_CONFIG config;
    if (!read_config_file(config_path, config, error)) return false;
    known = configs.emplace(config_path, config).first;
  }
  const CHECK_CONFIG& config = known->second;
  // A list given on the command line replaces the configured one entirely; the two are not merged.
  if (config.has_ignore && !given.ignore_given) options.ignored_codes = config.ignore;
  if (config.has_fail_on && !given.fail_on_given) options.fail_on = config.fail_on;
  // Severities are added after the entries copied from the command line, with true standing for an
  // error and false for anything else.
  for (const auto& [code, severity] : config.severities) {
    options.error_codes.push_back({code, severity == SEVERITY::kError});
  }
  return true;
}

std::string rules_as_json(const std::vector<std::string>& codes) {
  std::string out = "{\n\"checker_version\": " + json_string(kCheckVersion) + ",\n\"rules\": [";
  bool first = true;
  for (const CHECK_RULE& rule : check_rules()) {
    // An empty list of codes selects every rule. Codes that match no rule add nothing here.
    if (!codes.empty() && std::find(codes.begin(), codes.end(), rule.code) == codes.end()) continue;
    out += std::string(first ? "" : ",") + "\n  {\"code\": " + json_string(rule.code) +
           ", \"severity\": " + json_string(rule.severity) +
           ", \"meaning\": " + json_string(rule.meaning) + ", \"why\": " + json_string(rule.why) +
           ", \"fix\": " + json_string(rule.fix) +
           ", \"section\": " + json_string(rule_section(rule.code)) + "}";
    first = false;
  }
  return out + "\n]\n}\n";
}

}  // namespace

std::string full_usage() {
  return std::string(check_usage()) + "\nSubcommands, recognised as the first argument only:\n\n" +
         story_usage() + "\n" + triage_usage();
}

int run_check_command(const std::vector<std::string>& args) {
  CHECK_OPTIONS given;
  CHECK_ACTION action = CHECK_ACTION::kCheck;
  std::string error;
  if (!parse_check_options(args, given, action, error)) {
    fprintf(stderr, "vmpilot-check: %s\n%s", error.c_str(), check_usage());
    return kCheckExitUsage;
  }
  switch (action) {
    case CHECK_ACTION::kHelp:
      write_out(full_usage());
      return kCheckExitSound;
    case CHECK_ACTION::kVersion:
      write_out(std::string("vmpilot-check ") + kCheckVersion + " (JSON report format " +
                std::to_string(kJsonFormatVersion) + ")\n");
      return kCheckExitSound;
    case CHECK_ACTION::kListRules:
      // Only JSON has its own listing; every other format gets the plain text one.
      write_out(given.format == REPORT_FORMAT::kJson ? rules_as_json(given.listed_codes)
                                                     : format_rule_list(given.listed_codes));
      return kCheckExitSound;
    case CHECK_ACTION::kCheck:
      break;
  }
  int status = kCheckExitSound;
  std::vector<std::string> reports;
  std::vector<CHECK_RESULT> results;
  std::map<std::string, CHECK_CONFIG> configs;
  for (const std::string& path : given.job_paths) {
    CHECK_OPTIONS options;
    // Options are merged just before each check, so a bad configuration file for the third job is
    // noticed only after two checks have run.
    if (!options_for(given, path, options, configs, error)) {
      fprintf(stderr, "vmpilot-check: %s\n", error.c_str());
      return kCheckExitUsage;
    }
    CHECK_RESULT result;
    run_check(options, result);
    if (!result.usage_error.empty()) {
      fprintf(stderr, "vmpilot-check: %s\n", result.usage_error.c_str());
      return kCheckExitUsage;
    }
    // Uses the merged fail_on, which the file's configuration may have set, not the one in given.
    status = worse_exit_status(status, check_exit_status(result, options.fail_on));
    switch (given.format) {
      case REPORT_FORMAT::kText:
        reports.push_back(format_text_report(options, result));
        break;
      case REPORT_FORMAT::kJson:
        reports.push_back(format_json_report(options, result));
        break;
      case REPORT_FORMAT::kGcc:
        reports.push_back(format_gcc_report(result));
        break;
      case REPORT_FORMAT::kSarif:
        // The plan's log is not part of the SARIF log; keep what is needed.
        result.plan = COMMAND_PLAN();
        // SARIF needs the results themselves, as one log is formatted from all of them at the end.
        // The move is fine because result is not used again in this pass.
        results.push_back(std::move(result));
        break;
    }
  }
  if (given.format == REPORT_FORMAT::kSarif) {
    write_out(format_sarif_log(results, status));
    return status;
  }
  if (given.format != REPORT_FORMAT::kJson) {
    // Text reports are separated by an extra newline, while gcc-style reports follow one another
    // directly. Nothing precedes the first report.
    const char* between = given.format == REPORT_FORMAT::kText ? "\n" : "";
    for (size_t i = 0; i < reports.size(); ++i) write_out((i ? between : "") + reports[i]);
    return status;
  }
  // The JSON reports become elements of one "files" array, wrapped with the status of the whole
  // run.
  std::string out = "{\n\"format_version\": " + std::to_string(kJsonFormatVersion) +
                    ",\n\"checker_version\": \"" + kCheckVersion +
                    "\",\n\"exit_status\": " + std::to_string(status) + ",\n\"files\": [\n";
  for (size_t i = 0; i < reports.size(); ++i) {
    // Trailing newlines are cut so that the comma sits right after each report; the last gets
    // none, as JSON allows no trailing comma.
    std::string report = reports[i];
    while (!report.empty() && report.back() == '\n') report.pop_back();
    out += report + (i + 1 < reports.size() ? ",\n" : "\n");
  }
  write_out(out + "]\n}\n");
  return status;
}
