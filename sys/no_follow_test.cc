/*
 * Runs the link-refusing openers and the bounded readers against real files, links, a FIFO and
 * directories. The fixture puts host files beside a slot directory and makes the slot current, so
 * that relative paths in the tests start there and a followed link would show up as host content.
 * Tables pair each path with its expected result, and a last test checks the size limits of the
 * readers.
 */
#include "sys/no_follow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "codes/error_codes.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

namespace {

// A scratch directory made the working directory, as the slot is.
class NoFollowTest : public ::testing::Test {
 protected:
  // The host files hold 0.77 and 0.66, values that no file inside the slot has, so content read
  // through a link could be told apart.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(working_dir_.enter(dir_));
    ASSERT_EQ(mkdir("slot", 0755), 0);
    ASSERT_TRUE(working_dir_.enter("slot"));
    std::ofstream("../host_file") << "0.77\n";
    ASSERT_EQ(mkdir("../host_dir", 0755), 0);
    std::ofstream("../host_dir/progress") << "0.66\n";
  }
  void TearDown() override { ASSERT_TRUE(working_dir_.leave()); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // open_file_no_follow and, when it opens, the file's content.
  static int open_and_read(const std::string& path, bool single_link, std::string& content) {
    // Cleared here because a refused open never reaches read_bounded, and the cases expect empty
    // content then.
    content.clear();
    int fd;
    int result = open_file_no_follow(path.c_str(), single_link, fd);
    if (result == 0) {
      EXPECT_EQ(read_bounded(fd, 1024, content), 0);
      close(fd);
    } else {
      // A failed open must leave -1, even though `fd` starts uninitialized here.
      EXPECT_EQ(fd, -1);
    }
    return result;
  }

  // The order of these members matters: `dir_` is initialized from `temp_`, and `working_dir_` is
  // destroyed before the directory it was used on.
  TEMP_DIR temp_{"no_follow_test"};
  const std::string dir_ = temp_.path;
  WORKING_DIR_SCOPE working_dir_;
};

TEST_F(NoFollowTest, OpensOnlyRegularFilesReachedWithoutLinks) {
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_EQ(mkdir("shared/sub", 0755), 0);
  write("shared/progress", "0.25\n");
  write("shared/sub/progress", "0.5\n");
  // A symlink target is resolved from the directory holding the link, hence two levels up; the
  // link() call below takes its path from the working directory, hence one.
  ASSERT_EQ(symlink("../../host_file", "shared/link"), 0);
  ASSERT_EQ(symlink("/proc/self/pagemap", "shared/pagemap"), 0);
  // Expected as kErrFopen rather than kErrNotFound: the look sees the link itself, which exists,
  // and not its absent target.
  ASSERT_EQ(symlink("../never_there", "shared/dangling"), 0);
  ASSERT_EQ(symlink("../host_dir", "shared/dirlink"), 0);
  ASSERT_EQ(symlink("../host_dir", "linked_shared"), 0);
  ASSERT_EQ(link("../host_file", "shared/hard"), 0);
  ASSERT_EQ(mkfifo("shared/fifo", 0644), 0);
  struct Case {
    const char* path;
    bool single_link;
    int result;
    const char* content;
  } cases[] = {
      {"shared/progress", true, 0, "0.25\n"},
      {"./shared//sub/progress", true, 0, "0.5\n"},
      {"shared/link", false, kErrFopen, ""},
      {"shared/pagemap", false, kErrFopen, ""},
      {"shared/dangling", false, kErrFopen, ""},
      {"shared/dirlink/progress", false, kErrFopen, ""},  // a link in the middle
      {"linked_shared/progress", false, kErrFopen, ""},   // the first component a link
      {"shared/hard", true, kErrFopen, ""},               // a second name of a host file
      {"shared/hard", false, 0, "0.77\n"},
      {"shared/fifo", false, kErrFopen, ""},  // refused at once, never blocks
      {"shared/sub", false, kErrFopen, ""},
      {"shared/missing", false, kErrNotFound, ""},
      {"missing_dir/progress", false, kErrNotFound, ""},
      {"shared/progress/x", false, kErrFopen, ""},  // a file used as a directory
      {"shared/", false, kErrFopen, ""},
  };
  for (const Case& c : cases) {
    std::string content;
    EXPECT_EQ(open_and_read(c.path, c.single_link, content), c.result) << c.path;
    EXPECT_EQ(content, c.content) << c.path;
  }
  // An absolute path is walked from the root the same way.
  std::string content;
  // Every component from the root on is opened without following links, so the scratch directory's
  // own path must not contain one for this to succeed.
  EXPECT_EQ(open_and_read(dir_ + "/slot/shared/progress", true, content), 0);
  EXPECT_EQ(content, "0.25\n");
  EXPECT_EQ(open_and_read(dir_ + "/slot/shared/link", false, content), kErrFopen);
}

TEST_F(NoFollowTest, DirectoriesAreOpenedWithoutLinksToo) {
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_EQ(symlink("../host_dir", "linked"), 0);
  write("plain", "x");
  struct Case {
    const char* path;
    int result;
  } cases[] = {{"shared", 0},
               {".", 0},
               {"linked", kErrFopen},
               {"plain", kErrFopen},
               {"missing", kErrNotFound}};
  for (const Case& c : cases) {
    int fd;
    EXPECT_EQ(open_directory_no_follow(c.path, fd), c.result) << c.path;
    // Closing depends on `fd` and not on the result, so a descriptor left behind by a failed call
    // would be closed and then reported by the next check.
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd >= 0, c.result == 0) << c.path;
  }
  int dir_fd;
  ASSERT_EQ(open_directory_no_follow("shared", dir_fd), 0);
  // Written after the directory was opened: the name is looked up when open_file_at runs.
  write("shared/name", "abc");
  int fd;
  ASSERT_EQ(open_file_at(dir_fd, "name", true, fd), 0);
  close(fd);
  close(dir_fd);
}

TEST_F(NoFollowTest, ReadsAreBoundedAndKeepEveryByte) {
  // The explicit length 5 keeps the NUL inside the string. The total of 10005 bytes needs three
  // rounds of the 4096-byte buffer in read_bounded.
  const std::string bytes = std::string("ab\0cd", 5) + std::string(10000, 'x');
  write("file", bytes);
  int fd;
  ASSERT_EQ(open_file_no_follow("file", true, fd), 0);
  std::string content = "stale";
  EXPECT_EQ(read_bounded(fd, bytes.size(), content), 0);
  EXPECT_EQ(content, bytes);
  // One byte below the file's size is enough to fail, and what was already gathered is dropped.
  EXPECT_EQ(read_bounded(fd, bytes.size() - 1, content), kErrMalloc);
  EXPECT_EQ(content, "");
  // The same descriptor serves all four reads, since none of them relies on where the previous one
  // stopped.
  EXPECT_EQ(read_tail(fd, 32, content), 0);
  EXPECT_EQ(content, std::string(32, 'x'));
  EXPECT_EQ(read_tail(fd, 1 << 20, content), 0);
  EXPECT_EQ(content, bytes);
  close(fd);
}

}  // namespace
