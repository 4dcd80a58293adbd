/*
 * Checks one job file against a described host and renders the outcome as text or JSON. run_check
 * fills a CHECK_RESULT step by step: it reads the job, describes the host, checks the settings,
 * tries the command plan, and then merges, filters, reweights and sorts the findings. The helpers
 * share state through that result alone, so their order matters: the plan needs the host and the
 * missing images collected earlier. check_exit_status and the two formatters only read the
 * finished result and must come after run_check; the formatters expect the same options.
 */
#include "tools/check_run.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "codes/error_codes.h"
#include "driver/host_checks.h"
#include "driver/naming.h"
#include "sys/result_codes.h"
#include "tools/check_config.h"
#include "tools/job_tokens.h"
#include "tools/json_string.h"
#include "vm/acceleration.h"
#include "vm/build_plan.h"

namespace {

// Gives the finding no line or column, since its callers report on the host or the plan and not on
// a place in the job file. sort_by_line puts findings without a line last.
void add_error(CHECK_RESULT& result, const std::string& code, const std::string& message) {
  DIAGNOSTIC d;
  d.severity = SEVERITY::kError;
  d.code = code;
  d.message = message;
  result.diagnostics.push_back(d);
}

// snprintf writes at most size - 1 characters and then a NUL, so longer text is cut, not run past
// the field. `size` must be the sizeof of the array itself. The "%s" format keeps percent signs in
// the text literal.
void copy_text(char* field, size_t size, const std::string& text) {
  snprintf(field, size, "%s", text.c_str());
}

// The host of the plan: the init data when given, else a present-day
// client on a host with VT-x and one CPU; the facts on the command line
// override either.
bool plan_host(const CHECK_OPTIONS& options, CHECK_RESULT& result) {
  PLAN_HOST& host = result.host;
  TASK_INIT_DATA& init = host.init_data;
  if (!options.init_data_path.empty()) {
    FILE* file = fopen(options.init_data_path.c_str(), "r");
    if (!file) {
      add_error(result, "init-data-unreadable", "cannot open " + options.init_data_path);
      return false;
    }
    int rc = parse_init_data_file(file, init);
    // Closed before `rc` is looked at, so the failing path releases the file as well.
    fclose(file);
    if (rc != 0) {
      add_error(
          result, "init-data-unreadable",
          options.init_data_path + " is no valid init data file (" + std::to_string(rc) + ")");
      // Leaves the fields set further down, such as processor_count, untouched. run_check takes
      // the false and makes neither the acceleration check nor the plan, which would read them.
      return false;
    }
  } else {
    init.major_version = 7;
    init.minor_version = 24;
    init.release = 0;
    init.ncpus = 1;
    copy_text(init.host_info.p_features, sizeof init.host_info.p_features, "fpu sse2 vmx");
    // Stands in for the name that init data would bring; run_check passes result_name to
    // name_images.
    copy_text(init.result_name, sizeof init.result_name, "vmpilot_check_0");
  }
  // The flag is tested and not the text, so a feature list that was given but is empty still
  // replaces the default with its "vmx".
  if (options.cpu_features_given) {
    std::string lower = options.cpu_features;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be. "VMX" becomes "vmx", the spelling the default list uses.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    copy_text(init.host_info.p_features, sizeof init.host_info.p_features, lower);
  }
  if (!options.client_version.empty()) {
    parse_client_version(options.client_version, init.major_version, init.minor_version,
                         init.release);
  }
  // A negative count means none was given; 0 is a given value and replaces the one from the init
  // data.
  if (options.ncpus >= 0) init.ncpus = options.ncpus;
  host.vbox_version = options.vbox_version;
  host.extension_pack = options.extension_pack == 1;
  // Rounds a fractional CPU count up: 1.5 + 0.999 = 2.499 gives 2, while a whole 2 gives 2.999 and
  // stays 2. Zero, negative and NaN counts fail the comparison and give 0.
  host.processor_count = init.ncpus > 0 ? static_cast<int>(init.ncpus + 0.999) : 0;
  host.vm_image_index = options.vm_image_index;
  host.nthreads = options.nthreads;
  return true;
}

// The lines of vmpilot's output that say why a phase failed.
std::string failure_excerpt(const std::string& log) {
  std::istringstream lines(log);
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);) {
    // The markers are matched anywhere in the line and with their case, so "Error" and "error:"
    // count but a plain "error" without the colon does not.
    if (line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos ||
        line.find("error:") != std::string::npos || line.find("failed") != std::string::npos) {
      // Without the log prefix: date, time and process id.
      size_t prefix_end = line.find("): ");
      // The prefix goes only when the line starts with a digit and holds "): ". "12:30:05 (4711):
      // Error in start" is left with "Error in start"; a line that starts with a letter keeps all
      // its text even if "): " occurs in it.
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) &&
          prefix_end != std::string::npos) {
        line.erase(0, prefix_end + 3);
      }
      kept.push_back("  " + line);
    }
  }
  // Keeps the last four lines, those nearest to the point of failure: of seven, the first three
  // go.
  if (kept.size() > 4) kept.erase(kept.begin(), kept.end() - 4);
  std::string text;
  // Newlines stand between the lines and not after the last, so run_check can append the excerpt
  // to a message without leaving a blank line in the report.
  for (const std::string& line : kept) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The sort is stable, so findings at the same place stay in the order in which the checks added
