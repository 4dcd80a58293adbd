// Test fixture: a fresh temporary directory that is the working directory
// during each test (the job file reader reads vbox_job.xml from there),
// removed with everything in it afterwards.
#ifndef VMPILOT_JOB_JOB_DIR_TESTUTIL_H_
#define VMPILOT_JOB_JOB_DIR_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

class JobDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `content` (NUL bytes included) to `name` in the directory.
  void write_file(const std::string& name, const std::string& content);

  std::string slot_dir;

 private:
  TEMP_DIR dir_{"vmpilot_job"};
  WORKING_DIR_SCOPE working_dir_;
};

#endif  // VMPILOT_JOB_JOB_DIR_TESTUTIL_H_
