// What a project says about its own checks, besides the command line: a
// configuration file ".vmpilot-check" of "key = value" lines, and comments
// in the job file that disable codes for one element or the whole file.
//
//   # .vmpilot-check, found in the job file's directory or above it
//   ignore = unchecked-slot, os-64-bit
//   fail-on = error
//   severity.memory-large = error
//
//   <!-- vmpilot-check disable=remote-desktop-extension-pack -->
//   <enable_remotedesktop/>
//
// Every code named anywhere must be one of the catalogue's; an unknown one
// is an error with the closest code as a hint (tools/check_rules.h).
#ifndef VMPILOT_TOOLS_CHECK_CONFIG_H_
#define VMPILOT_TOOLS_CHECK_CONFIG_H_

#include <string>
#include <utility>
#include <vector>

#include "tools/check_options.h"
#include "tools/job_check.h"

// The configuration file's name.
extern const char kConfigFileName[];

struct CHECK_CONFIG {
  std::string path;  // the file read; empty when none was found
  bool has_ignore = false;
  std::vector<std::string> ignore;
  bool has_fail_on = false;
  FAIL_ON fail_on = FAIL_ON::kWarning;
  std::vector<std::pair<std::string, SEVERITY>> severities;  // severity.CODE, in file order
};

// The configuration file for a job file in `start_dir`: looked for there
// and in each directory above it, stopping at the first found, after a
// directory that holds .git (a repository's root), or at "/". Empty when
// there is none.
std::string find_config_file(const std::string& start_dir);

// Reads `text` (of the file `name`, for messages) into `config`; false with
// `error` ("NAME:LINE: ...") at the first line that is wrong.
bool parse_config_text(const std::string& text, const std::string& name, CHECK_CONFIG& config,
                       std::string& error);

// Reads the file at `path` (at most 64 KB, a regular file) into `config`.
bool read_config_file(const std::string& path, CHECK_CONFIG& config, std::string& error);

// Whether `code` is one of the catalogue's; false with `error` naming it and
// the closest known code ("did you mean ...?").
bool check_known_code(const std::string& code, std::string& error);

// One "<!-- vmpilot-check disable=CODE[,CODE] -->" comment and the bytes it
// covers: the element that follows it, or the whole file when that element
// is the root.
struct INLINE_DISABLE {
  std::vector<std::string> codes;
  bool whole_file = false;
  size_t begin = 0;  // byte offsets of the element, end exclusive
  size_t end = 0;
  int line = 0;  // of the comment
};

// The disable comments of the job file `text`; false with `error` for a
// comment that names an unknown code or no code at all.
bool find_inline_disables(const std::string& text, const std::string& name,
                          std::vector<INLINE_DISABLE>& out, std::string& error);

#endif  // VMPILOT_TOOLS_CHECK_CONFIG_H_
