// Test fixture: a fresh temporary slot directory that is the working
// directory during each test, removed with everything in it afterwards.
#ifndef VMPILOT_DRIVER_SLOT_DIR_TESTUTIL_H_
#define VMPILOT_DRIVER_SLOT_DIR_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

class SlotDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `content` (NUL bytes included) to `name` in the slot directory.
  void write_file(const std::string& name, const std::string& content);
  // The whole file, or "<missing>" when it cannot be read.
  std::string read_file(const std::string& name);
  // The contents of a file in driver/testdata of the source tree.
  static std::string testdata(const std::string& name);

  std::string slot_dir;

 private:
  TEMP_DIR slot_{"vmpilot_slot"};
  WORKING_DIR_SCOPE working_dir_;
};

// Length of the log prefix "YYYY-MM-DD HH:MM:SS (pid):" that `text` starts
// with, or 0 when it does not start with one.
size_t log_prefix_length(const std::string& text);

// The line of `text` that, after a log prefix and a blank, starts with
// `message`; empty when there is none.
std::string find_logged_line(const std::string& text, const std::string& message);

#endif  // VMPILOT_DRIVER_SLOT_DIR_TESTUTIL_H_
