/*
 * Checks WORKING_DIR_SCOPE by comparing getcwd before, during and after a scope. The fixture notes
 * the starting directory, supplies a temporary one with a subdirectory "inner", and verifies after
 * every test that the process is back where it began, since a leaked change would affect later
 * tests in the same process.
 */
#include "testsupport/working_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testsupport/temp_dir.h"

namespace {

std::string current_dir() {
  char* cwd = getcwd(nullptr, 0);
  std::string dir = cwd ? cwd : "";
  free(cwd);
  return dir;
}

// The path as getcwd names it ($TMPDIR may lead through a link).
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string dir = real ? real : "";
  free(real);
  return dir;
}

class WorkingDirScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_EQ(mkdir((dir_.path + "/inner").c_str(), 0755), 0);
  }
  void TearDown() override { EXPECT_EQ(current_dir(), start_); }

  // Taken when the fixture is constructed, before SetUp() and the test body can move the process.
  const std::string start_ = current_dir();
  TEMP_DIR dir_{"working_dir_test"};
};

TEST_F(WorkingDirScopeTest, EntersAndReturnsAtTheEndOfItsScope) {
  {
    WORKING_DIR_SCOPE scope;
    ASSERT_TRUE(scope.enter(dir_.path));
    EXPECT_EQ(current_dir(), resolved(dir_.path));
    EXPECT_EQ(scope.previous, start_);
  }
  EXPECT_EQ(current_dir(), start_);
}

TEST_F(WorkingDirScopeTest, LeaveReturnsToWhereTheFirstEnterStarted) {
  WORKING_DIR_SCOPE scope;
  ASSERT_TRUE(scope.enter(dir_.path));
  // The second enter() must not overwrite `previous`; otherwise leave() would stop in dir_.path
  // instead of start_.
  ASSERT_TRUE(scope.enter("inner"));  // relative to the directory entered
  EXPECT_EQ(current_dir(), resolved(dir_.path + "/inner"));
  EXPECT_TRUE(scope.leave());
  EXPECT_EQ(current_dir(), start_);
  EXPECT_EQ(scope.previous, "");
  EXPECT_TRUE(scope.leave());  // nothing to undo
  EXPECT_EQ(current_dir(), start_);
}

TEST_F(WorkingDirScopeTest, AFailedEnterChangesNothing) {
  WORKING_DIR_SCOPE scope;
  EXPECT_FALSE(scope.enter(dir_.path + "/missing"));
  EXPECT_EQ(current_dir(), start_);
  EXPECT_EQ(scope.previous, "");
  ASSERT_TRUE(scope.enter(dir_.path));
  EXPECT_FALSE(scope.enter("missing"));
  EXPECT_EQ(current_dir(), resolved(dir_.path));
  EXPECT_EQ(scope.previous, start_);
}

TEST_F(WorkingDirScopeTest, LeaveFailsWhenTheOldDirectoryIsGone) {
  TEMP_DIR doomed("working_dir_test_doomed");
  WORKING_DIR_SCOPE outer;
  ASSERT_TRUE(outer.enter(doomed.path));
  {
    WORKING_DIR_SCOPE inner;
    ASSERT_TRUE(inner.enter(dir_.path));
    // inner.previous names the doomed directory, so its chdir back fails and the process stays in
    // dir_.path. leave() clears `previous` even then, so the destructor does not try again;
    // `outer` still holds start_ and can return there.
    ASSERT_TRUE(doomed.remove());
    EXPECT_FALSE(inner.leave());
    EXPECT_EQ(current_dir(), resolved(dir_.path));
  }
  EXPECT_TRUE(outer.leave());
}

}  // namespace
