// Checking a job file: what vmpilot's reader says about it, with line
// numbers, and the settings that will fail on volunteers' hosts.
#ifndef VMPILOT_TOOLS_JOB_CHECK_H_
#define VMPILOT_TOOLS_JOB_CHECK_H_

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "job/job_description.h"
#include "tools/job_tokens.h"
#include "vm/vm_names.h"

enum class SEVERITY { kWarning, kError };

struct DIAGNOSTIC {
  SEVERITY severity = SEVERITY::kWarning;
  int line = 0;         // 0 when no line applies
  int column = 0;       // 1-based byte column; 0 when not known
  int end_column = 0;   // one past the span's last byte on that line; 0 when not known
  std::string code;     // stable name for scripts, e.g. "unexpected-tag"
  std::string message;  // for the admin
  std::string printed;  // what vmpilot itself prints, when it prints something
};

// The job file as read by vmpilot's reader.
struct JOB_READING {
  int result = 0;  // parse_job_file's code: 0, kErrFopen or kErrXmlParse
  std::string text;
  JOB_TOKENS tokens;
  std::vector<DIAGNOSTIC> diagnostics;
};

// Reads the job file at `path` into `job` with parse_job_file, run on a copy
// in a scratch directory, and turns every message it prints into a
// diagnostic with its line. Returns reading.result.
int read_job_file(const std::string& path, JOB_DESCRIPTION& job, JOB_READING& reading);

// Turns parse_job_file's messages into diagnostics located in `tokens`.
std::vector<DIAGNOSTIC> locate_reader_messages(const std::string& messages,
                                               const JOB_TOKENS& tokens);

// The image files the job expects in the slot directory, by the image
// names the driver gives them (name_images).
std::vector<std::string> expected_slot_images(const JOB_DESCRIPTION& job, const VM_NAMES& names);

// Warnings and errors about the settings of a job read without error.
// `slot_dir` (may be empty: not checked) holds what the admin ships with
// the job.
void check_job_settings(const JOB_DESCRIPTION& job, const VM_NAMES& names,
                        const JOB_READING& reading, const std::string& slot_dir,
                        std::vector<DIAGNOSTIC>& out);

#endif  // VMPILOT_TOOLS_JOB_CHECK_H_
