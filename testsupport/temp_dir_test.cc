/*
 * Exercises TEMP_DIR and remove_dir_tree() against a real file system. Most cases build a tree
 * with make_tree(), delete it by one route (end of scope, remove() or clear()) and then look at
 * what is left with lstat-based helpers. A second TEMP_DIR stands for the world outside the tree,
 * so that following a link would show up as a missing file there. TmpdirScope changes the process
 * environment, which the TEMP_DIR constructor reads, so it has to be in place before the directory
 * under test is made.
 */
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Uses lstat, so a dangling link still counts as existing; stat would report it as gone and hide a
// link that was left behind.
bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// A link to a directory gives false here, because lstat describes the link itself.
bool is_dir(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Sets TMPDIR for one test and puts the old value back.
class TmpdirScope {
 public:
  explicit TmpdirScope(const char* value) {
    const char* old = getenv("TMPDIR");
    // Unset and empty are different states to restore: had_ records whether the variable existed,
    // and old_ copies its text because the pointer from getenv may not survive the setenv below.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv("TMPDIR", value, 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ~TmpdirScope() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TempDirTest, MakesANewDirectoryNamedByItsPrefixUnderTmpdir) {
  TEMP_DIR base("temp_dir_test_base");
  ASSERT_TRUE(is_dir(base.path));
  // Declared after `base`, so `base` itself is made under the old TMPDIR. Destruction runs in
  // reverse: both inner directories go first, then the variable is restored, then `base` is
  // removed.
  TmpdirScope tmpdir(base.path.c_str());
  TEMP_DIR first("temp_dir_test");
  TEMP_DIR second("temp_dir_test");
  ASSERT_TRUE(is_dir(first.path));
  ASSERT_TRUE(is_dir(second.path));
  EXPECT_NE(first.path, second.path);
  const std::string expected_start = base.path + "/temp_dir_test.";
  EXPECT_EQ(first.path.rfind(expected_start, 0), 0u) << first.path;
  // The six characters are what mkdtemp puts in place of XXXXXX.
  EXPECT_EQ(first.path.size(), expected_start.size() + 6);
  struct stat info;
  ASSERT_EQ(stat(first.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);  // private to the user, as mkdtemp makes it
}

TEST(TempDirTest, WithoutTmpdirTheDirectoryIsInTmp) {
  // Null makes TmpdirScope unset the variable, while "" sets it to an empty value; the constructor
  // must fall back to /tmp for both. The cast gives the two list elements one common type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    TmpdirScope tmpdir(value);
    TEMP_DIR dir("temp_dir_test");
    EXPECT_EQ(dir.path.rfind("/tmp/temp_dir_test.", 0), 0u) << dir.path;
    EXPECT_TRUE(is_dir(dir.path));
  }
}

TEST(TempDirTest, APathIsEmptyWhenTheDirectoryCannotBeMade) {
  // mkdtemp creates only the last path component, so a missing parent makes it fail and `path`
  // stays empty. remove() then has nothing to do and succeeds, while clear() has no directory to
  // report as empty and fails.
  TmpdirScope tmpdir("/nonexistent/temp_dir_test");
  TEMP_DIR dir("temp_dir_test");
  EXPECT_EQ(dir.path, "");
  EXPECT_TRUE(dir.remove());
  EXPECT_FALSE(dir.clear());
}

// A tree with what tests leave behind: nested directories, a link to a file
// and one to a directory outside, and directories without permissions.
std::string make_tree(const std::string& root, const std::string& outside) {
  // The link targets lie in `outside`, which make_tree() never deletes, so
  // expect_outside_untouched() can check them later.
  write(outside + "/kept_file", "kept");
  EXPECT_EQ(mkdir((outside + "/kept_dir").c_str(), 0755), 0);
  write(outside + "/kept_dir/inner", "kept");
  EXPECT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  EXPECT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  write(root + "/a/b/file", "x");
  write(root + "/top", "y");
  EXPECT_EQ(symlink((outside + "/kept_file").c_str(), (root + "/a/link_to_file").c_str()), 0);
  EXPECT_EQ(symlink((outside + "/kept_dir").c_str(), (root + "/link_to_dir").c_str()), 0);
  EXPECT_EQ(symlink("/nonexistent", (root + "/dangling").c_str()), 0);
  EXPECT_EQ(mkdir((root + "/locked").c_str(), 0755), 0);
  write(root + "/locked/file", "z");
  // The file goes in before the permissions go away, since an ordinary user could not create it
  // afterwards. Mode 0 blocks even listing the directory, whereas 0555 on read_only below allows
  // listing but not unlinking its file; removal has to restore the owner's rights in both cases.
  EXPECT_EQ(chmod((root + "/locked").c_str(), 0), 0);
  EXPECT_EQ(mkdir((root + "/read_only").c_str(), 0755), 0);
  write(root + "/read_only/file", "z");
  EXPECT_EQ(chmod((root + "/read_only").c_str(), 0555), 0);
  return root;
}

void expect_outside_untouched(const std::string& outside) {
  EXPECT_TRUE(exists(outside + "/kept_file"));
  EXPECT_TRUE(exists(outside + "/kept_dir/inner"));
}

TEST(TempDirTest, TheWholeTreeGoesAtTheEndOfItsScopeAndLinksAreNotFollowed) {
  TEMP_DIR outside("temp_dir_test_outside");
  // Declared outside the inner block because dir.path is gone once the destructor has run.
  std::string removed;
  {
    TEMP_DIR dir("temp_dir_test");
    removed = make_tree(dir.path, outside.path);
  }
  EXPECT_FALSE(exists(removed));
  expect_outside_untouched(outside.path);
}

TEST(TempDirTest, RemoveDeletesAtOnceAndEmptiesThePath) {
  TEMP_DIR outside("temp_dir_test_outside");
  TEMP_DIR dir("temp_dir_test");
  std::string removed = make_tree(dir.path, outside.path);
  EXPECT_TRUE(dir.remove());
  EXPECT_EQ(dir.path, "");
  EXPECT_FALSE(exists(removed));
  EXPECT_TRUE(dir.remove());  // nothing left to do
  expect_outside_untouched(outside.path);
}

TEST(TempDirTest, ClearEmptiesTheDirectoryAndKeepsIt) {
  TEMP_DIR outside("temp_dir_test_outside");
  TEMP_DIR dir("temp_dir_test");
  make_tree(dir.path, outside.path);
  EXPECT_TRUE(dir.clear());
  ASSERT_TRUE(is_dir(dir.path));
  // rmdir refuses a directory with entries, so its success proves that clear() left none. `path`
  // is still set afterwards, and the next clear() fails because lstat no longer finds the
  // directory.
  EXPECT_EQ(rmdir(dir.path.c_str()), 0);  // empty
  EXPECT_FALSE(dir.clear());              // gone now
  expect_outside_untouched(outside.path);
}

TEST(RemoveDirTreeTest, RemovesAFileOrALinkAndAcceptsWhatIsNotThere) {
  TEMP_DIR dir("temp_dir_test");
  write(dir.path + "/file", "x");
  // The link points back at the directory that holds it, so following it would delete the whole
  // test directory instead of one entry.
  ASSERT_EQ(symlink(dir.path.c_str(), (dir.path + "/link").c_str()), 0);
  EXPECT_TRUE(remove_dir_tree(dir.path + "/link"));
  EXPECT_TRUE(is_dir(dir.path));
  // A path below a regular file makes lstat fail with ENOTDIR rather than ENOENT, and only ENOENT
  // counts as already gone.
  EXPECT_FALSE(remove_dir_tree(dir.path + "/file/below_a_file"));  // not a directory
  EXPECT_TRUE(remove_dir_tree(dir.path + "/file"));
  EXPECT_FALSE(exists(dir.path + "/file"));
  EXPECT_TRUE(remove_dir_tree(dir.path + "/never_there"));
}

}  // namespace
