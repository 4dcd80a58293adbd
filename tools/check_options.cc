/*
 * Turns the argument list into a CHECK_OPTIONS and a CHECK_ACTION. parse_check_options() walks the
 * arguments once, sorts them into job paths, options with a value and switches, and hands the
 * valued ones to apply_value(), which checks and stores them. The first wrong argument ends the
 * walk with a message in `error`, and `options` is then only partly filled. Rules about the
 * command line as a whole, such as needing a job file, are tested after the walk.
 */
#include "tools/check_options.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#include "tools/check_config.h"

namespace {

// Accepts whole decimal numbers from 0 to 1000000 and leaves `value` untouched on failure. The
// range is tested on the long, before the cast, so the cast to int loses nothing.
bool to_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  // strtol() sets errno on overflow but does not clear it on success, so a stale error would make
  // a good number look wrong.
  errno = 0;
  char* end = nullptr;
  long number = strtol(text.c_str(), &end, 10);
  // `end` points at the first character not read, so "12x" stops at the x and is refused.
  if (errno || *end || number < 0 || number > 1000000) return false;
  value = static_cast<int>(number);
  return true;
}

bool to_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double number = strtod(text.c_str(), &end);
  // Written as !(number >= 0) because strtod() reads "nan", for which `number < 0` would be false.
  // "inf" fails the upper bound.
  if (errno || *end || !(number >= 0) || number > 1e6) return false;
  value = number;
  return true;
}

}  // namespace

std::string job_display_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

// The exit statuses listed here repeat the kCheckExit constants, so the two change together. A new
// option needs its line here as well as its handling in the parser.
const char* check_usage() {
  return "usage: vmpilot-check [options] JOB_FILE...\n"
         "Checks vbox_job.xml files (\"-\": standard input) and prints the VBoxManage\n"
         "commands vmpilot runs for each. Options take \"--name value\" or \"--name=value\".\n"
         "  --format FORMAT        text (default), json, gcc (one line per finding) or sarif\n"
         "  --json                 the same as --format json\n"
         "  --slot-dir DIR         check the images and copied files the job needs in DIR\n"
         "  --init-data FILE       take the host and the task from an init_data.xml\n"
         "  --cpu-features LIST    host CPU features, e.g. \"vmx sse2\" (\"\" for none)\n"
         "  --vbox-version TEXT    VirtualBox version, e.g. 5.2.44r139111\n"
         "  --client-version X.Y.Z ZOREN client version\n"
         "  --ncpus N              CPUs the client gives the task\n"
         "  --extpack, --no-extpack  whether the VirtualBox extension pack is installed\n"
         "  --vmimage N            vmpilot's --vmimage (disk image vm_image_N.vdi)\n"
         "  --nthreads N           vmpilot's --nthreads\n"
         "  --sim-dir DIR          directory of the simulated VBoxManage\n"
         "  --no-plan              skip the command plan\n"
         "  --ignore CODE[,CODE]   leave these findings and skipped checks out\n"
         "  --fail-on LEVEL        error, warning (default) or never\n"
         "  --list-rules [CODE...] describe every code (or these) and exit; with --json as JSON\n"
         "  --version              print the version and exit\n"
         "A file .vmpilot-check in the job file's directory or above it (up to the\n"
         "repository's root) may set ignore, fail-on and severity.CODE; the command line\n"
         "wins. <!-- vmpilot-check disable=CODE[,CODE] --> before an element disables\n"
         "codes for it, before <vbox_job> for the whole file.\n"
         "Exit status: 0 sound, 1 warnings only, 2 errors, 3 wrong command line,\n"
         "configuration or unknown code, 4 no errors found but checks were skipped.\n";
}

bool parse_client_version(const std::string& text, int& major, int& minor, int& release) {
  size_t first = text.find('.');
  // Without a first dot `second` is npos too, so one test covers both. "7.2.16" has its dots at 1
  // and 3 and splits into "7", "2" and "16"; "7.2" has no second dot and is refused.
  size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) return false;
  return to_int(text.substr(0, first), major) &&
         to_int(text.substr(first + 1, second - first - 1), minor) &&
         to_int(text.substr(second + 1), release);
}

namespace {

// Options that take a value; every other option is a switch.
bool takes_value(const std::string& name) {
  // Each name here needs a branch in apply_value(), which returns true without storing anything
  // for a name it does not know.
  static const char* const kValued[] = {"--slot-dir",     "--init-data",    "--sim-dir",
                                        "--cpu-features", "--vbox-version", "--client-version",
                                        "--ncpus",        "--nthreads",     "--vmimage",
                                        "--ignore",       "--fail-on",      "--format"};
  for (const char* valued : kValued) {
    if (name == valued) return true;
  }
  return false;
}

// Appends to `codes` and drops empty pieces, so "a,,b," gives a and b, and an empty list adds
// nothing.
void split_codes(const std::string& list, std::vector<std::string>& codes) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // The last piece ends at the list's size, which puts `start` one past it and ends the loop.
    // For "a,b" `start` goes 0, 2, 4.
    if (comma == std::string::npos) comma = list.size();
    std::string code = list.substr(start, comma - start);
    if (!code.empty()) codes.push_back(code);
    start = comma + 1;
  }
}

