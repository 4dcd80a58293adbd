/*
 * Measures what a process spends, formats the results and takes options out of argv for the
 * benchmarks. cost_now reads running totals, and cost_since takes a second reading and subtracts
 * the first, so a measurement is a pair of calls around the work. Ratios go through print_row,
 * which judges them against a goal and writes a tab-separated line. The option readers share
 * find_option and remove_argument. They shorten the caller's argc, so whatever remains above 1
 * after them is an argument none of them took.
 */
#include "bench/measure.h"

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

namespace {

double seconds_of(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double cpu_of(int who) {
  rusage usage;
  // A failed call counts as zero CPU time rather than as an error.
  if (getrusage(who, &usage) != 0) return 0;
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// Removes argv[index], keeping argv null-terminated.
void remove_argument(int& argc, char** argv, int index) {
  // The last pass copies the null at argv[argc] down one place.
  for (int i = index; i < argc; ++i) argv[i] = argv[i + 1];
  --argc;
}

// The index of the argument beginning "--NAME=", or -1.
int find_option(int argc, char** argv, const char* name) {
  size_t length = strlen(name);
  for (int i = 1; i < argc; ++i) {
    // The '=' must follow the name directly, so "--rowset=x" does not match "rows", and neither
    // does a bare "--rows".
    if (strncmp(argv[i], "--", 2) == 0 && strncmp(argv[i] + 2, name, length) == 0 &&
        argv[i][2 + length] == '=') {
      return i;
    }
  }
  return -1;
}

}  // namespace

COST_SAMPLE cost_now() {
  COST_SAMPLE sample;
  sample.own_cpu_seconds = cpu_of(RUSAGE_SELF);
  sample.cpu_seconds = sample.own_cpu_seconds + cpu_of(RUSAGE_CHILDREN);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  sample.wall_seconds = ts.tv_sec + ts.tv_nsec / 1e9;
  return sample;
}

COST_SAMPLE cost_since(const COST_SAMPLE& start) {
  COST_SAMPLE now = cost_now();
  now.cpu_seconds -= start.cpu_seconds;
  now.own_cpu_seconds -= start.own_cpu_seconds;
  now.wall_seconds -= start.wall_seconds;
  return now;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 4 sorted values middle is 2, and values[1] and values[2] are averaged; with 5 it is
  // values[2] alone.
  size_t middle = values.size() / 2;
  if (values.size() % 2) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

std::string RATIO_GOAL::text() const {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%s %.2f", strict ? "<" : "<=", limit);
  return buffer;
}

std::string per_call_text(double seconds) {
  char buffer[32];
  // 0.25 gives "0.250 s", 0.0025 gives "2.500 ms" and 0.00025 gives "250.0 us".
  if (seconds >= 0.1) {
    snprintf(buffer, sizeof buffer, "%.3f s", seconds);
  } else if (seconds >= 1e-3) {
    snprintf(buffer, sizeof buffer, "%.3f ms", seconds * 1e3);
  } else {
    snprintf(buffer, sizeof buffer, "%.1f us", seconds * 1e6);
  }
  return buffer;
}

bool print_row(FILE* out, const std::string& figure, const std::string& measured,
               const std::string& reference, double ratio, const RATIO_GOAL& goal) {
  // The goal is judged on the unrounded ratio: 1.0004 prints as 1.000 but does not meet "<= 1.00".
  bool met = goal.met(ratio);
  fprintf(out, "row\t%s\t%s\t%s\t%.3f\t%s\t%s\n", figure.c_str(), measured.c_str(),
          reference.c_str(), ratio, goal.text().c_str(), met ? "met" : "not met");
  fflush(out);
  return met;
}

void print_info_row(FILE* out, const std::string& figure, const std::string& measured,
                    const std::string& reference, double ratio) {
  fprintf(out, "row\t%s\t%s\t%s\t%.3f\t-\t-\n", figure.c_str(), measured.c_str(), reference.c_str(),
          ratio);
  fflush(out);
}

FILE* open_rows(int& argc, char** argv) {
  int index = find_option(argc, argv, "rows");
  if (index < 0) return stdout;
  const char* path = strchr(argv[index], '=') + 1;
  FILE* out = fopen(path, "a");
  if (!out) fprintf(stderr, "can't open %s for the result rows\n", path);
  // Only the pointers in argv move, not the text that path points into.
  remove_argument(argc, argv, index);
  return out;
}

int int_option(int& argc, char** argv, const char* name, int fallback) {
  int index = find_option(argc, argv, name);
  if (index < 0) return fallback;
  char* end = nullptr;
  long value = strtol(strchr(argv[index], '=') + 1, &end, 10);
  // An empty value parses as 0 and is refused by the lower bound; one too large for long comes
  // back as LONG_MAX and is refused by the upper.
  if (!end || *end != '\0' || value <= 0 || value > 1000000) {
    // The message must come before the removal, after which argv[index] is the next argument.
    fprintf(stderr, "ignoring %s: not a number from 1 to 1000000\n", argv[index]);
    remove_argument(argc, argv, index);
    return fallback;
  }
  remove_argument(argc, argv, index);
  return static_cast<int>(value);
}

std::string text_option(int& argc, char** argv, const char* name, const char* fallback) {
  int index = find_option(argc, argv, name);
  if (index < 0) return fallback;
  // Copied before the removal, while argv[index] is still this option.
  std::string value = strchr(argv[index], '=') + 1;
  remove_argument(argc, argv, index);
  return value;
}
