/*
 * Runs json_string and clean_json_string over tables of inputs with the exact literals they must
 * produce, so a change in either one's escaping shows as a named case.
 */
#include "tools/json_string.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/story.h"

namespace {

// `text` is a std::string rather than a C string so that a case can hold a NUL byte.
struct CASE {
  const char* name;
  std::string text;
  std::string json;
};

TEST(JsonStringTest, EscapesWhatJsonNeedsAndKeepsUtf8) {
  // The control character case gives its length and appends the NUL separately, as a NUL would end
  // a plain literal. The cut sequence expects two replacements, one for each stranded byte.
  const CASE cases[] = {
      {"empty", "", "\"\""},
      {"plain", "VBoxManage -q list vms", "\"VBoxManage -q list vms\""},
      {"quotes and backslash", "say \"C:\\vm\"", "\"say \\\"C:\\\\vm\\\"\""},
      {"short escapes", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control characters",
       std::string("\x01\x08\x0c\x1b\x1f", 5) + std::string(1, '\0') + "x",
       "\"\\u0001\\u0008\\u000c\\u001b\\u001f\\u0000x\""},
      {"delete is no control character here", "\x7f", "\"\x7f\""},
      {"UTF-8 passes through", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"Latin-1 bytes", "caf\xe9 ok", "\"caf\\ufffd ok\""},
      {"a lone continuation byte", "\x80x", "\"\\ufffdx\""},
      {"a cut sequence at the end", "ab\xe2\x82", "\"ab\\ufffd\\ufffd\""},
      {"a lead byte no sequence has", "\xc0\xaf\xff", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.text), c.json);
  }
}

// story and triage quote what their text pages show: control characters and
// broken UTF-8 as '?', bidirectional controls as visible escapes.
TEST(JsonStringTest, StoryQuotesTheCleanText) {
  const CASE cases[] = {
      {"quotes, backslash and tab", "\"a\\b\"\tc", "\"\\\"a\\\\b\\\"\\tc\""},
      {"control characters", "a\nb\x01\x7f", "\"a?b??\""},
      {"Latin-1 bytes", "caf\xe9", "\"caf?\""},
      {"UTF-8 passes through", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"a right-to-left override", "x\xe2\x80\xaey", "\"x\\\\u202Ey\""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_json_string(c.text), c.json);
  }
}

}  // namespace
