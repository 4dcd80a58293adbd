// The story documentation against the code: every reason of the closing
// line's vocabulary is described, and the admin's pages show both commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sys/job_end.h"

namespace {

// Paths are resolved against VMPILOT_SOURCE_DIR, or the current directory when it is unset. A file
// that cannot be opened gives an empty string rather than an error, so callers must check for that
// or fail on a missing phrase.
std::string read_source(const std::string& relative) {
  const char* dir = getenv("VMPILOT_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StoryDocs, EveryReasonIsDescribed) {
  std::string doc = read_source("doc/story.md");
  ASSERT_FALSE(doc.empty());
  // Reason 0 means no known end, so the rows start at 1. The words must fill the first cell of a
  // table row; a mention in running text does not match.
  for (int reason = 1; reason < kJobEndReasonCount; ++reason) {
    std::string row = std::string("\n| ") + job_end_words(reason) + " | ";
    EXPECT_NE(doc.find(row), std::string::npos) << job_end_words(reason);
  }
}

TEST(StoryDocs, AdminPagesShowBothCommands) {
  for (const char* page : {"README.md", "doc/vmpilot.1"}) {
    std::string text = read_source(page);
    for (const char* command : {"story", "triage"}) {
      // The man page may write a hyphen as a backslash and a hyphen, so either spelling counts.
      bool shown = text.find(std::string("vmpilot-check ") + command) != std::string::npos ||
                   text.find(std::string("vmpilot\\-check ") + command) != std::string::npos;
      EXPECT_TRUE(shown) << page << " lacks " << command;
    }
  }
  std::string man = read_source("doc/vmpilot.1");
  EXPECT_NE(man.find("\\-\\-help"), std::string::npos);
  EXPECT_NE(man.find("\\-\\-version"), std::string::npos);
}

}  // namespace
