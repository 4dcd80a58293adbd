/*
 * Tests the configuration file's parser and search, and the disable comments in job files. The
 * parser is called directly on short texts, and the search runs over real directories made in a
 * SCRATCH_DIR. The comments go through the whole of run_check, so what is compared is the findings
 * left over, not the byte ranges.
 */
#include "tools/check_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/check_run.h"
#include "tools/check_testutil.h"

namespace {

// Errors are matched on a part of the message, since some go on after it with a hint or a list of
// keys. The blank first line before "fail-on = sometimes" counts, which is why its place is x:2.
TEST(CheckConfigTest, LinesAreReadOrRefusedWithTheirPlace) {
  struct {
    const char* text;
    bool ok;
    const char* says;  // in the error, when not ok
  } cases[] = {
      {"# a comment\n\nignore = unchecked-slot, os-64-bit\nfail-on = error\n", true, ""},
      {"severity.memory-large = error\nseverity.unexpected-tag=warning\n", true, ""},
      {"ignore = unchecked-slot,\n", false, "x:1: ignore wants one or more codes"},
      {"ignore = unchecked-slots\n", false,
       "x:1: unknown code unchecked-slots (did you mean unchecked-slot?)"},
      {"\nfail-on = sometimes\n", false, "x:2: fail-on wants error, warning or never"},
      {"severity.memory-larg = error\n", false, "(did you mean memory-large?)"},
      {"severity.memory-large = fatal\n", false, "severity.memory-large wants error or warning"},
      {"severity.unchecked-plan = error\n", false, "unchecked-plan is a check left out"},
      {"ignroe = os-64-bit\n", false, "x:1: unknown key ignroe"},
      {"just words\n", false, "x:1: not a \"key = value\" line"},
  };
  for (const auto& c : cases) {
    // A fresh config for each text, because the parser adds to what it is given and keeps the
    // lines read before a wrong one.
    CHECK_CONFIG config;
    std::string error;
    EXPECT_EQ(parse_config_text(c.text, "x", config, error), c.ok) << c.text << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\n" << error;
    }
  }
  CHECK_CONFIG config;
  std::string error;
  ASSERT_TRUE(parse_config_text(
      "ignore = unchecked-slot, os-64-bit\nfail-on = never\nseverity.memory-large = error\n", "x",
      config, error))
      << error;
  EXPECT_EQ(config.ignore, (std::vector<std::string>{"unchecked-slot", "os-64-bit"}));
  EXPECT_TRUE(config.has_fail_on);
  EXPECT_EQ(config.fail_on, FAIL_ON::kNever);
  // Stops the test here if the size is wrong, as the lines below index the first entry.
  ASSERT_EQ(config.severities.size(), 1u);
  EXPECT_EQ(config.severities[0].first, "memory-large");
  EXPECT_EQ(config.severities[0].second, SEVERITY::kError);
}

// Looked for upward from the job file's directory; the first found wins,
// and a repository's root is the last directory looked in.
TEST(CheckConfigTest, FileIsFoundUpwardToTheRepositoryRoot) {
  SCRATCH_DIR dir;
  // Parents come before children, because mkdir makes one level at a time. An empty .git is
  // enough: the search looks at its presence, not its contents.
  for (const char* sub :
       {"/repo", "/repo/.git", "/repo/apps", "/repo/apps/cms", "/repo/apps/atlas"}) {
    ASSERT_EQ(mkdir((dir.path + sub).c_str(), 0700), 0) << sub;
  }
  dir.write(".vmpilot-check", "fail-on = never\n");  // above the repository: never read
  std::string top = dir.write("repo/.vmpilot-check", "fail-on = error\n");
  std::string own = dir.write("repo/apps/cms/.vmpilot-check", "ignore = os-64-bit\n");
  EXPECT_EQ(find_config_file(dir.path + "/repo/apps/cms"), own);
  // atlas has no file of its own, so the search climbs past apps to the file in repo.
  EXPECT_EQ(find_config_file(dir.path + "/repo/apps/atlas"), top);
  EXPECT_EQ(find_config_file(dir.path + "/repo"), top);
  // With the repository's file gone, the search must end empty at .git, although the scratch
  // directory above still holds a file.
  ASSERT_EQ(unlink(top.c_str()), 0);
  EXPECT_EQ(find_config_file(dir.path + "/repo/apps/atlas"), "");
  // A directory that does not exist counts as having no file; the search has no way to report an
  // error.
  EXPECT_EQ(find_config_file(dir.path + "/nowhere"), "");
}

