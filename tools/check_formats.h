// The reports of vmpilot-check for other tools: one line per finding in
// the form compilers use (--format gcc), for editors and CI logs, and a
// SARIF 2.1.0 log (--format sarif) for code-scanning dashboards. The text
// and JSON reports are in tools/check_run.h.
#ifndef VMPILOT_TOOLS_CHECK_FORMATS_H_
#define VMPILOT_TOOLS_CHECK_FORMATS_H_

#include <string>
#include <vector>

#include "tools/check_run.h"

// "FILE:LINE:COLUMN: SEVERITY: MESSAGE [CODE]" for each finding (the first
// line of its message), then "FILE: note: not checked: ..." for each check
// left out; no plan.
std::string format_gcc_report(const CHECK_RESULT& result);

// One SARIF log for the whole run: one run of the tool, its rules (the
// catalogue), one result per finding with its region, and the checks left
// out as notifications of the invocation. `exit_status` is the run's.
std::string format_sarif_log(const std::vector<CHECK_RESULT>& results, int exit_status);

// A path as a URI: "file://" and the path for an absolute one, a relative
// reference for a relative one; bytes outside the unreserved set and '/'
// are percent-encoded.
std::string path_uri(const std::string& path);

#endif  // VMPILOT_TOOLS_CHECK_FORMATS_H_
