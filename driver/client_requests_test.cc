/*
 * Feeds the line functions a sequence of flag values and captures what the preference announcer
 * writes. Both tests reset first, because the remembered flags last as long as the process and
 * would carry over from one test to the next.
 */
#include "driver/client_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each flag gives a line when it changes, and only then.
TEST(ClientRequestLines, OneLinePerChangeOfAFlag) {
  reset_client_request_lines();
  struct STEP {
    bool task;
    bool network;
    const char* task_line;
    const char* network_line;
  };
  // The rows build on each other: the second {true, true} expects no line only because the row
  // before it already set both flags.
  const STEP steps[] = {
      {false, false, nullptr, nullptr},
      {true, false, "Client asked to suspend the task.", nullptr},
      {true, true, nullptr, "Client asked to suspend network access."},
      {true, true, nullptr, nullptr},
      {false, true, "Client asked to resume the task.", nullptr},
      {false, false, nullptr, "Client asked to resume network access."},
  };
  int index = 0;
  for (const STEP& step : steps) {
    const char* task = suspension_change_line(step.task);
    const char* network = network_change_line(step.network);
    // A dash stands for null on both sides, since a std::string cannot be built from a null
    // pointer.
    EXPECT_EQ(std::string(task ? task : "-"), step.task_line ? step.task_line : "-") << index;
    EXPECT_EQ(std::string(network ? network : "-"), step.network_line ? step.network_line : "-")
        << index;
    ++index;
  }
}

TEST(ClientRequestLines, OnlyLaterPreferenceReadsAreTheClients) {
  reset_client_request_lines();
  testing::internal::CaptureStderr();
  announce_preference_reread();
  std::string first = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  announce_preference_reread();
  std::string second = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "");
  EXPECT_NE(second.find(" Client asked to re-read the preferences.\n"), std::string::npos)
      << second;
}

}  // namespace