// them and the report does not change between runs.
void sort_by_line(std::vector<DIAGNOSTIC>& diagnostics) {
  std::stable_sort(diagnostics.begin(), diagnostics.end(),
                   [](const DIAGNOSTIC& a, const DIAGNOSTIC& b) {
                     int la = a.line ? a.line : 1 << 30;
                     int lb = b.line ? b.line : 1 << 30;
                     return la != lb ? la < lb : a.column < b.column;
                   });
}

const char* severity_name(SEVERITY severity) {
  return severity == SEVERITY::kError ? "error" : "warning";
}

// " with code N" for a code of a failed command, with its name: VirtualBox's
// in hexadecimal with the name it printed or the known one, vmpilot's own
// with its text; nothing for a refusal of vmpilot's own (-1).
std::string describe_code(int code, const std::string& log) {
  if (code == -1) return "";
  if (!is_vbox_result_code(code)) return " with code " + result_code_text(code);
  char hex[16];
  // The cast is needed because VirtualBox's codes are negative as int and %x takes an unsigned:
  // -2135228415 prints as 0x80bb0001. Those ten characters and the NUL fit in `hex`.
  snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
  std::string name = result_code_name(code, log);
  return std::string(" with code ") + hex + (name.empty() ? "" : " " + name) + " (" +
         std::to_string(code) + ")";
}

// The findings that say why the plan stops where it does: errors about
// what VirtualBox or vmpilot refuses on every host.
std::vector<const DIAGNOSTIC*> findings_explaining(const CHECK_RESULT& result) {
  // A code belongs here if its error by itself stops the job. The formatters name these findings
  // beside the point where the plan stops.
  static const char* const kRefusals[] = {
      "os-name-missing",          "os-name-unknown",    "memory-size-missing", "memory-too-small",
      "memory-size-not-a-number", "host-port-repeated", "image-missing",       "image-other-name",
      "acceleration-unavailable", "host-refused",
  };
  std::vector<const DIAGNOSTIC*> found;
  // The pointers lead into result.diagnostics and hold only while that vector is unchanged. The
  // formatters use them at once, on a const result.
  for (const DIAGNOSTIC& d : result.diagnostics) {
    // Severities are read as run_check left them, so a finding the options turned into a warning
    // is no longer given as an explanation.
    if (d.severity != SEVERITY::kError) continue;
    for (const char* code : kRefusals) {
      if (d.code == code) found.push_back(&d);
    }
  }
  return found;
}

// A line or column; null when there is none.
std::string json_number_or_null(int value) { return value > 0 ? std::to_string(value) : "null"; }

// Counts afresh on each call, so the figures reflect what is left after dropping and reweighting.
// check_exit_status uses the number as a yes or no.
int count(const CHECK_RESULT& result, SEVERITY severity) {
  return static_cast<int>(
      std::count_if(result.diagnostics.begin(), result.diagnostics.end(),
                    [severity](const DIAGNOSTIC& d) { return d.severity == severity; }));
}

// The VirtualBox version the checks used, and where it came from.
void vbox_version_used(const CHECK_OPTIONS& options, const CHECK_RESULT& result,
                       std::string& version, std::string& from) {
  // A version on the command line wins over the simulator's, and the simulator's counts only once
  // a plan was made. Otherwise both strings are cleared, which host_summary words as "not known"
  // and the JSON report as null.
  if (!options.vbox_version.empty()) {
    version = options.vbox_version;
    from = "command line";
  } else if (result.plan_made && !result.plan.hypervisor_version.empty()) {
    version = result.plan.hypervisor_version;
    from = "simulator";
  } else {
    version.clear();
    from.clear();
  }
}

