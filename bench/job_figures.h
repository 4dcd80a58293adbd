// The figures of a whole-job run, from the samples the job-cost benchmark
// takes of one process: rates over the steady part of the run, the spread
// of a figure taken from several copies, and the VBoxManage calls a
// simulated VirtualBox home has logged.
#ifndef VMPILOT_BENCH_JOB_FIGURES_H_
#define VMPILOT_BENCH_JOB_FIGURES_H_

#include <stdint.h>

#include <string>
#include <vector>

struct COST_POINT {
  double at = 0;            // seconds since the process was found
  double own_cpu = 0;       // seconds, all its threads
  double children_cpu = 0;  // seconds, children waited for
  double calls = 0;         // VBoxManage calls logged so far
};

// Per second of the steady part of a run: its middle half by time (from
// the first sample at or after a quarter of the last sample's time to the
// first at or after three quarters), away from start-up and tear-down.
struct STEADY_RATES {
  double seconds = 0;  // length of the window
  double own_cpu = 0;
  double children_cpu = 0;
  double calls = 0;
};

// False when the samples span no time in their middle half.
bool steady_rates(const std::vector<COST_POINT>& points, STEADY_RATES& rates);

// The least, the median and the greatest of several takes of one figure.
struct SPREAD {
  double min = 0;
  double median = 0;
  double max = 0;
};

SPREAD spread_of(const std::vector<double>& values);

// Counts the calls a simulated VirtualBox home logs in calls.log (one line
// each) as the file grows: `offset` is how far it has been read, `lines`
// the whole lines seen. A file not there yet counts none. False when the
// file shrank or cannot be read.
bool count_new_lines(const std::string& path, int64_t& offset, double& lines);

#endif  // VMPILOT_BENCH_JOB_FIGURES_H_
