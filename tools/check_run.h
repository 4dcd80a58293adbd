// One run of vmpilot-check: the diagnostics of a job file and its command
// plan, and their text and JSON forms.
#ifndef VMPILOT_TOOLS_CHECK_RUN_H_
#define VMPILOT_TOOLS_CHECK_RUN_H_

#include <string>
#include <vector>

#include "tools/check_options.h"
#include "tools/command_plan.h"
#include "tools/job_check.h"

// A check that did not run, with its code (for --ignore), what it is and
// why it did not run.
struct SKIPPED_CHECK {
  std::string code;
  std::string what;
  std::string why;
};

struct CHECK_RESULT {
  std::string name;                     // the job file as reported: its path, or "<stdin>"
  std::string text;                     // the job file as read (for the source lines shown)
  std::vector<DIAGNOSTIC> diagnostics;  // in line order, unlocated ones last
  std::vector<SKIPPED_CHECK> skipped;
  std::string sim_dir;  // the simulator planned with (or looked for); empty: none
  bool plan_made = false;
  std::string plan_note;  // why there is no plan
  COMMAND_PLAN plan;
  PLAN_HOST host;
  // A disable comment of the job file that is wrong (an unknown code):
  // the run stops with kCheckExitUsage.
  std::string usage_error;
};

// Checks options.job_path ("-": standard input) and makes its plan as the
// options say; findings and skipped checks with an ignored code are left
// out.
void run_check(const CHECK_OPTIONS& options, CHECK_RESULT& result);

// kCheckExitSound, kCheckExitWarnings, kCheckExitErrors or kCheckExitIncomplete, as far as
// `fail_on` lets findings count.
int check_exit_status(const CHECK_RESULT& result, FAIL_ON fail_on = FAIL_ON::kWarning);

// The version of the JSON report's layout (doc/vmpilot-check.md); raised
// whenever a field changes its meaning or goes away.
constexpr int kJsonFormatVersion = 1;

// Where a rule is described: its section of doc/vmpilot-check.md.
std::string rule_section(const std::string& code);

// The text of line `line` (1-based) of `text`, without its line feed; ""
// past the end. `line_starts` holds the offset of every line's first byte.
std::vector<size_t> line_starts_of(const std::string& text);
std::string source_line(const std::string& text, const std::vector<size_t>& line_starts, int line);

// "error" or "warning".
const char* severity_text(SEVERITY severity);

std::string format_text_report(const CHECK_OPTIONS& options, const CHECK_RESULT& result);
std::string format_json_report(const CHECK_OPTIONS& options, const CHECK_RESULT& result);

#endif  // VMPILOT_TOOLS_CHECK_RUN_H_
