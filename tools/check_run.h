// One run of vmpilot-check: the diagnostics of a job file and its command
// plan, and their text and JSON forms.
#ifndef VMPILOT_TOOLS_CHECK_RUN_H_
#define VMPILOT_TOOLS_CHECK_RUN_H_

#include <string>
#include <vector>

#include "tools/check_options.h"
#include "tools/command_plan.h"
#include "tools/job_check.h"

struct CHECK_RESULT {
  std::vector<DIAGNOSTIC> diagnostics;  // in line order, unlocated ones last
  bool plan_made = false;
  std::string plan_note;  // why there is no plan
  COMMAND_PLAN plan;
  PLAN_HOST host;
};

// Checks the job and makes its plan as the options say.
void run_check(const CHECK_OPTIONS& options, CHECK_RESULT& result);

// CHECK_SOUND, CHECK_WARNINGS or CHECK_ERRORS.
int check_exit_status(const CHECK_RESULT& result);

std::string format_text_report(const CHECK_OPTIONS& options, const CHECK_RESULT& result);
std::string format_json_report(const CHECK_OPTIONS& options, const CHECK_RESULT& result);

#endif  // VMPILOT_TOOLS_CHECK_RUN_H_
