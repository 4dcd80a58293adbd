// Command line of vmpilot-check.
#ifndef VMPILOT_TOOLS_CHECK_OPTIONS_H_
#define VMPILOT_TOOLS_CHECK_OPTIONS_H_

#include <string>
#include <vector>

struct CHECK_OPTIONS {
  std::string job_path;
  bool json = false;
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
};

// Exit statuses.
constexpr int CHECK_SOUND = 0;
constexpr int CHECK_WARNINGS = 1;
constexpr int CHECK_ERRORS = 2;
constexpr int CHECK_USAGE = 3;

// Fills `options` from argv; false with `error` set when the command line
// is wrong. `help` is set for --help.
bool parse_check_options(const std::vector<std::string>& args, CHECK_OPTIONS& options, bool& help,
                         std::string& error);

// The usage text.
const char* check_usage();

// "7.2.16" into its three numbers; false unless it is three whole numbers.
bool parse_client_version(const std::string& text, int& major, int& minor, int& release);

#endif  // VMPILOT_TOOLS_CHECK_OPTIONS_H_
