// vmpilot-check triage over many stderr.txt files: the CPU time of reading
// 10,000 files of 200 KB (half of them gzip-compressed, as admins download
// them) on one core, and the memory it needs. The files are generated: a
// run of vmpilot with its status lines and a long failure dump, padded to
// the size; a few hundred distinct files are read in turn so that the
// benchmark does not need 2 GB of disk.
// Usage: triage_bench [--files=N] [--distinct=N] [--kb=N] [--rows=FILE]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/measure.h"
#include "testsupport/temp_dir.h"
#include "tools/triage.h"

namespace {

const char* const kEnds[] = {
    "VM Premature Shutdown Detected.\n",
    "ERROR: VM reports there is not enough memory to finish the task.\n",
    "Virtual machine exited.\n",
    "",
};

std::string generated_log(int index, size_t bytes) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "2026-12-22 10:%02d:%02d (%d): ", index % 60, index % 60,
           1000 + index);
  std::string log;
  auto line = [&](const std::string& text) { log += prefix + text; };
  line("vmpilot (7.5.26103): starting\n");
  line("Feature: Checkpoint interval offset (252 seconds)\n");
  line(index % 3 ? "Detected: VirtualBox 6.1.38r153438\n" : "Detected: VirtualBox 7.0.12r159484\n");
  line("Detected: Minimum checkpoint interval (600.000000 seconds)\n");
  line("Create VM. (zoren_5b3223fd76d22c3a, slot#0) \n");
  for (const char* step :
       {"Setting CPU Count for VM. (1)\n", "Setting Memory Size for VM. (256MB)\n",
        "Setting Chipset Options for VM.\n", "Adding storage controller to VM.\n"}) {
    line(step);
  }
  line("Starting VM.\n");
  line("Successfully started VM. (PID = '4711')\n");
  line("Reporting VM Process ID to ZOREN.\n");
  line("VM state change detected. (old = 'poweroff', new = 'running')\n");
  line("Preference change detected\n");
  line("Checkpoint Interval is now 300 seconds.\n");
  line(kEnds[index % 4]);
  log += "\n    VM Execution Log:\n\n";
  // The dump: VM log lines, as most of a failed task's stderr.txt.
  int n = 0;
  while (log.size() + 400 < bytes) {
    char row[200];
    snprintf(row, sizeof row,
             "00:%02d:%02d.%06d VMMDev: Guest Log: step %d of the guest's work, all well %d\n",
             n / 60 % 60, n % 60, n * 37 % 1000000, n, index);
    log += row;
    ++n;
  }
  log += prefix;
  log += "called zoren_finish(194)\n";
  // Half in the older form, without the closing line.
  if (index % 2 == 1) return log;
  log += "10:59:59 (" + std::to_string(1000 + index) +
         "): Job ended: premature shutdown (the guest powered off at 2 s of 600 s); exit status "
         "194; run time 2.0 s; CPU time 0.0 s; 0 checkpoints\n";
  return log;
}

bool write_file(const std::string& path, const std::string& text, bool gzip) {
  if (gzip) {
    gzFile file = gzopen(path.c_str(), "wb6");
    if (!file) return false;
    bool ok = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) ==
              static_cast<int>(text.size());
    return gzclose(file) == Z_OK && ok;
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

long max_rss_kb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int files = int_option(argc, argv, "files", 10000);
  int distinct = int_option(argc, argv, "distinct", 200);
  int kb = int_option(argc, argv, "kb", 200);
  FILE* rows = open_rows(argc, argv);
  if (!rows || argc > 1) {
    fprintf(stderr, "usage: triage_bench [--files=N] [--distinct=N] [--kb=N] [--rows=FILE]\n");
    return 2;
  }
  TEMP_DIR scratch("vmpilot_triage_bench");
  if (scratch.path.empty()) return 1;
  const std::string dir = scratch.path;
  std::vector<std::string> paths;
  for (int i = 0; i < distinct; ++i) {
    bool gzip = i % 2 == 1;
    std::string path = dir + "/" + std::to_string(i) + (gzip ? "_stderr.txt.gz" : "_stderr.txt");
    if (!write_file(path, generated_log(i, static_cast<size_t>(kb) * 1024), gzip)) return 1;
    paths.push_back(path);
  }
  long rss_before = max_rss_kb();
  TRIAGE triage;
  TRIAGE_OPTIONS options;
  COST_SAMPLE start = cost_now();
  for (int i = 0; i < files; ++i) triage_file(paths[i % distinct], options, triage);
  COST_SAMPLE spent = cost_since(start);
  long rss_growth = max_rss_kb() - rss_before;
  scratch.remove();

  printf(
      "%d files (%d distinct, %d KB each, half gzip): %.2f s CPU, %.2f s wall, %.1f MB read, "
      "%ld tasks in %zu classes, peak memory growth %ld KB\n",
      files, distinct, kb, spent.own_cpu_seconds, spent.wall_seconds, triage.bytes / 1e6,
      triage.files, triage.classes.size(), rss_growth);
  // The goal: 10,000 files in under a minute on one core.
  double seconds_per_10000 = spent.own_cpu_seconds * 10000.0 / files;
  char measured[64];
  snprintf(measured, sizeof measured, "%.2f s", seconds_per_10000);
  RATIO_GOAL under_a_minute{1, true};
  print_row(rows, "triage 10,000 files of 200 KB, CPU", measured, "60 s", seconds_per_10000 / 60.0,
            under_a_minute);
  char memory[64];
  snprintf(memory, sizeof memory, "%ld KB", rss_growth);
  RATIO_GOAL bounded{1, false};
  print_row(rows, "triage memory growth over the files", memory, "65536 KB",
            static_cast<double>(rss_growth) / 65536.0, bounded);
  if (rows != stdout) fclose(rows);
  return 0;
}
