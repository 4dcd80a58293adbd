#include "ipc/soft_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codes/error_codes.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

class SoftLinkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string write(const char* name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* file = fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      fputs(content.c_str(), file);
      fclose(file);
    }
    return path;
  }
  // Resolves `logical` into a buffer of `size` bytes.
  std::string resolve(const std::string& logical, int size = 1024) {
    // The filler makes an untouched buffer visible: the result would then start with '#' instead
    // of a path.
    std::string buffer(static_cast<size_t>(size), '#');
    EXPECT_EQ(zoren_resolve_link(logical.c_str(), buffer.data(), size), 0);
    return buffer.c_str();
  }
  TEMP_DIR temp_{"soft_link"};
  // Initialized from temp_, so it has to be declared after it.
  const std::string dir_ = temp_.path;
};

// Blanks around the path are trimmed and entities are decoded; a second line has no effect.
TEST_F(SoftLinkTest, SoftLinkFileNamesThePhysicalFile) {
  std::string path =
      write("vbox_job.xml", "  <soft_link>  ../../projects/x/job.xml  </soft_link>\n");
  EXPECT_EQ(resolve(path), "../../projects/x/job.xml");
  std::string escaped = write("escaped", "<soft_link>/a/b&amp;c</soft_link>\nignored\n");
  EXPECT_EQ(resolve(escaped), "/a/b&c");
}

TEST_F(SoftLinkTest, OtherFilesResolveToTheLogicalName) {
  std::string real = write("real.xml", "<vbox_job>\n<soft_link>/second/line</soft_link>\n");
  std::string empty = write("empty", "");
  std::string unterminated = write("cut", "<soft_link>/no/end");
  std::string link = dir_ + "/symlink";
  ASSERT_EQ(symlink(write("target", "<soft_link>/elsewhere</soft_link>\n").c_str(), link.c_str()),
            0);
  // In order: the element on the second line, no line at all, no end tag, a symbolic link, a
  // missing file, a directory and the empty name.
  for (const std::string& name :
       {real, empty, unterminated, link, dir_ + "/missing", dir_, std::string("")}) {
    EXPECT_EQ(resolve(name), name);
  }
}

TEST_F(SoftLinkTest, ResultsAreCutToTheBuffer) {
  std::string path = write("link", "<soft_link>  /abcdefghij  </soft_link>\n");
  // The value is cut to the buffer first and trimmed after.
  EXPECT_EQ(resolve(path, 4), "/");
  // Eleven characters fit: the two leading blanks, which are trimmed afterwards, and nine of the
  // path.
  EXPECT_EQ(resolve(path, 12), "/abcdefgh");
  // Thirteen characters fit, just enough for the two blanks and the eleven-character path.
  EXPECT_EQ(resolve(path, 14), "/abcdefghij");
  std::string long_name = dir_ + "/" + std::string(200, 'n');
  EXPECT_EQ(resolve(long_name, 16), long_name.substr(0, 15));
}

TEST_F(SoftLinkTest, FixtureFileResolves) {
  EXPECT_EQ(resolve(source_path("ipc/testdata/soft_link.xml")), "../../projects/x/job.xml");
}

TEST(SoftLinkArgsTest, MissingNamesAreRefused) {
  char buffer[16] = "unchanged";
  EXPECT_EQ(zoren_resolve_link(nullptr, buffer, sizeof(buffer)), kErrNullPointer);
  // The arguments are checked before the first write to the buffer.
  EXPECT_STREQ(buffer, "unchanged");
  EXPECT_EQ(zoren_resolve_link("x", nullptr, 16), kErrNullPointer);
  EXPECT_EQ(zoren_resolve_link("x", buffer, 0), kErrNullPointer);
}

}  // namespace