// The host assumed without init data or a given client version yields "7.24.0".
std::string client_version(const TASK_INIT_DATA& init) {
  return std::to_string(init.major_version) + "." + std::to_string(init.minor_version) + "." +
         std::to_string(init.release);
}

std::string host_summary(const CHECK_OPTIONS& options, const CHECK_RESULT& result) {
  const TASK_INIT_DATA& init = result.host.init_data;
  std::string version, from;
  vbox_version_used(options, result, version, from);
  std::ostringstream text;
  text << "VirtualBox "
       << (version.empty() ? "not known (--vbox-version)"
                           : version + (from == "simulator" ? " (the simulator's)" : ""))
       << ", client " << client_version(init) << ", CPU features '" << init.host_info.p_features
       << "', " << init.ncpus << " CPU(s), " << (result.host.extension_pack ? "with" : "without")
       << " extension pack";
  if (!options.init_data_path.empty()) text << ", from " << options.init_data_path;
  return text.str();
}

// A 64-bit OS type needs hardware acceleration: where vmpilot's plan of the
// build on this host refuses the guest, the job never runs there. True
// (with an error added) when it does.
bool check_acceleration(const JOB_DESCRIPTION& job, const VM_NAMES& job_names,
                        const JOB_READING& reading, const CHECK_OPTIONS& options,
                        CHECK_RESULT& result) {
  const TASK_INIT_DATA& init = result.host.init_data;
  // Works on a copy, because the CPU count text set next belongs to this host while the caller
  // goes on to use the names for the checks of the settings.
  VM_NAMES names = job_names;
  names.cpu_count_text = cpu_count_text(init.ncpus, options.nthreads);
  BUILD_HOST host;
  host.slot = init.slot;
  host.acceleration = decide_acceleration(init, names.cpu_count_text);
  // The plan is built just to see whether it holds a refusal; no step is carried out here. That
  // way the verdict follows plan_build's own rules and not a second list of 64-bit types.
  const BUILD_PLAN plan = plan_build(job, names, host, {});
  auto refusal = std::find_if(plan.steps.begin(), plan.steps.end(), [](const BUILD_STEP& step) {
    return step.kind == BUILD_STEP_KIND::kRefuse;
  });
  if (refusal == plan.steps.end()) return false;
  DIAGNOSTIC d;
  d.severity = SEVERITY::kError;
  d.code = "acceleration-unavailable";
  // Takes the last <os_name> tag because the last readable one counts when an element is repeated.
  // Without such a tag the finding keeps no place.
  if (const JOB_TOKEN* at = last_element_tag(reading.tokens, "os_name")) {
    d.line = at->line;
    d.column = at->column;
    d.end_column = at->end_column;
  }
  d.message = "OS type " + job.os_name +
              " is 64-bit and needs hardware acceleration, which vmpilot turns off on this "
              "host: the build stops with " +
              std::to_string(refusal->refusal_code) +
              " and the task exits temporarily (\"Please upgrade ZOREN to the latest version.\")";
  // What vmpilot prints about turning it off, without the log prefix.
  for (const MESSAGE& reason : host.acceleration.reasons) {
    // `line` is a copy so its trailing newlines can be stripped. Each reason then adds exactly one
    // newline and an indent of two, and blank ones add nothing; format_text_report prints these
    // lines below the first.
    for (std::string line : reason) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty()) d.message += "\n  " + line;
    }
  }
  result.diagnostics.push_back(d);
  // run_check uses the true twice: to leave out the os-64-bit warning, and to treat a plan that
  // ends in kErrInvalidParameter as already explained.
  return true;
}

