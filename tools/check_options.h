// Command line of vmpilot-check's job-file check. Options come as
// "--name value" or "--name=value"; a subcommand, when there is one, has
// already been taken off the front of the arguments by main().
#ifndef VMPILOT_TOOLS_CHECK_OPTIONS_H_
#define VMPILOT_TOOLS_CHECK_OPTIONS_H_

#include <string>
#include <utility>
#include <vector>

// Which findings make the exit status non-zero.
enum class FAIL_ON { kError, kWarning, kNever };

// The report's form: the text for people, JSON for scripts, one line per
// finding for editors and CI logs, SARIF for code-scanning dashboards.
enum class REPORT_FORMAT { kText, kJson, kGcc, kSarif };

struct CHECK_OPTIONS {
  std::vector<std::string> job_paths;  // as given; "-" is standard input
  std::string job_path;                // the file run_check() checks
  REPORT_FORMAT format = REPORT_FORMAT::kText;
  bool make_plan = true;
  std::string init_data_path;  // empty: none
  std::string slot_dir;        // empty: images and copied files not checked
  std::string sim_dir;         // empty: default_sim_bin_dir()
  // Host facts; each overrides the init data. Empty / negative: not given.
  std::string cpu_features;
  bool cpu_features_given = false;
  std::string vbox_version;
  std::string client_version;  // "major.minor.release"
  double ncpus = -1;
  int extension_pack = -1;  // 1 present, 0 absent
  int vm_image_index = 0;
  double nthreads = 0;
  // Codes of findings and skipped checks that are left out of the report.
  std::vector<std::string> ignored_codes;
  FAIL_ON fail_on = FAIL_ON::kWarning;
  // Given on the command line, which wins over the configuration file.
  bool ignore_given = false;
  bool fail_on_given = false;
  // Severities the configuration file sets for codes, in its order.
  std::vector<std::pair<std::string, bool>> error_codes;  // code, true: error
  // --list-rules CODE...: only these; --list-rules --json: as JSON.
  std::vector<std::string> listed_codes;
};

// What the command line asks for besides a check.
enum class CHECK_ACTION { kCheck, kHelp, kVersion, kListRules };

// Exit statuses.
constexpr int kCheckExitSound = 0;
constexpr int kCheckExitWarnings = 1;
constexpr int kCheckExitErrors = 2;
constexpr int kCheckExitUsage = 3;
constexpr int kCheckExitIncomplete = 4;  // nothing worse found, but checks were skipped

// The name a job path is reported under ("<stdin>" for "-").
std::string job_display_name(const std::string& path);

// Fills `options` from the arguments; false with `error` set when the
// command line is wrong.
bool parse_check_options(const std::vector<std::string>& args, CHECK_OPTIONS& options,
                         CHECK_ACTION& action, std::string& error);

// The usage text.
const char* check_usage();

// "7.2.16" into its three numbers; false unless it is three whole numbers.
bool parse_client_version(const std::string& text, int& major, int& minor, int& release);

#endif  // VMPILOT_TOOLS_CHECK_OPTIONS_H_
