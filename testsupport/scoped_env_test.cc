/*
 * Checks that a scope restores its variable from each starting state, set, empty or unset,
 * whatever happened to it inside.
 */
#include "testsupport/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

const char kName[] = "VMPILOT_SCOPED_ENV_TEST";

// Keeps unset (nullopt) apart from set but empty, which the comparisons below depend on.
std::optional<std::string> value() {
  const char* text = getenv(kName);
  return text ? std::optional<std::string>(text) : std::nullopt;
}

TEST(ScopedEnvTest, PutsBackWhatWasThere) {
  using VALUE = std::optional<std::string>;
  struct {
    VALUE before;
    VALUE inside;
  } cases[] = {
      {std::nullopt, "set"},        {"old", "new"}, {"old", std::nullopt}, {"", "x"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("(unset)") + " -> " + c.inside.value_or("(unset)"));
    if (c.before) {
      setenv(kName, c.before->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    {
      SCOPED_ENV scope(kName, c.inside);
      EXPECT_EQ(value(), c.inside);
      EXPECT_EQ(scope.previous(), c.before);
      // A second change inside the scope must not replace the remembered value.
      scope.set("changed again");
      EXPECT_EQ(value(), "changed again");
    }
    EXPECT_EQ(value(), c.before);
  }
  unsetenv(kName);
}

TEST(ScopedEnvTest, NameOnlyChangesNothingUntilSet) {
  setenv(kName, "kept", 1);
  {
    SCOPED_ENV scope(kName);
    EXPECT_EQ(value(), "kept");
    // Changed without the scope's knowledge; the destructor writes the old value back regardless.
    setenv(kName, "changed behind its back", 1);
  }
  EXPECT_EQ(value(), "kept");
  // Leaves no variable behind for later tests in the same process.
  unsetenv(kName);
}

}  // namespace