// The checker's own finding about an element and the reader's message on
// the same tag are one diagnostic: the finding, with what vmpilot prints.
void merge_same_place(std::vector<DIAGNOSTIC>& diagnostics) {
  // The reader's diagnostics by place, first one first.
  std::map<std::pair<int, int>, std::vector<size_t>> printed_at;
  // Indexes and not pointers are kept, and the map is finished before any finding is changed. A
  // finding that receives printed text below is therefore never mistaken for one of the reader's.
  for (size_t j = 0; j < diagnostics.size(); ++j) {
    if (!diagnostics[j].printed.empty()) {
      printed_at[{diagnostics[j].line, diagnostics[j].column}].push_back(j);
    }
  }
  std::vector<bool> taken(diagnostics.size(), false);
  for (size_t i = 0; i < diagnostics.size(); ++i) {
    DIAGNOSTIC& own = diagnostics[i];
    // A repetition is a mistake of its own beside what the reader says.
    if (!own.printed.empty() || own.column == 0 || own.code == "element-repeated") continue;
    auto place = printed_at.find({own.line, own.column});
    if (place == printed_at.end()) continue;
    for (size_t j : place->second) {
      // Each reader message is used once. With two findings and two messages on one tag, the first
      // finding takes the first message and the second takes the other; a further finding stays
      // without.
      if (taken[j]) continue;
      const DIAGNOSTIC& other = diagnostics[j];
      own.printed = other.printed;
      // Merging can raise a finding to an error but never lowers one. The reader's code and
      // message are given up here and only its printed text lives on, so later filters see the
      // finding's code alone.
      if (other.severity == SEVERITY::kError) own.severity = SEVERITY::kError;
      if (own.end_column == 0) own.end_column = other.end_column;
      taken[j] = true;
      break;
    }
  }
  std::vector<DIAGNOSTIC> kept;
  for (size_t i = 0; i < diagnostics.size(); ++i) {
    // The untaken entries are moved out, which leaves the old vector with hollow elements; it is
    // replaced as a whole right after and not read in between.
    if (!taken[i]) kept.push_back(std::move(diagnostics[i]));
  }
  diagnostics = std::move(kept);
}

// The disable comments of the job file: a finding inside the element a
// comment stands before, or anywhere when it stands before the root, is
// left out; checks left out only by the root's.
void drop_disabled(CHECK_RESULT& result) {
  std::vector<INLINE_DISABLE> disables;
  // When this returns false nothing is dropped and the findings stay as they are; usage_error is
  // handed over for its message.
  if (!find_inline_disables(result.text, result.name, disables, result.usage_error)) return;
  if (disables.empty()) return;
  std::vector<size_t> line_starts = line_starts_of(result.text);
  auto disabled = [&](const std::string& code, int line, int column) {
    for (const INLINE_DISABLE& disable : disables) {
      if (std::find(disable.codes.begin(), disable.codes.end(), code) == disable.codes.end()) {
        continue;
      }
      // Tested before the line, so a comment before the root also covers findings that have no
      // place.
      if (disable.whole_file) return true;
      if (line <= 0 || static_cast<size_t>(line) > line_starts.size()) continue;
      size_t at = line_starts[line - 1] + (column > 0 ? column - 1 : 0);
      // The range is half open: `begin` belongs to the element and `end` is the first byte after
      // it.
      if (at >= disable.begin && at < disable.end) return true;
    }
    return false;
  };
  std::erase_if(result.diagnostics,
                [&](const DIAGNOSTIC& d) { return disabled(d.code, d.line, d.column); });
  std::erase_if(result.skipped, [&](const SKIPPED_CHECK& s) { return disabled(s.code, 0, 0); });
}

void apply_severities(const CHECK_OPTIONS& options, CHECK_RESULT& result) {
  // The true or false of each pair sets the severity outright, up or down, for each finding with
  // that code. This comes after the plan, so it has no effect on whether plan-fails was added.
  for (const auto& [code, error] : options.error_codes) {
    for (DIAGNOSTIC& d : result.diagnostics) {
      if (d.code == code) d.severity = error ? SEVERITY::kError : SEVERITY::kWarning;
    }
  }
}

void drop_ignored(const std::vector<std::string>& ignored, CHECK_RESULT& result) {
  auto is_ignored = [&ignored](const std::string& code) {
    return std::find(ignored.begin(), ignored.end(), code) != ignored.end();
  };
  std::erase_if(result.diagnostics, [&](const DIAGNOSTIC& d) { return is_ignored(d.code); });
  // Removing a skipped check also changes the exit status: once none is left, check_exit_status no
  // longer reports the run as incomplete.
  std::erase_if(result.skipped, [&](const SKIPPED_CHECK& s) { return is_ignored(s.code); });
}

}  // namespace

