/*
 * Runs the text helpers over tables of short inputs and the file helpers over in-memory files.
 * Each table row pairs an input with its expected result, and the input is printed on a failure.
 * The fixture owns the FILE and the malloc'd text that copy_element_lines hands out, and releases
 * both after each test. The string form is then compared with the malloc form on the same data.
 */
#include "xml/text_search.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "codes/error_codes.h"

namespace {

TEST(ExtractText, Table) {
  struct {
    const char* text;
    const char* tag;
    int out_len;
    bool ok;
    const char* value;
  } cases[] = {
      {"<soft_link>  /a/b  </soft_link>\n", "<soft_link>", 64, true, "/a/b"},
      {"<soft_link>\n/a/b\n</soft_link>", "<soft_link>", 64, true, "/a/b"},
      {"<soft_link>/a/b", "<soft_link>", 64, false, nullptr},
      {"<other>x</other>", "<soft_link>", 64, false, nullptr},
      {"<v>fish &amp; chips</v>", "<v>", 64, true, "fish & chips"},
      {"<v>0123456789</v>", "<v>", 4, true, "012"},
      {"<v>   abc</v>", "<v>", 4, true, ""},  // cut before trimming
      {"<v></v>", "<v>", 64, true, ""},
      {"<v>1<w>2</w></v>", "<v>", 64, true, "1"},
      {"<v>a</v><v>b</v>", "<v>", 64, true, "a"},
      // The value begins after the first '>' at or after the tag text.
      {"<quit/> no tag follows", "<quit", 64, false, nullptr},
      {"<quit/> <v", "<quit", 64, true, ""},
      {"<v x=\"1\">val</v>", "<v", 64, true, "val"},
  };
  for (const auto& c : cases) {
    char out[64] = "unchanged";
    EXPECT_EQ(extract_text(c.text, c.tag, out, c.out_len), c.ok) << c.text;
    // Null marks the rows where the call fails; there only the result is checked, not the buffer.
    if (c.value != nullptr) {
      EXPECT_STREQ(out, c.value) << c.text;
    }
  }
}

TEST(ExtractString, CutsAt1023Characters) {
  // 2000 characters are well over the 1024-byte buffer inside extract_string, which keeps one byte
  // for the NUL and so gives 1023.
  std::string long_value(2000, 'x');
  std::string text = "<msg>" + long_value + "</msg>";
  std::string out;
  EXPECT_TRUE(extract_string(text.c_str(), "<msg>", out));
  EXPECT_EQ(out, std::string(1023, 'x'));
  EXPECT_TRUE(extract_string("<msg> a &lt; b </msg>", "<msg>", out));
  EXPECT_EQ(out, "a < b");
  out = "kept";
  EXPECT_FALSE(extract_string("<other/>", "<msg>", out));
  EXPECT_EQ(out, "kept");
}

TEST(ExtractFlag, Table) {
  struct {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"<suspend_network/>", true, true},
      {"<suspend_network />", true, true},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network> 0x10</suspend_network>", true, true},
      {"<suspend_network></suspend_network>", true, false},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
      {"<resume/>", false, false},
      {"<quit/><suspend_network>0</suspend_network><x><suspend_network/>", true, true},
      // The name occurs, but not as an element.
      {"<not_suspend_network>1</not_suspend_network>", false, false},
      {"suspend_network", false, false},
      {"<suspend_network", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that returns true without writing
    // the flag fails the check below.
    bool out = !c.value;
    EXPECT_EQ(extract_flag(c.text, "suspend_network", out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST(ExtractAttribute, Table) {
  struct {
    const char* text;
    int out_len;
    const char* value;
  } cases[] = {
      {"venue name=\"home\" other=\"x\"", 64, "home"},
      {"venue name=\"home\"", 3, "ho"},
      {"venue name=\"\"", 64, ""},
      {"venue name=\"unterminated", 64, ""},
      {"venue name=home", 64, ""},
      {"venue other=\"x\"", 64, ""},
  };
  for (const auto& c : cases) {
    char out[64] = "unchanged";
    // The function returns nothing, so an empty text stands both for a missing attribute and for
    // an empty one; the old contents must be gone in either case.
    extract_attribute(c.text, "name", out, c.out_len);
    EXPECT_STREQ(out, c.value) << c.text;
  }
}

// copy_element_lines reads from a FILE positioned after the start tag.
class CopyElementTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (file_ != nullptr) fclose(file_);
    free(out_);
  }
  int copy(const std::string& rest) {
    // fmemopen reads from the buffer it is given, so the text is kept in a member that outlives
    // the open file. Call copy once per test: a second call would replace file_ without closing
    // the first.
    data_ = rest;
    file_ = fmemopen(data_.data(), data_.size(), "r");
    EXPECT_NE(file_, nullptr);
    return copy_element_lines(file_, "project_preferences", &out_);
  }
  std::string data_;
  FILE* file_ = nullptr;
  char* out_ = nullptr;
};

TEST_F(CopyElementTest, CopiesInnerLinesAndNormalisesTheEndTag) {
  // The first newline stands for the rest of the start tag's line. The function writes its own
  // after the start tag, hence the two in a row in the expected text.
  EXPECT_EQ(copy("\n<a>1</a>\n  <b>two</b>\n</project_preferences>\n<next>\n"), 0);
  ASSERT_NE(out_, nullptr);
  EXPECT_STREQ(out_, "<project_preferences>\n\n<a>1</a>\n  <b>two</b>\n</project_preferences>\n");
  // The file is left just after the end tag's line.
  char line[64];
  ASSERT_NE(fgets(line, sizeof line, file_), nullptr);
  EXPECT_STREQ(line, "<next>\n");
}

TEST_F(CopyElementTest, TextBeforeTheEndTagOnItsLineIsDropped) {
  // The input has no final newline, yet the result ends in one, because the end tag's line is
  // written anew and not copied.
  EXPECT_EQ(copy("<a>1</a><b/></project_preferences>"), 0);
  EXPECT_STREQ(out_, "<project_preferences>\n</project_preferences>\n");
}

TEST_F(CopyElementTest, LongLinesArriveInPieces) {
  std::string long_line(600, 'p');
  // With 255 characters to a read, the 600 and their newline arrive as 255, 255 and 91.
  EXPECT_EQ(copy(long_line + "\n</project_preferences>\n"), 0);
  EXPECT_EQ(std::string(out_),
            "<project_preferences>\n" + long_line + "\n</project_preferences>\n");
}

TEST_F(CopyElementTest, EndOfFileFirstIsAParseError) {
  out_ = nullptr;
  EXPECT_EQ(copy("<a>1</a>\n<b>2</b>\n"), kErrXmlParse);
  EXPECT_EQ(out_, nullptr);
}

// The string form, as the init data reader uses it: the same text, and the
// string keeps its old value when the file ends first.
TEST(CopyElementIntoString, MatchesTheAllocatedFormAndKeepsTheStringOnFailure) {
  const struct {
    const char* rest;
    int result;
  } cases[] = {
      {"\n<a>1</a>\n  <b>two</b>\n</project_preferences>\n<next>\n", 0},
      {"<a>1</a><b/></project_preferences>", 0},
      {"<a>1</a>\n", kErrXmlParse},
      {"", kErrXmlParse},
  };
  for (const auto& c : cases) {
    std::string data = c.rest;
    FILE* first = fmemopen(data.data(), data.size(), "r");
    FILE* second = fmemopen(data.data(), data.size(), "r");
    ASSERT_TRUE(first != nullptr && second != nullptr);
    char* allocated = nullptr;
    std::string text = "earlier value";
    EXPECT_EQ(copy_element_lines(first, "project_preferences", &allocated), c.result) << c.rest;
    EXPECT_EQ(copy_element_lines(second, "project_preferences", text), c.result) << c.rest;
    EXPECT_EQ(text, allocated != nullptr ? allocated : "earlier value") << c.rest;
    // Both forms must stop at the same place: in the first row at byte 46, where the next line
    // begins.
    EXPECT_EQ(ftell(first), ftell(second)) << c.rest;
    free(allocated);
    fclose(first);
    fclose(second);
  }
}

TEST(AppendText, GrowsAnAllocatedText) {
  char* text = nullptr;
  // Starting from a null pointer, the first call allocates the text; the empty one after it must
  // change nothing.
  EXPECT_EQ(append_text(&text, "abc"), 0);
  EXPECT_EQ(append_text(&text, ""), 0);
  EXPECT_EQ(append_text(&text, "def"), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abcdef");
  free(text);
}

}  // namespace
