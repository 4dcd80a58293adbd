#include "job/job_dir_testutil.h"

#include <fstream>

void JobDirTest::SetUp() {
  slot_dir = dir_.path;
  ASSERT_FALSE(slot_dir.empty());
  ASSERT_TRUE(working_dir_.enter(slot_dir));
}

void JobDirTest::TearDown() { EXPECT_TRUE(working_dir_.leave()); }

void JobDirTest::write_file(const std::string& name, const std::string& content) {
  std::ofstream out(slot_dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << name;
}