void run_check(const CHECK_OPTIONS& options, CHECK_RESULT& result) {
  // Starts from an empty result, so an object used for an earlier job brings along no findings,
  // images or plan.
  result = CHECK_RESULT();
  result.name = job_display_name(options.job_path);
  JOB_DESCRIPTION job;
  VM_NAMES names;
  JOB_READING reading;
  read_job_file(options.job_path, job, reading);
  result.diagnostics = reading.diagnostics;
  result.text = reading.text;
  bool host_ok = plan_host(options, result);

  // vmpilot's own checks of the host, made before it reads the job file.
  const TASK_INIT_DATA& init = result.host.init_data;
  bool host_refused = false;
  // The init data is consulted only when plan_host succeeded; after a failed parse its flags would
  // mean nothing.
  if (host_ok && init.using_sandbox && init.vbox_window) {
    host_refused = true;
    add_error(result, "host-refused",
              "the client runs as a service yet asks for the VM's window: vmpilot exits "
              "temporarily (\"Incompatible configuration detected.\")");
  }
  if (is_incompatible_version(options.vbox_version)) {
    host_refused = true;
    add_error(result, "host-refused",
              "VirtualBox " + options.vbox_version +
                  " is a version vmpilot refuses: it exits temporarily (\"Incompatible version "
                  "of VirtualBox detected; please upgrade.\")");
  }

  bool acceleration_missing = false;
  // Together with host_refused and acceleration_missing this remembers what has been reported
  // already, so the plan's failure is not reported a second time.
  bool build_fails = false;  // found by the checks of the job itself
  if (reading.result == 0) {
    // Must come first, since the acceleration check, the settings check and the list of expected
    // images all work from these names.
    name_images(job, false, "", init.result_name, init.slot, options.vm_image_index, names);
    if (host_ok) acceleration_missing = check_acceleration(job, names, reading, options, result);
    // Collected apart from the result so that each finding can be filtered and weighed before it
    // joins the others.
    std::vector<DIAGNOSTIC> settings;
    check_job_settings(job, names, reading, options.slot_dir, settings);
    for (const DIAGNOSTIC& d : settings) {
      // The error about this host says all the warning would.
      if (acceleration_missing && d.code == "os-64-bit") continue;
      // Looks at the severity the check gave, before the options change it. negative-time is an
      // error that does not stop the build, because vmpilot keeps its default, so it must not pass
      // as the reason for a failed plan.
      build_fails = build_fails || (d.severity == SEVERITY::kError && d.code != "negative-time");
      result.diagnostics.push_back(d);
    }
    if (!options.slot_dir.empty()) {
      for (const std::string& image : expected_slot_images(job, names)) {
        struct stat info;
        // Any failure of stat counts as missing, a wrong slot directory included. The names go
        // into the host description, so this has to run before make_command_plan receives it.
        if (stat((options.slot_dir + "/" + image).c_str(), &info) != 0) {
          result.host.missing_images.push_back(image);
        }
      }
    }
  }

  // The first reason that applies becomes the note, so --no-plan is named even when the job file
  // is unreadable too. Each branch that makes no plan sets plan_note, which the skipped check and
  // the JSON report show as the reason.
  if (!options.make_plan) {
    result.plan_note = "--no-plan was given";
  } else if (reading.result != 0) {
    result.plan_note = "the job file cannot be read, so vmpilot never gets to VirtualBox";
  } else if (!host_ok) {
    result.plan_note = "no host to plan for";
  } else {
    std::string sim_dir = options.sim_dir.empty() ? default_sim_bin_dir() : options.sim_dir;
    result.sim_dir = sim_dir;
    if (make_command_plan(reading.text, result.host, sim_dir, result.plan) != 0) {
      result.plan_note = "no simulated VBoxManage and sim_vm in " + sim_dir +
                         (options.sim_dir.empty() ? " (install the admin tools, or see --sim-dir)"
                                                  : " (see --sim-dir)");
    } else {
      // Says that a plan exists, not that the job works: a job that fails to build still has a
      // plan, with its result other than 0.
      result.plan_made = true;
      const COMMAND_PLAN& plan = result.plan;
      // Only for a version learnt from the simulator. One given on the command line was tested
      // above, and testing it here again would report it twice.
      if (options.vbox_version.empty() && is_incompatible_version(plan.hypervisor_version)) {
        host_refused = true;
        add_error(result, "host-refused",
                  "VirtualBox " + plan.hypervisor_version +
                      " is a version vmpilot refuses: it exits temporarily (\"Incompatible "
                      "version of VirtualBox detected; please upgrade.\")");
      }
      // Where the checker's own findings already say why, the plan adds
      // no second diagnostic of the same mistake.
      bool explained = (plan.failed_phase == "detect" && host_refused) ||
                       (plan.failed_phase == "read the job file" && build_fails) ||
                       (plan.result == kErrInvalidParameter && acceleration_missing) ||
                       (plan.failed_phase == "build and start" && build_fails);
      // A memory-too-small error, for example, sets build_fails; when the plan then stops in
      // "build and start", no plan-fails is added. A failure in another phase would still be
      // reported.
      if (plan.result != 0 && !explained) {
        std::string message = "on this host the job fails in the phase '" + plan.failed_phase +
                              "'" + describe_code(plan.result, plan.log) + "; " + plan.end;
        std::string excerpt = failure_excerpt(plan.log);
        if (!excerpt.empty()) message += "\n" + excerpt;
        add_error(result, "plan-fails", message);
      }
    }
  }
  if (options.slot_dir.empty()) {
    result.skipped.push_back(
        {"unchecked-slot", "the images and copy_to_shared files", "no --slot-dir was given"});
  }
  if (!result.plan_made) {
    result.skipped.push_back({"unchecked-plan", "the command plan", result.plan_note});
  }
  // Merging comes first so that dropping a finding also drops the reader's text for the same tag.
  // Severities are set after it because merging may raise one to an error, and the options are to
  // have the last word.
  merge_same_place(result.diagnostics);
  drop_disabled(result);
  drop_ignored(options.ignored_codes, result);
  apply_severities(options, result);
  sort_by_line(result.diagnostics);
}

