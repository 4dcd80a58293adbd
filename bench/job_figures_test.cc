/*
 * Checks the rates, the spread and the log counter on small inputs with results worked out by
 * hand. The rate tests build their samples in memory. The log tests write a real file in a
 * temporary directory and carry one offset and one total through successive calls, so the order of
 * appends and counts matters.
 */
#include "bench/job_figures.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace {

// A run of 100 s sampled every 10 s: a start-up burst before 25 s and a
// tear-down burst after 75 s, steady in between.
std::vector<COST_POINT> run_with_bursts() {
  std::vector<COST_POINT> points;
  double own = 0, children = 0, calls = 0;
  for (int t = 0; t <= 100; t += 10) {
    COST_POINT p;
    p.at = t;
    // The amount added at t is what was spent since the sample before, so the five steps ending at
    // 40 to 80 are steady and the total at 30 still ends with a burst.
    bool steady = t > 30 && t <= 80;  // the steps from 30 to 80
    own += steady ? 0.02 : 1.5;
    children += steady ? 0.05 : 3;
    calls += steady ? 10 : 40;
    p.own_cpu = own;
    p.children_cpu = children;
    p.calls = calls;
    points.push_back(p);
  }
  return points;
}

TEST(SteadyRatesTest, MeasuresTheMiddleHalfAwayFromStartAndTearDown) {
  STEADY_RATES rates;
  ASSERT_TRUE(steady_rates(run_with_bursts(), rates));
  // The window runs from the sample at 30 s to the one at 80 s.
  EXPECT_DOUBLE_EQ(rates.seconds, 50);
  // Five steps of 0.02 s over 50 s give 0.002; likewise 5 * 0.05 / 50 is 0.005 and 5 * 10 / 50 is
  // 1. The tolerance allows for rounding in the running sums.
  EXPECT_NEAR(rates.own_cpu, 0.002, 1e-12);
  EXPECT_NEAR(rates.children_cpu, 0.005, 1e-12);
  EXPECT_NEAR(rates.calls, 1, 1e-12);
}

TEST(SteadyRatesTest, RefusesSamplesThatSpanNoTime) {
  STEADY_RATES rates;
  EXPECT_FALSE(steady_rates({}, rates));
  COST_POINT only;
  // The thresholds are 1.25 and 3.75, so this one sample is both ends of the window.
  only.at = 5;
  EXPECT_FALSE(steady_rates({only}, rates));
  // With an end time of 0 both thresholds are 0, and the first of the two samples serves as both
  // ends.
  COST_POINT start;
  EXPECT_FALSE(steady_rates({start, start}, rates));
}

TEST(SpreadTest, LeastMedianGreatestOfUnorderedTakes) {
  // An even number of takes has no middle one: for 1, 2, 3, 4 the median is the mean of 2 and 3.
  struct CASE {
    std::vector<double> values;
    double min, median, max;
  } cases[] = {
      {{3.0, 1.0, 2.0}, 1, 2, 3},
      {{4.0, 1.0, 3.0, 2.0}, 1, 2.5, 4},
      {{7.0}, 7, 7, 7},
  };
  for (const CASE& c : cases) {
    SPREAD s = spread_of(c.values);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.max, c.max);
  }
}

void append(const std::string& path, const std::string& text) {
  // Append mode creates the file on first use and keeps earlier text, as a growing log does.
  FILE* f = fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

TEST(CountNewLinesTest, CountsWholeLinesAsTheLogGrows) {
  TEMP_DIR dir("job_figures_test");
  ASSERT_FALSE(dir.path.empty());
  const std::string log = dir.path + "/calls.log";
  int64_t offset = 0;
  double lines = 0;
  ASSERT_TRUE(count_new_lines(log, offset, lines));  // not there yet
  EXPECT_EQ(lines, 0);
  append(log, "VBoxManage\t-q\tshowvminfo\nVBoxManage\t-q\tstartvm");
  ASSERT_TRUE(count_new_lines(log, offset, lines));
  EXPECT_EQ(lines, 1);  // the second call is still being written
  // The leading newline completes the call left unfinished above, so this text adds two lines to
  // the total.
  append(log, "\nVBoxManage\t-q\tshowvminfo\n");
  ASSERT_TRUE(count_new_lines(log, offset, lines));
  EXPECT_EQ(lines, 3);
  ASSERT_TRUE(count_new_lines(log, offset, lines));  // nothing new
  EXPECT_EQ(lines, 3);
}

TEST(CountNewLinesTest, ALogThatShrankOrVanishedIsAnError) {
  TEMP_DIR dir("job_figures_test");
  ASSERT_FALSE(dir.path.empty());
  const std::string log = dir.path + "/calls.log";
  append(log, "one\ntwo\n");
  int64_t offset = 0;
  double lines = 0;
  ASSERT_TRUE(count_new_lines(log, offset, lines));
  // Opening for writing cuts the file to 0 bytes, below the offset of 8 reached by the first
  // count.
  FILE* f = fopen(log.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(count_new_lines(log, offset, lines));
  // The failed count left the offset at 8, so the missing file is not taken for a log that has yet
  // to appear.
  ASSERT_EQ(remove(log.c_str()), 0);
  EXPECT_FALSE(count_new_lines(log, offset, lines));
}

}  // namespace
