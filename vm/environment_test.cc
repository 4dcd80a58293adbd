#include "vm/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// The process's own variables: what is set is read back, by this process
// and by what it starts after (setenv is what the commands inherit).
TEST(SystemEnvironmentTest, ReadsAndSetsTheProcessVariables) {
  const char kName[] = "VMPILOT_ENVIRONMENT_TEST";
  unsetenv(kName);
  ENVIRONMENT& environment = *system_environment();
  std::string value = "untouched";
  EXPECT_FALSE(environment.get(kName, value));
  EXPECT_EQ(value, "");
  ASSERT_EQ(environment.set(kName, "/some home"), 0);
  EXPECT_TRUE(environment.get(kName, value));
  EXPECT_EQ(value, "/some home");
  ASSERT_NE(getenv(kName), nullptr);
  EXPECT_STREQ(getenv(kName), "/some home");
  // Set, but empty, is still set.
  ASSERT_EQ(environment.set(kName, ""), 0);
  EXPECT_TRUE(environment.get(kName, value));
  EXPECT_EQ(value, "");
  EXPECT_NE(environment.set("A=B", "x"), 0) << "a name holding '=' is refused";
  unsetenv(kName);
}

TEST(SystemEnvironmentTest, WorkingDirectoryIsTheProcessOne) {
  std::string seen;
  std::string expected;
  ASSERT_TRUE(system_environment()->working_directory(seen));
  ASSERT_TRUE(working_dir_path(expected));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen[0], '/');
}

}  // namespace
