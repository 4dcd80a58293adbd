/*
 * Runs small shell commands and compares exit status and captured output, including death by a
 * signal and a program that does not exist.
 */
#include "testsupport/run_command.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RunCommandTest, GivesTheExitStatusAndStandardOutput) {
  struct {
    const char* command;
    int status;
    const char* output;
  } cases[] = {
      {"printf 'a\\nb'", 0, "a\nb"},
      {"echo out; echo err >&2; exit 3", 3, "out\n"},
      {"echo out; echo err >&2 2>&1", 0, "out\n"},
      {"(echo out; echo err >&2) 2>&1", 0, "out\nerr\n"},
      {"kill -TERM $$", -1, ""},
      {"exec /nonexistent/program 2>/dev/null", 127, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string output = "stale";
    EXPECT_EQ(run_command(c.command, output), c.status);
    EXPECT_EQ(output, c.output);
  }
}

TEST(RunCommandTest, KeepsEveryByteOfALongOutput) {
  std::string output;
  // At 100000 bytes the output outgrows the 4096-byte buffer many times over, so joining the
  // pieces is tested too.
  ASSERT_EQ(run_command("head -c 100000 /dev/zero | tr '\\0' z", output), 0);
  EXPECT_EQ(output, std::string(100000, 'z'));
}

}  // namespace
