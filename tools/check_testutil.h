// Test support: a scratch directory holding a job file and slot files.
#ifndef VMPILOT_TOOLS_CHECK_TESTUTIL_H_
#define VMPILOT_TOOLS_CHECK_TESTUTIL_H_

#include <string>

struct SCRATCH_DIR {
  SCRATCH_DIR();
  ~SCRATCH_DIR();
  SCRATCH_DIR(const SCRATCH_DIR&) = delete;
  SCRATCH_DIR& operator=(const SCRATCH_DIR&) = delete;

  // Writes `content` to `name` in the directory; returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  // A job file "vbox_job.xml" of the root element around `body`.
  std::string write_job(const std::string& body) const;

  std::string path;
};

// The simulated VBoxManage of this build.
std::string test_sim_dir();

#endif  // VMPILOT_TOOLS_CHECK_TESTUTIL_H_