// The order of the tests is the ranking: errors, then checks left out, then warnings. A run with
// one warning and one skipped check is incomplete, not merely warned. With kError, skipped checks
// and warnings both leave the status sound.
int check_exit_status(const CHECK_RESULT& result, FAIL_ON fail_on) {
  if (fail_on == FAIL_ON::kNever) return kCheckExitSound;
  if (count(result, SEVERITY::kError)) return kCheckExitErrors;
  if (fail_on == FAIL_ON::kError) return kCheckExitSound;
  if (!result.skipped.empty()) return kCheckExitIncomplete;
  if (count(result, SEVERITY::kWarning)) return kCheckExitWarnings;
  return kCheckExitSound;
}

const char* severity_text(SEVERITY severity) { return severity_name(severity); }

// The anchor is the code itself, so a heading in the documentation has to carry exactly that name.
std::string rule_section(const std::string& code) { return "doc/vmpilot-check.md#" + code; }

std::vector<size_t> line_starts_of(const std::string& text) {
  std::vector<size_t> starts = {0};
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  return starts;
}

std::string source_line(const std::string& text, const std::vector<size_t>& line_starts, int line) {
  // A line outside the text yields an empty string, so callers need no range test of their own
  // before the index below.
  if (line < 1 || static_cast<size_t>(line) > line_starts.size()) return "";
  size_t start = line_starts[line - 1];
  size_t end = static_cast<size_t>(line) < line_starts.size() ? line_starts[line] - 1 : text.size();
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

namespace {

// Lines longer than this are not shown: a caret far out helps no one.
constexpr size_t kLongestShownLine = 240;

// The offending line and a caret under the span, as compilers show them:
//      4 |   <os_nme>Linux26</os_nme>
//        |   ^~~~~~~~
// Tabs stay tabs under the line so the caret stands where the tab puts
// the text; other control bytes are shown as '?'.
std::string source_excerpt(const std::string& text, const std::vector<size_t>& line_starts,
                           const DIAGNOSTIC& d) {
  if (d.line <= 0 || d.column <= 0) return "";
  std::string line = source_line(text, line_starts, d.line);
  size_t column = static_cast<size_t>(d.column);
  if (line.size() > kLongestShownLine || column > line.size() + 1) return "";
  std::string shown, under;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Replaces byte for byte, so the columns still fit. Bytes from 0x80 up pass unchanged, which
    // keeps UTF-8 text readable.
    shown += c == '\t' || c >= 0x20 ? static_cast<char>(c) : '?';
  }
  // end_column is the column after the span. Column 3 with end_column 11 gives a '^' at 3 and '~'
  // from 4 to 10, eight marks; without a usable end the span is one character.
  size_t end = d.end_column > d.column ? static_cast<size_t>(d.end_column) : column + 1;
  end = std::min(end, line.size() + 1);
  for (size_t i = 1; i < end; ++i) {
    char at = i <= line.size() ? line[i - 1] : ' ';
    if (i < column) {
      under += at == '\t' ? '\t' : ' ';
    } else {
      under += i == column ? '^' : '~';
    }
  }
  std::string number = std::to_string(d.line);
  return "  " + number + " | " + shown + "\n  " + std::string(number.size(), ' ') + " | " + under +
         "\n";
}

}  // namespace

