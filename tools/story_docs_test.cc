// The story documentation against the code: every reason of the closing
// line's vocabulary is described, and the admin's pages show both commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "codes/job_end.h"
#include "testsupport/files.h"
#include "tools/story.h"
#include "tools/triage.h"

namespace {

std::string read_source(const std::string& relative) { return read_file(source_path(relative)); }

TEST(StoryDocs, EveryReasonIsDescribed) {
  std::string doc = read_source("doc/story.md");
  ASSERT_FALSE(doc.empty());
  // Reason 0 stands for an unknown end and has no row, so the loop starts at 1. The leading
  // newline and both bars make the words fill the first cell of a table row, so a mention in
  // running text does not count.
  for (int reason = 1; reason < kJobEndReasonCount; ++reason) {
    std::string row = std::string("\n| ") + job_end_words(reason) + " | ";
    EXPECT_NE(doc.find(row), std::string::npos) << job_end_words(reason);
  }
}

TEST(StoryDocs, AdminPagesShowBothCommands) {
  for (const char* page : {"README.md", "doc/vmpilot.1"}) {
    std::string text = read_source(page);
    for (const char* command : {"story", "triage"}) {
      // A man page may write the hyphen as a backslash and a minus, so either spelling counts.
      bool shown = text.find(std::string("vmpilot-check ") + command) != std::string::npos ||
                   text.find(std::string("vmpilot\\-check ") + command) != std::string::npos;
      EXPECT_TRUE(shown) << page << " lacks " << command;
    }
  }
  std::string man = read_source("doc/vmpilot.1");
  EXPECT_NE(man.find("\\-\\-help"), std::string::npos);
  EXPECT_NE(man.find("\\-\\-version"), std::string::npos);
}

// Every option of story's and triage's usage, in the man page and the guide.
TEST(StoryDocs, ManPageAndGuideNameEveryStoryAndTriageOption) {
  std::string man = read_source("doc/vmpilot-check.1");
  std::string guide = read_source("doc/story.md");
  ASSERT_NE(man.find("\n.SS Story and triage\n"), std::string::npos);
  for (int (*command)(const std::vector<std::string>&) : {run_story_command, run_triage_command}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(command({"--help"}), 0);
    std::string usage = testing::internal::GetCapturedStdout();
    size_t options = 0;
    // The first search takes an option after two spaces, later ones need a line break before them,
    // so an option named inside a description is not counted. For two spaces and "--json FILE" at
    // offset 0, the name starts at 2 and ends before the space at 8.
    for (size_t at = usage.find("  --"); at != std::string::npos; at = usage.find("\n  --", at)) {
      at += usage[at] == '\n' ? 3 : 2;
      std::string option = usage.substr(at, usage.find_first_of(" ,\n", at) - at);
      ++options;
      std::string roff;
      // Roff source escapes each hyphen, so the man page is searched for the escaped name and the
      // guide for the plain one.
      for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(man.find(roff), std::string::npos) << option << " is missing from the man page";
      EXPECT_NE(guide.find(option), std::string::npos) << option << " is missing from story.md";
    }
    // Guards against a usage text whose layout the scan no longer matches, which would otherwise
    // pass with nothing checked.
    EXPECT_GE(options, 2u) << usage;
  }
}

}  // namespace