// The job's own comments: before an element for that element, before the
// root for the whole file.
TEST(CheckConfigTest, DisableCommentsCoverTheirElementOrTheFile) {
  // OneElement has two unknown elements, colour and flavour, with the comment before the first, so
  // one unexpected-tag is left. In TwoCodesOnTheNextElementOnly colour comes after the covered
  // element and is still reported.
  struct {
    const char* name;
    const char* job;
    std::vector<std::string> codes;  // reported, besides the skipped checks
  } cases[] = {
      {"NoComment",
       "<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
       "<colour>red</colour><enable_remotedesktop/>\n</vbox_job>\n",
       {"job-never-ends", "unexpected-tag", "remote-desktop-extension-pack"}},
      {"OneElement",
       "<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
       "<!-- vmpilot-check disable=unexpected-tag -->\n<colour>red</colour>\n"
       "<flavour>sweet</flavour><enable_remotedesktop/>\n</vbox_job>\n",
       {"job-never-ends", "unexpected-tag", "remote-desktop-extension-pack"}},
      {"TwoCodesOnTheNextElementOnly",
       "<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
       "<!-- vmpilot-check disable=unexpected-tag,remote-desktop-extension-pack -->\n"
       "<enable_remotedesktop/><colour>red</colour>\n</vbox_job>\n",
       {"job-never-ends", "unexpected-tag"}},
      {"WholeFile",
       "<?xml version=\"1.0\"?>\n<!-- vmpilot-check disable=job-never-ends,unchecked-slot -->\n"
       "<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
       "<colour>red</colour>\n</vbox_job>\n",
       {"unexpected-tag"}},
      {"OtherCommentsAreComments",
       "<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
       "<!-- disable=unexpected-tag --><colour>red</colour>\n</vbox_job>\n",
       {"job-never-ends", "unexpected-tag"}},
  };
  for (const auto& c : cases) {
    SCRATCH_DIR dir;
    CHECK_OPTIONS options;
    options.job_path = dir.write("vbox_job.xml", c.job);
    // Without a plan, the findings come from the job file's checks, and the plan shows up among
    // the skipped checks instead.
    options.make_plan = false;
    CHECK_RESULT result;
    run_check(options, result);
    EXPECT_EQ(result.usage_error, "") << c.name;
    std::vector<std::string> codes;
    for (const DIAGNOSTIC& d : result.diagnostics) codes.push_back(d.code);
    std::vector<std::string> expected = c.codes;
    // Both sides are sorted, so the order of findings does not matter, while a code reported twice
    // still has to be expected twice.
    std::sort(codes.begin(), codes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(codes, expected) << c.name;
    // No slot_dir is set, so the slot check is left out in these cases. A whole-file disable
    // naming unchecked-slot must remove that entry as well, not just findings.
    bool slot_skipped = false;
    for (const SKIPPED_CHECK& s : result.skipped) slot_skipped |= s.code == "unchecked-slot";
    // Made a std::string so that != compares characters, not pointers.
    EXPECT_EQ(slot_skipped, std::string(c.name) != "WholeFile") << c.name;
  }
}

TEST(CheckConfigTest, DisableCommentWithAnUnknownCodeStopsTheRun) {
  SCRATCH_DIR dir;
  CHECK_OPTIONS options;
  options.job_path = dir.write("vbox_job.xml",
                               "<vbox_job>\n<!-- vmpilot-check disable=remote-desktop -->\n"
                               "<enable_remotedesktop/>\n</vbox_job>\n");
  options.make_plan = false;
  CHECK_RESULT result;
  run_check(options, result);
  EXPECT_NE(result.usage_error.find(":2: unknown code remote-desktop (did you mean "
                                    "remote-desktop-extension-pack?)"),
            std::string::npos)
      << result.usage_error;
}

}  // namespace
