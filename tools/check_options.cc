#include "tools/check_options.h"

#include <errno.h>
#include <stdlib.h>

namespace {

bool to_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long number = strtol(text.c_str(), &end, 10);
  if (errno || *end || number < 0 || number > 1000000) return false;
  value = static_cast<int>(number);
  return true;
}

bool to_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double number = strtod(text.c_str(), &end);
  if (errno || *end || !(number >= 0) || number > 1e6) return false;
  value = number;
  return true;
}

}  // namespace

const char* check_usage() {
  return "usage: vmpilot-check [options] JOB_FILE\n"
         "Checks a vbox_job.xml and prints the VBoxManage commands vmpilot runs for it.\n"
         "  --json                 output for scripts\n"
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
         "                         (default: ../sim/bin next to this program)\n"
         "  --no-plan              skip the command plan\n"
         "Exit status: 0 sound, 1 warnings only, 2 errors, 3 wrong command line.\n";
}

bool parse_client_version(const std::string& text, int& major, int& minor, int& release) {
  size_t first = text.find('.');
  size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) return false;
  return to_int(text.substr(0, first), major) &&
         to_int(text.substr(first + 1, second - first - 1), minor) &&
         to_int(text.substr(second + 1), release);
}

bool parse_check_options(const std::vector<std::string>& args, CHECK_OPTIONS& options, bool& help,
                         std::string& error) {
  options = CHECK_OPTIONS();
  help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--no-plan") {
      options.make_plan = false;
    } else if (arg == "--extpack") {
      options.extension_pack = 1;
    } else if (arg == "--no-extpack") {
      options.extension_pack = 0;
    } else if (arg == "--slot-dir") {
      if (!value(options.slot_dir)) return false;
    } else if (arg == "--init-data") {
      if (!value(options.init_data_path)) return false;
    } else if (arg == "--sim-dir") {
      if (!value(options.sim_dir)) return false;
    } else if (arg == "--cpu-features") {
      if (!value(options.cpu_features)) return false;
      options.cpu_features_given = true;
    } else if (arg == "--vbox-version") {
      if (!value(options.vbox_version)) return false;
    } else if (arg == "--client-version") {
      if (!value(options.client_version)) return false;
      int a, b, c;
      if (!parse_client_version(options.client_version, a, b, c)) {
        error = "--client-version wants three numbers, as in 7.2.16";
        return false;
      }
    } else if (arg == "--ncpus") {
      if (!value(text)) return false;
      if (!to_double(text, options.ncpus)) {
        error = "--ncpus wants a number";
        return false;
      }
    } else if (arg == "--nthreads") {
      if (!value(text)) return false;
      if (!to_double(text, options.nthreads)) {
        error = "--nthreads wants a number";
        return false;
      }
    } else if (arg == "--vmimage") {
      if (!value(text)) return false;
      if (!to_int(text, options.vm_image_index)) {
        error = "--vmimage wants a whole number";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.job_path.empty()) {
      options.job_path = arg;
    } else {
      error = "only one job file, please";
      return false;
    }
  }
  if (options.job_path.empty()) {
    error = "no job file given";
    return false;
  }
  return true;
}