std::string format_text_report(const CHECK_OPTIONS& options, const CHECK_RESULT& result) {
  std::ostringstream out;
  // Computed once for the whole report, since each excerpt needs it and finding it scans all of
  // the text.
  std::vector<size_t> line_starts = line_starts_of(result.text);
  for (const DIAGNOSTIC& d : result.diagnostics) {
    out << result.name << ":";
    if (d.line) out << d.line << ":";
    if (d.line && d.column) out << d.column << ":";
    // The code closes the first line; further lines of the message follow.
    size_t first_end = d.message.find('\n');
    out << " " << severity_name(d.severity) << ": " << d.message.substr(0, first_end) << " ["
        << d.code << "]\n";
    out << source_excerpt(result.text, line_starts, d);
    // Continuation lines come after the excerpt, so the caret stays directly below the message it
    // belongs to.
    if (first_end != std::string::npos) out << d.message.substr(first_end + 1) << "\n";
    if (!d.printed.empty()) {
      std::istringstream lines(d.printed);
      for (std::string line; std::getline(lines, line);) {
        out << "    vmpilot prints: " << line << "\n";
      }
    }
    out << "    rule: " << rule_section(d.code) << "\n";
  }
  int errors = count(result, SEVERITY::kError);
  int warnings = count(result, SEVERITY::kWarning);
  out << result.name << ": " << errors << " error(s), " << warnings << " warning(s)\n";
  for (const SKIPPED_CHECK& skipped : result.skipped) {
    out << result.name << ": not checked: " << skipped.what << ", because " << skipped.why << " ["
        << skipped.code << "]\n";
  }
  // From here on the lines other than commands and blanks begin with '#', so this part can be
  // pasted into a shell.
  out << "\n# Host: " << host_summary(options, result) << ".\n";
  if (!result.plan_made) {
    out << "# No command plan: " << result.plan_note << ".\n";
    return out.str();
  }
  const COMMAND_PLAN& plan = result.plan;
  out << "# The VBoxManage commands vmpilot runs for this job on that host, found with the\n"
      << "# simulated VirtualBox in " << result.sim_dir << ".\n";
  if (!plan.placeholders.empty()) {
    out << "# To replay them by hand, set first:\n";
    for (const PLAN_PLACEHOLDER& placeholder : plan.placeholders) {
      out << "#   " << placeholder.name << ": " << placeholder.meaning << "\n";
    }
  }
  for (const PLAN_PHASE& phase : plan.phases) {
    out << "\n# " << phase.name << "\n";
    // A command vmpilot runs again after it failed is one line with a count.
    for (size_t i = 0; i < phase.commands.size();) {
      size_t runs = 1;
      // Folds only equal neighbours within a phase: A, A, A, B prints A with "run 3 times" and
      // then B, while A, B, A prints three lines. `runs` starts at 1, so `i` moves on each time
      // round.
      while (i + runs < phase.commands.size() && phase.commands[i + runs] == phase.commands[i]) {
        ++runs;
      }
      out << phase.commands[i];
      if (runs > 1) out << "   # run " << runs << " times: vmpilot retries it";
      out << "\n";
      i += runs;
    }
  }
  if (!plan.failed_phase.empty()) {
    out << "\n# vmpilot stops here, in " << plan.failed_phase
        << describe_code(plan.result, plan.log) << ".\n";
    for (const DIAGNOSTIC* d : findings_explaining(result)) {
      // Only the first line of a message is repeated; a newline in it would put the rest outside
      // the '#' comment.
      out << "# As found above" << (d->line ? " on line " + std::to_string(d->line) : "") << ": "
          << d->message.substr(0, d->message.find('\n')) << " [" << d->code << "]\n";
    }
    out << "# " << plan.end << ".\n";
  }
  return out.str();
}

namespace {

std::string json_or_null(const std::string& text) {
  return text.empty() ? "null" : json_string(text);
}

}  // namespace

