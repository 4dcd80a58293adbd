// vmpilot-check on one large job file: the CPU time of checking a file of
// 1.4 MB, once made of 40,000 unknown elements (each one finding), once of
// stray text between known elements, against the goal of one second; and
// the same for a tenth of the file, to show the cost grows with the file
// alone. The plan is left out: it runs the simulator, whose cost does not
// depend on the file's size.
// Usage: check_bench [--elements=N] [--rows=FILE]
#include <stdio.h>

#include <string>

#include "bench/measure.h"
#include "testsupport/temp_dir.h"
#include "tools/check_options.h"
#include "tools/check_run.h"

namespace {

std::string unknown_elements(int count) {
  std::string text =
      "<vbox_job>\n  <os_name>Linux26</os_name>\n"
      "  <memory_size_mb>512</memory_size_mb>\n";
  for (int i = 0; i < count; ++i) {
    std::string name = "colour_" + std::to_string(i);
    text += "  <" + name + ">red</" + name + ">\n";
  }
  return text + "</vbox_job>\n";
}

std::string stray_text(int count) {
  std::string text =
      "<vbox_job>\n  <os_name>Linux26</os_name>\n"
      "  <memory_size_mb>512</memory_size_mb>\n";
  for (int i = 0; i < count; ++i) {
    text += "  words " + std::to_string(i) + " <job_duration>60</job_duration>\n";
  }
  return text + "</vbox_job>\n";
}

// The CPU seconds of one check of `text`, median of three.
double check_seconds(const TEMP_DIR& dir, const std::string& text, size_t& findings) {
  std::string path = dir.path + "/vbox_job.xml";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return -1;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  std::vector<double> seconds;
  for (int round = 0; round < 3; ++round) {
    CHECK_OPTIONS options;
    options.job_path = path;
    options.make_plan = false;
    CHECK_RESULT result;
    COST_SAMPLE start = cost_now();
    run_check(options, result);
    std::string report = format_text_report(options, result);
    seconds.push_back(cost_since(start).own_cpu_seconds);
    findings = result.diagnostics.size();
  }
  return median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  FILE* rows = open_rows(argc, argv);
  if (!rows) return 1;
  int elements = int_option(argc, argv, "elements", 40000);
  TEMP_DIR dir("vmpilot_check_bench");
  struct {
    const char* what;
    std::string (*make)(int);
  } kinds[] = {{"unknown elements", unknown_elements}, {"stray text", stray_text}};
  bool all_met = true;
  for (const auto& kind : kinds) {
    std::string whole = kind.make(elements);
    std::string tenth = kind.make(elements / 10);
    size_t findings = 0, tenth_findings = 0;
    double whole_seconds = check_seconds(dir, whole, findings);
    double tenth_seconds = check_seconds(dir, tenth, tenth_findings);
    printf("%s: %zu bytes, %zu findings: %.3f s; a tenth (%zu bytes): %.3f s\n", kind.what,
           whole.size(), findings, whole_seconds, tenth.size(), tenth_seconds);
    char measured[64], reference[64];
    snprintf(measured, sizeof measured, "%.3f s", whole_seconds);
    all_met &= print_row(rows,
                         std::string("check a ") + std::to_string(whole.size() / 1000) +
                             " KB job file of " + kind.what,
                         measured, "1 s", whole_seconds / 1.0, RATIO_GOAL{1, false});
    // Linear: ten times the file costs about ten times as much, not a hundred.
    snprintf(measured, sizeof measured, "%.3f s", whole_seconds);
    snprintf(reference, sizeof reference, "10 x %.3f s", tenth_seconds);
    double ratio = tenth_seconds > 0 ? whole_seconds / (10 * tenth_seconds) : 0;
    all_met &= print_row(rows, std::string("growth with the file, ") + kind.what, measured,
                         reference, ratio, RATIO_GOAL{2, false});
  }
  if (rows != stdout) fclose(rows);
  (void)all_met;  // goals are reported in the table, not by the exit status
  return 0;
}