// Applies one valued option; false with `error` set when the value is wrong.
bool apply_value(const std::string& name, const std::string& value, CHECK_OPTIONS& options,
                 std::string& error) {
  if (name == "--slot-dir") {
    options.slot_dir = value;
  } else if (name == "--init-data") {
    options.init_data_path = value;
  } else if (name == "--sim-dir") {
    options.sim_dir = value;
  } else if (name == "--cpu-features") {
    options.cpu_features = value;
    // An empty list is a real answer, a host with none of the features, so the text alone can't
    // tell it from an option that was not given.
    options.cpu_features_given = true;
  } else if (name == "--vbox-version") {
    options.vbox_version = value;
  } else if (name == "--client-version") {
    // The three numbers only prove the form; the text itself is what gets stored.
    int a, b, c;
    if (!parse_client_version(value, a, b, c)) {
      error = "--client-version wants three numbers, as in 7.2.16";
      return false;
    }
    options.client_version = value;
  } else if (name == "--ncpus" || name == "--nthreads") {
    // Both options share one check. Since to_double() refuses negative numbers, a given --ncpus
    // can't be mistaken for the -1 that means not given.
    double& field = name == "--ncpus" ? options.ncpus : options.nthreads;
    if (!to_double(value, field)) {
      error = name + " wants a number";
      return false;
    }
  } else if (name == "--vmimage") {
    if (!to_int(value, options.vm_image_index)) {
      error = "--vmimage wants a whole number";
      return false;
    }
  } else if (name == "--ignore") {
    // --ignore may be repeated and its codes add up. `before` marks where this option's own codes
    // start, so that "--ignore=" is refused even after an earlier good one, and only the new codes
    // are looked up.
    size_t before = options.ignored_codes.size();
    split_codes(value, options.ignored_codes);
    if (options.ignored_codes.size() == before) {
      error = "--ignore wants one or more codes, as in --ignore unchecked-slot,os-64-bit";
      return false;
    }
    for (size_t i = before; i < options.ignored_codes.size(); ++i) {
      if (!check_known_code(options.ignored_codes[i], error)) {
        error = "--ignore: " + error;
        return false;
      }
    }
    options.ignore_given = true;
  } else if (name == "--format") {
    if (value == "text") {
      options.format = REPORT_FORMAT::kText;
    } else if (value == "json") {
      options.format = REPORT_FORMAT::kJson;
    } else if (value == "gcc") {
      options.format = REPORT_FORMAT::kGcc;
    } else if (value == "sarif") {
      options.format = REPORT_FORMAT::kSarif;
    } else {
      error = "--format wants text, json, gcc or sarif";
      return false;
    }
  } else if (name == "--fail-on") {
    options.fail_on_given = true;
    if (value == "error") {
      options.fail_on = FAIL_ON::kError;
    } else if (value == "warning") {
      options.fail_on = FAIL_ON::kWarning;
    } else if (value == "never") {
      options.fail_on = FAIL_ON::kNever;
    } else {
      error = "--fail-on wants error, warning or never";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_check_options(const std::vector<std::string>& args, CHECK_OPTIONS& options,
                         CHECK_ACTION& action, std::string& error) {
  // Starts from the defaults, so nothing in the caller's struct survives from an earlier parse.
  options = CHECK_OPTIONS();
  action = CHECK_ACTION::kCheck;
  bool only_files = false;  // after "--"
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is a path, standard input, and so is whatever follows "--", even if it starts
    // with a dash.
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      options.job_paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    size_t equals = arg.find('=');
    // Only names with two dashes are split at the first "=", so the value may hold further ones:
    // "--sim-dir=/a=b" gives "/a=b".
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      has_value = true;
    }
    if (takes_value(name)) {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          error = name + " needs a value";
          return false;
        }
        // The next argument is taken as it stands, even when it is empty or starts with a dash,
        // and the loop then passes over it.
        value = args[++i];
      }
      if (!apply_value(name, value, options, error)) return false;
      continue;
    }
    if (has_value) {
      error = name + " takes no value";
      return false;
    }
    // Help and version end the walk at once, so they need no job file and what follows them is not
    // looked at. A wrong argument before them still fails.
    if (name == "--help" || name == "-h") {
      action = CHECK_ACTION::kHelp;
      return true;
    } else if (name == "--version") {
      action = CHECK_ACTION::kVersion;
      return true;
    } else if (name == "--list-rules") {
      // The walk goes on, because the codes to list and a --json may stand on either side of this
      // option.
      action = CHECK_ACTION::kListRules;
    } else if (name == "--json") {
      options.format = REPORT_FORMAT::kJson;
    } else if (name == "--no-plan") {
      options.make_plan = false;
    } else if (name == "--extpack") {
      options.extension_pack = 1;
    } else if (name == "--no-extpack") {
      options.extension_pack = 0;
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  // Comes before the job file tests, since a rule list needs no file. The walk could not tell
  // codes from paths and put them all in `job_paths`; they are moved once they are known to be
  // codes. With none given, `listed_codes` stays empty.
  if (action == CHECK_ACTION::kListRules) {
    // The arguments are the codes to describe.
    for (const std::string& code : options.job_paths) {
      if (!check_known_code(code, error)) return false;
    }
    options.listed_codes = options.job_paths;
    options.job_paths.clear();
    return true;
  }
  if (options.job_paths.empty()) {
    error = "no job file given";
    return false;
  }
  // Reading standard input uses it up, so a second "-" would have nothing left to read.
  if (std::count(options.job_paths.begin(), options.job_paths.end(), "-") > 1) {
    error = "standard input (\"-\") can be read only once";
    return false;
  }
  return true;
}