std::string format_json_report(const CHECK_OPTIONS& options, const CHECK_RESULT& result) {
  std::ostringstream out;
  out << "{\n  \"job_file\": " << json_string(result.name)
      << ",\n  \"exit_status\": " << check_exit_status(result, options.fail_on)
      << ",\n  \"errors\": " << count(result, SEVERITY::kError)
      << ",\n  \"warnings\": " << count(result, SEVERITY::kWarning) << ",\n  \"diagnostics\": [";
  for (size_t i = 0; i < result.diagnostics.size(); ++i) {
    const DIAGNOSTIC& d = result.diagnostics[i];
    // The comma goes before each item except the first, so no trailing comma can appear, which
    // JSON forbids. A column is given only with a line, and an end column only with both, to keep
    // half a place from looking like a real one.
    out << (i ? "," : "") << "\n    {\"severity\": " << json_string(severity_name(d.severity))
        << ", \"code\": " << json_string(d.code) << ", \"line\": " << json_number_or_null(d.line)
        << ", \"column\": " << json_number_or_null(d.line ? d.column : 0)
        << ", \"end_column\": " << json_number_or_null(d.line && d.column ? d.end_column : 0)
        << ", \"message\": " << json_string(d.message)
        << ", \"rule\": " << json_string(rule_section(d.code))
        << ", \"printed\": " << json_or_null(d.printed) << "}";
  }
  // An empty list closes at once as "[]"; otherwise the bracket goes on a line of its own.
  out << (result.diagnostics.empty() ? "]" : "\n  ]") << ",\n  \"not_checked\": [";
  for (size_t i = 0; i < result.skipped.size(); ++i) {
    const SKIPPED_CHECK& skipped = result.skipped[i];
    out << (i ? "," : "") << "\n    {\"code\": " << json_string(skipped.code)
        << ", \"what\": " << json_string(skipped.what) << ", \"why\": " << json_string(skipped.why)
        << "}";
  }
  const TASK_INIT_DATA& init = result.host.init_data;
  std::string version, version_from;
  vbox_version_used(options, result, version, version_from);
  // ncpus is written as 0 unless it is finite and positive, since JSON has no notation for NaN or
  // infinity and a bare one would make the document unreadable to parsers.
  out << (result.skipped.empty() ? "]" : "\n  ]") << ",\n  \"host\": {"
      << "\n    \"init_data\": " << json_or_null(options.init_data_path)
      << ",\n    \"virtualbox_version\": " << json_or_null(version)
      << ",\n    \"virtualbox_version_from\": " << json_or_null(version_from)
      << ",\n    \"client_version\": " << json_string(client_version(init))
      << ",\n    \"cpu_features\": " << json_string(init.host_info.p_features)
      << ",\n    \"ncpus\": " << (std::isfinite(init.ncpus) && init.ncpus > 0 ? init.ncpus : 0)
      << ",\n    \"extension_pack\": " << (result.host.extension_pack ? "true" : "false")
      << ",\n    \"sandbox\": " << (init.using_sandbox ? "true" : "false")
      << ",\n    \"vm_window\": " << (init.vbox_window ? "true" : "false") << "\n  }";
  // Can name a directory even when the plan is null: run_check records it before it tries the
  // simulator. It is null when planning was never attempted.
  out << ",\n  \"simulator\": " << json_or_null(result.sim_dir);
  if (!result.plan_made) {
    out << ",\n  \"plan\": null,\n  \"plan_note\": " << json_string(result.plan_note) << "\n}\n";
    return out.str();
  }
  const COMMAND_PLAN& plan = result.plan;
  out << ",\n  \"plan\": {\n    \"result\": " << plan.result
      << ",\n    \"failed_phase\": " << json_or_null(plan.failed_phase)
      << ",\n    \"end\": " << json_or_null(plan.end) << ",\n    \"explained_by\": [";
  std::vector<const DIAGNOSTIC*> explaining;
  // Filled only for a plan that failed. A plan that succeeded lists no explanation even if such
  // findings exist.
  if (plan.result != 0) explaining = findings_explaining(result);
  for (size_t i = 0; i < explaining.size(); ++i) {
    out << (i ? ", " : "") << json_string(explaining[i]->code);
  }
  out << "],\n    \"placeholders\": [";
  for (size_t i = 0; i < plan.placeholders.size(); ++i) {
    out << (i ? "," : "") << "\n      {\"name\": " << json_string("$" + plan.placeholders[i].name)
        << ", \"meaning\": " << json_string(plan.placeholders[i].meaning) << "}";
  }
  out << (plan.placeholders.empty() ? "]" : "\n    ]") << ",\n    \"phases\": [";
  for (size_t i = 0; i < plan.phases.size(); ++i) {
    const PLAN_PHASE& phase = plan.phases[i];
    out << (i ? "," : "") << "\n      {\"name\": " << json_string(phase.name)
        << ", \"commands\": [";
    // Repeated commands are listed one by one here, without the count the text report folds them
    // into.
    for (size_t j = 0; j < phase.commands.size(); ++j) {
      out << (j ? "," : "") << "\n        " << json_string(phase.commands[j]);
    }
    out << (phase.commands.empty() ? "]}" : "\n      ]}");
  }
  out << (plan.phases.empty() ? "]" : "\n    ]") << "\n  },\n  \"plan_note\": null\n}\n";
  return out.str();
}
