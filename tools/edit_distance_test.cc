/*
 * Checks edit_distance against a table of pairs, each in both argument orders, because the
 * distance is symmetric while the code treats its two strings differently.
 */
#include "tools/edit_distance.h"

#include <gtest/gtest.h>

TEST(EditDistanceTest, CountsTheFewestSingleByteEdits) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"", "", 0},
      {"os_name", "os_name", 0},
      {"", "abc", 3},
      {"os_nme", "os_name", 1},
      {"os_name", "os_nmae", 2},
      {"kitten", "sitting", 3},
      {"memory_size_mb", "memroy_size_gb", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}
