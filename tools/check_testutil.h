// Test support: a scratch directory holding a job file and slot files, and
// the recorded stderr.txt files story and triage read.
#ifndef VMPILOT_TOOLS_CHECK_TESTUTIL_H_
#define VMPILOT_TOOLS_CHECK_TESTUTIL_H_

#include <string>

#include "testsupport/temp_dir.h"
#include "tools/story.h"

// A TEMP_DIR (removed with its contents) with writers for the checker's
// inputs.
struct SCRATCH_DIR : TEMP_DIR {
  SCRATCH_DIR() : TEMP_DIR("vmpilot_check_test") {}

  // Writes `content` to `name` in the directory; returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  // A job file "vbox_job.xml" of the root element around `body`.
  std::string write_job(const std::string& body) const;
};

// The simulated VBoxManage of this build.
std::string test_sim_dir();

// The recorded stderr.txt file tools/testdata/stderr/`name`.
std::string testdata(const std::string& name);
// The story of that file; a file story cannot read fails the test.
STORY story_of(const std::string& name);

#endif  // VMPILOT_TOOLS_CHECK_TESTUTIL_H_
