/*
 * Puts test inputs into a scratch directory and parses recorded stderr files into stories for
 * tests to compare.
 */
#include "tools/check_testutil.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/sim_harness.h"
#include "testsupport/files.h"

std::string SCRATCH_DIR::write(const std::string& name, const std::string& content) const {
  std::string file = path + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string SCRATCH_DIR::write_job(const std::string& body) const {
  // The closing tag follows `body` directly, so it shares the last line unless `body` ends in a
  // line feed.
  return write("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
}

std::string test_sim_dir() { return SIM_HARNESS::bin_dir(); }

std::string testdata(const std::string& name) {
  return source_path("tools/testdata/stderr/" + name);
}

STORY story_of(const std::string& name) {
  STORY story;
  std::string error;
  // ASSERT_TRUE would not compile in a function returning a value, so the test continues with
  // whatever `story` holds.
  EXPECT_TRUE(read_story(testdata(name), story, error)) << error;
  return story;
}
