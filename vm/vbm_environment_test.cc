// The environment VBoxManage runs with: English output whatever the
// volunteer's locale, everything else as this process has it.
#include "vm/vbm_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/scoped_env.h"
#include "vm/vbm_runner.h"

namespace {

using ENTRIES = std::vector<std::string>;

// Whole vectors are compared, so order counts: kept entries stay in their old order and the new
// locale entry comes last. LC_ALL outranks the other locale variables, which is why a Russian
// LC_MESSAGES may stay once LC_ALL=C.UTF-8 is added. Without C.UTF-8 the old LC_ALL has to go, or
// it would override the LC_MESSAGES=C put in its place.
TEST(EnglishEnvironmentTest, LocaleVariablesFollowTheHostsLocales) {
  struct Case {
    const char* name;
    ENTRIES environment;
    bool have_c_utf8;
    ENTRIES expected;
  };
  const Case cases[] = {
      {"German LANG, C.UTF-8 there",
       {"PATH=/bin", "LANG=de_DE.UTF-8", "VBOX_USER_HOME=/h"},
       true,
       {"PATH=/bin", "LANG=de_DE.UTF-8", "VBOX_USER_HOME=/h", "LC_ALL=C.UTF-8"}},
      {"German LC_ALL and LANGUAGE replaced",
       {"LANGUAGE=de:en", "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=ru_RU.UTF-8", "HOME=/home/v"},
       true,
       {"LC_MESSAGES=ru_RU.UTF-8", "HOME=/home/v", "LC_ALL=C.UTF-8"}},
      {"no C.UTF-8: messages in C, the codeset of LANG kept",
       {"LANGUAGE=de", "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=de_DE.UTF-8", "LANG=de_DE.UTF-8"},
       false,
       {"LANG=de_DE.UTF-8", "LC_MESSAGES=C"}},
      {"nothing set", {"PATH=/bin"}, false, {"PATH=/bin", "LC_MESSAGES=C"}},
      // Only whole names count.
      {"look-alike names stay",
       {"LC_ALLX=1", "LANGUAGES=2", "XLC_ALL=3", "LC_ALL"},
       true,
       {"LC_ALLX=1", "LANGUAGES=2", "XLC_ALL=3", "LC_ALL", "LC_ALL=C.UTF-8"}},
      {"empty values go too", {"LANGUAGE=", "LC_ALL="}, true, {"LC_ALL=C.UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(english_environment(c.environment, c.have_c_utf8), c.expected);
  }
}

// Walks to the null pointer that ends an environment array, so envp must have one. The strings are
// copies, which lets lists from two calls be compared later.
ENTRIES entries_of(char* const* envp) {
  ENTRIES entries;
  for (; *envp; ++envp) entries.push_back(*envp);
  return entries;
}

bool has(const ENTRIES& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(ChildEnvironmentTest, FollowsChangesOfTheProcessEnvironment) {
  SCOPED_ENV language("LANGUAGE", "de");
  SCOPED_ENV lang("LANG", "de_DE.UTF-8");
  SCOPED_ENV home("VBOX_USER_HOME", "/first");
  ENTRIES first = entries_of(vbm_child_environment());
  EXPECT_TRUE(has(first, "VBOX_USER_HOME=/first"));
  EXPECT_TRUE(has(first, "LANG=de_DE.UTF-8"));
  EXPECT_FALSE(has(first, "LANGUAGE=de"));
  // Which entry is right depends on the locales of the machine running the test, so the host is
  // asked here instead of assuming one.
  EXPECT_TRUE(has(first, host_has_c_utf8() ? "LC_ALL=C.UTF-8" : "LC_MESSAGES=C"));

  setenv("VBOX_USER_HOME", "/second", 1);
  ENTRIES second = entries_of(vbm_child_environment());
  EXPECT_TRUE(has(second, "VBOX_USER_HOME=/second"));
  EXPECT_FALSE(has(second, "VBOX_USER_HOME=/first"));
  unsetenv("VBOX_USER_HOME");
  ENTRIES third = entries_of(vbm_child_environment());
  // Only VBOX_USER_HOME went away between the two calls, so exactly one entry may be missing.
  EXPECT_EQ(third.size() + 1, second.size());
}

TEST(ChildEnvironmentTest, CommandsRunWithIt) {
  SCOPED_ENV language("LANGUAGE", "de");
  SCOPED_ENV all("LC_ALL", "de_DE.UTF-8");
  SCOPED_ENV lang("LANG", "de_DE.UTF-8");
  std::string output;
  int error_number = 0;
  SPAWN_PROCESS_RUNNER runner;
  // A return of 0 says that env ran and ended; error_number explains a failed start.
  ASSERT_EQ(runner.run({"env"}, 10, nullptr, output, error_number), 0) << error_number;
  EXPECT_EQ(output.find("LANGUAGE="), std::string::npos) << output;
  EXPECT_EQ(output.find("LC_ALL=de_DE"), std::string::npos) << output;
  // The newline makes the match cover the whole value, not just its beginning.
  EXPECT_NE(output.find("LANG=de_DE.UTF-8\n"), std::string::npos) << output;
  EXPECT_NE(output.find(host_has_c_utf8() ? "LC_ALL=C.UTF-8\n" : "LC_MESSAGES=C\n"),
            std::string::npos)
      << output;
}

}  // namespace
