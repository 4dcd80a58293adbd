// Cost samples and the summary rows of the whole-process benchmarks.
//
// A sample is the CPU time of this process and of its children that have
// been waited for (getrusage RUSAGE_SELF + RUSAGE_CHILDREN, user + system)
// and the monotonic wall time. Figures are medians over interleaved rounds,
// so that drift in the machine's load touches every form alike.
#ifndef VMPILOT_BENCH_MEASURE_H_
#define VMPILOT_BENCH_MEASURE_H_

#include <stdio.h>

#include <string>
#include <vector>

struct COST_SAMPLE {
  double cpu_seconds = 0;      // this process and its children
  double own_cpu_seconds = 0;  // this process alone
  double wall_seconds = 0;
};

// Totals up to now.
COST_SAMPLE cost_now();
// What was spent since `start`.
COST_SAMPLE cost_since(const COST_SAMPLE& start);

// The median of `values` (0 when empty).
double median(std::vector<double> values);

// A comparison goal: ratio <= limit, or ratio < limit when `strict`.
struct RATIO_GOAL {
  double limit = 1;
  bool strict = false;
  bool met(double ratio) const { return strict ? ratio < limit : ratio <= limit; }
  std::string text() const;
};

// Per-call time as text with a unit: "812.4 us", "3.21 ms".
std::string per_call_text(double seconds);

// Writes one row of the summary table to `out` as tab-separated fields:
// "row", figure, measured, reference, ratio, goal, "met" or "not met".
// Returns whether the goal was met.
bool print_row(FILE* out, const std::string& figure, const std::string& measured,
               const std::string& reference, double ratio, const RATIO_GOAL& goal);

// A row for the record, without a goal: goal and result are "-".
void print_info_row(FILE* out, const std::string& figure, const std::string& measured,
                    const std::string& reference, double ratio);

// Where the rows go: the file named by "--rows=FILE" (appended to), else
// standard output. Removes the option from argv. Null when the file cannot
// be opened.
FILE* open_rows(int& argc, char** argv);

// The value of "--NAME=N" in argv (removed when found), else `fallback`;
// a value that is not a number from 1 to 1000000 is reported and ignored.
int int_option(int& argc, char** argv, const char* name, int fallback);
// The text of "--NAME=TEXT" in argv (removed when found), else `fallback`.
std::string text_option(int& argc, char** argv, const char* name, const char* fallback);

#endif  // VMPILOT_BENCH_MEASURE_H_
