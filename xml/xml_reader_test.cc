/*
 * Drives the XML reader and its stream over documents held in memory, comparing tokens, typed
 * values and messages with tables of expected results. The fixture's open() copies a text, wraps
 * the copy in a FILE, attaches that to the shared stream and builds a new reader on it; next() and
 * all_tokens() then turn tokens into short strings that are easy to compare. Accessor tests call
 * next_tag() first, because an accessor works on the element whose start tag is the current token.
 * Numeric tables preset the target with a marker value, so that a refused element can be seen to
 * leave it alone. Separate tests cover the in-place text helpers, documents on disk and the bare
 * stream.
 */
#include "xml/xml_reader.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/files.h"

namespace {

// A reader over an in-memory document (NUL bytes included).
class ReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (file_ != nullptr) fclose(file_);
  }

  // Starts a new reader; earlier readers of the fixture are no longer valid.
  XML_READER& open(const std::string& text) {
    // The old FILE reads straight from the storage of data_, so it is closed before that storage
    // is replaced.
    if (file_ != nullptr) fclose(file_);
    data_ = text;
    if (data_.empty()) data_.push_back('\n');  // fmemopen refuses size 0
    // The size is passed explicitly, so a NUL inside the document reaches the stream as a byte.
    // The FILE does not copy the text: data_ must stay unchanged while it is open.
    file_ = fmemopen(data_.data(), data_.size(), "r");
    EXPECT_NE(file_, nullptr);
    // Attaching also clears at_end; otherwise a document opened after an exhausted one would look
    // finished at once.
    stream_.attach_file(file_);
    // The reader keeps a reference to stream_. Building a new one resets the current token and
    // puts cut_long_texts back to false.
    reader_ = std::make_unique<XML_READER>(stream_);
    return *reader_;
  }

  // Reads the next token and says what it was: "<name>" for a tag, the text
  // otherwise, "END" when next_tag() reports the end.
  std::string next(XML_READER& reader, char* attr = nullptr, int attr_len = 0) {
    // next_tag() returns true for a token that overflowed its buffer as well as for the end of
    // input, so "END" stands for both.
    if (reader.next_tag(attr, attr_len)) return "END";
    return reader.token_is_tag ? "<" + std::string(reader.token) + ">" : reader.token;
  }

  // Collects tokens up to and including "END". The limit of 1000 keeps a reader that stops
  // advancing from hanging the test; the list then lacks its final "END" and the comparison fails.
  std::vector<std::string> all_tokens(const std::string& text) {
    XML_READER& reader = open(text);
    std::vector<std::string> tokens;
    for (int i = 0; i < 1000; ++i) {
      tokens.push_back(next(reader));
      if (tokens.back() == "END") break;
    }
    return tokens;
  }

  std::string data_;
  FILE* file_ = nullptr;
  STREAM_IO stream_;
  std::unique_ptr<XML_READER> reader_;
};

using Tokens = std::vector<std::string>;

// A self-closing root is refused because its token is "vbox_job/", which differs from the plain
// name. Leading text is refused because the first token must be a tag, and a declaration alone
// fails when the second read meets the end of input.
TEST_F(ReaderTest, ExpectRootAcceptsDeclarationCommentsAndAttributes) {
  struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"<vbox_job></vbox_job>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
      {"  \n\t<vbox_job>", true},
      {"<!-- made by a project -->\n<vbox_job>", true},
      {"<?xml version=\"1.0\"?><!-- c --><vbox_job>", true},
      {"<vbox_job version=\"2\" a='b'>", true},
      {"<app_init_data>", false},
      {"<vbox_jobs>", false},
      {"<vbox_job/>", false},
      {"text first <vbox_job>", false},
      {"<?xml version=\"1.0\"?>", false},
      {"<?xml version=\"1.0\"?> stray <vbox_job>", false},
      {"", false},
      {"<vbox_job", false},
  };
  for (const auto& c : cases) {
    XML_READER& reader = open(c.text);
    EXPECT_EQ(reader.expect_root("vbox_job"), c.accepted) << c.text;
  }
}

TEST_F(ReaderTest, TokensOfADocument) {
  // In "<d />" the blank ends the name, yet the later slash is still appended, giving "d/" just
  // like the form without a blank.
  EXPECT_EQ(all_tokens("<a>\n  <b>  some text\n </b>\n<c/><d /><e x=\"1\"/></a>"),
            (Tokens{"<a>", "<b>", "some text", "</b>", "<c/>", "<d/>", "<e/>", "</a>", "END"}));
}

TEST_F(ReaderTest, EverySlashJoinsTheTagName) {
  // A slash in an attribute value lands in the name too.
  EXPECT_EQ(all_tokens("<a href=\"x/y\"></a><b / ></ c>"),
            (Tokens{"<a/>", "</a>", "<b/>", "</>", "END"}));
}

TEST_F(ReaderTest, CommentsAreInvisibleAnywhere) {
  // A comment splits text: v and w come out as two tokens because a text stops at the next '<'. In
  // "<!---->" the end is found from the three characters after the opening, and "--->" ends a
  // comment since only its last three characters count.
  EXPECT_EQ(all_tokens("<!--x--><a><!-- one -- two --->v<!---->w</a><!-- tail -->"),
            (Tokens{"<a>", "v", "w", "</a>", "END"}));
  // Far longer than the comment window, with near-misses of the end inside.
  std::string long_comment = "<!--" + std::string(5000, 'c') + " -- > - -> --x> ";
  EXPECT_EQ(all_tokens(long_comment + "-->" + "<a>"), (Tokens{"<a>", "END"}));
  // An unclosed comment swallows everything up to the end of input, the end tag included.
  EXPECT_EQ(all_tokens("<a><!-- never closed </a>"), (Tokens{"<a>", "END"}));
}

TEST_F(ReaderTest, CommentBetweenValueAndTagsIsIgnoredByAccessors) {
  XML_READER& reader = open("<n><!-- a --> 42 <!-- b --></n><x>1</x>");
  ASSERT_FALSE(reader.next_tag());
  int value = -1;
  // The value read skips the first comment and returns "42" trimmed; the end tag read then skips
  // the second one, leaving the stream just before "<x>".
  EXPECT_TRUE(reader.read_int("n", value));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(next(reader), "<x>");
}

TEST_F(ReaderTest, AttributeBufferGetsTextAfterTheFirstBlank) {
  XML_READER& reader = open("<venue  name=\"home\">\n<plain>");
  char attr[256];
  EXPECT_EQ(next(reader, attr, sizeof attr), "<venue>");
  // The first of the two blanks ends the name and is dropped, while the second is stored, hence
  // the leading space.
  EXPECT_STREQ(attr, " name=\"home\"");
  EXPECT_EQ(next(reader, attr, sizeof attr), "<plain>");
  // The buffer is cleared on each call, so the previous tag's attributes do not linger.
  EXPECT_STREQ(attr, "");

  // A small attribute buffer is cut, never overrun.
  XML_READER& second = open("<venue name=\"a long venue name\"><x>");
  char small[8];
  EXPECT_EQ(next(second, small, sizeof small), "<venue>");
  // Eight bytes hold seven characters and the terminator. The rest of the attribute is still read
  // and dropped, up to the '>'.
  EXPECT_STREQ(small, "name=\"a");
}

TEST_F(ReaderTest, AttributesNeverReachTheToken) {
  EXPECT_EQ(all_tokens("<root a=\"1\" b='2'>"), (Tokens{"<root>", "END"}));
}

TEST_F(ReaderTest, TextMustBeFollowedByATag) {
  // The text is scanned, but meeting the end of input instead of '<' makes the result TOKEN_END,
  // so it is not reported as a token.
  EXPECT_EQ(all_tokens("<a>dangling text"), (Tokens{"<a>", "END"}));
}

TEST_F(ReaderTest, TruncatedTagEndsTheDocument) {
  EXPECT_EQ(all_tokens("<a><b>1</b"), (Tokens{"<a>", "<b>", "1", "END"}));
}

TEST_F(ReaderTest, NulByteEndsTheInput) {
  std::string doc("<a><b>1</b>", 11);
  // The NUL is appended separately because a string built from a plain literal would stop at it.
  doc.push_back('\0');
  doc += "<c>2</c></a>";
  EXPECT_EQ(all_tokens(doc), (Tokens{"<a>", "<b>", "1", "</b>", "END"}));

  // The NUL stays the end for a skip as well as for the next token.
  std::string inner("<a><u><v>", 9);
  inner.push_back('\0');
  inner += "</v></u><b>";
  XML_READER& reader = open(inner);
  EXPECT_EQ(next(reader), "<a>");
  EXPECT_EQ(next(reader), "<u>");
  // The skip stops at the NUL with both u and v still open. The end tags behind it must stay
  // unseen, or the next token would be "<b>".
  reader.skip_element("u", false, "test");
  EXPECT_EQ(next(reader), "END");
}

TEST_F(ReaderTest, LongTokensAreCutOrRefused) {
  std::string digits(300, '7');
  XML_READER& reader = open("<a>" + digits + "</a>");
  EXPECT_EQ(next(reader), "<a>");
  // All 300 digits fit the token buffer of 4096 bytes; next_tag() then shortens the token to
  // kTokenCut.
  EXPECT_EQ(next(reader), std::string(246, '7'));

  XML_READER& second = open("<a>" + digits + "</a><b>");
  ASSERT_FALSE(second.next_tag());
  int value = 0;
  // The accessor reads into its own 256-byte buffer, where 300 digits overflow, so the number is
  // refused rather than converted from a shortened text.
  EXPECT_FALSE(second.read_int("a", value));
  EXPECT_EQ(value, 0);

  // A long tag name is cut the same way.
  std::string name(300, 'n');
  EXPECT_EQ(all_tokens("<" + name + ">")[0], "<" + std::string(246, 'n') + ">");

  // Beyond the token buffer the document ends.
  EXPECT_EQ(all_tokens("<a>" + std::string(5000, 'x') + "</a>"), (Tokens{"<a>", "END"}));
  EXPECT_EQ(all_tokens("<" + std::string(5000, 'x') + ">"), (Tokens{"END"}));
}

TEST_F(ReaderTest, ReadTokenHonoursTheBufferLength) {
  // Each row gives the buffer length to claim; a null `buf` leaves the content unchecked. With
  // length 20 a CDATA section may store 20 - 9 = 11 characters, its "]]>" included: 8 + 3 fits,
  // but 9 + 3 loses the final '>', so the end is not recognised and reading runs to the end of
  // input. "<>" succeeds with length 1 because '>' is tested before the room left.
  struct {
    const char* text;
    int len;
    int result;
    const char* buf;
  } cases[] = {
      {"abcd<", 5, TOKEN_TEXT, "abcd"},
      {"abcde<", 5, TOKEN_OVERFLOW, "abcd"},
      {"<abcd>", 5, TOKEN_TAG, "abcd"},
      {"<abcde>", 5, TOKEN_OVERFLOW, "abcd"},
      {"<ab", 5, TOKEN_END, "ab"},
      {"x<", 1, TOKEN_OVERFLOW, ""},
      {"<>", 1, TOKEN_TAG, ""},
      // CDATA content may hold len - 12 characters.
      {"<![CDATA[12345678]]>", 20, TOKEN_CDATA, "12345678"},
      {"<![CDATA[123456789]]><a>", 20, TOKEN_END, nullptr},
      {"<![CDATA[ a>b <c> ]]>", 64, TOKEN_CDATA, "a>b <c>"},
      {"<![CDATA[]]>", 64, TOKEN_CDATA, ""},
      {"<![CDATA[ never closed", 64, TOKEN_END, nullptr},
      {"<![CDAT>", 64, TOKEN_TAG, "![CDAT"},
      {"<!-x->", 64, TOKEN_TAG, "!-x-"},
      {"   ", 64, TOKEN_END, ""},
  };
  for (const auto& c : cases) {
    XML_READER& reader = open(c.text);
    // At least as large as every length in the table; the call gets c.len, not the real size.
    char buf[64];
    bool is_tag = false;
    EXPECT_EQ(reader.read_token(buf, c.len, is_tag), c.result) << c.text;
    EXPECT_EQ(is_tag, c.result == TOKEN_TAG) << c.text;
    if (c.buf != nullptr) {
      EXPECT_STREQ(buf, c.buf) << c.text;
    }
  }
}

TEST_F(ReaderTest, ReadIntConversions) {
  // Base 0 makes "010" octal and "0x1A" hexadecimal, and leaves the 9 of "09" unread, which
  // refuses the element. In "<n>5<x></n>" the number converts, but the tag after it is not the end
  // tag. The smallest int is written as a subtraction because 2147483648 is not an int literal.
  struct {
    const char* element;
    bool ok;
    int value;
  } cases[] = {
      {"<n>42</n>", true, 42},
      {"<n>\n   42 \t\n</n>", true, 42},
      {"<n>010</n>", true, 8},
      {"<n>0x1A</n>", true, 26},
      {"<n>-17</n>", true, -17},
      {"<n>2147483647</n>", true, 2147483647},
      {"<n>-2147483648</n>", true, -2147483647 - 1},
      {"<n></n>", true, 0},
      {"<n><![CDATA[12]]></n>", true, 12},
      {"<n>2147483648</n>", false, 0},
      {"<n>-2147483649</n>", false, 0},
      {"<n>99999999999999999999</n>", false, 0},
      {"<n>12abc</n>", false, 0},
      {"<n>1 2</n>", false, 0},
      {"<n>09</n>", false, 0},
      {"<n>abc</n>", false, 0},
      {"<n>5</m>", false, 0},
      {"<n>5<x></n>", false, 0},
      {"<n><x>5</x></n>", false, 0},
      {"<n>5", false, 0},
  };
  for (const auto& c : cases) {
    XML_READER& reader = open(c.element);
    ASSERT_FALSE(reader.next_tag()) << c.element;
    int value = 1234;
    EXPECT_EQ(reader.read_int("n", value), c.ok) << c.element;
    // A refused element must leave the marker 1234 in place, since the accessor assigns only after
    // the end tag has matched.
    EXPECT_EQ(value, c.ok ? c.value : 1234) << c.element;
  }
}

TEST_F(ReaderTest, ReadDoubleConversions) {
  // 1e400 and 1e-400 are refused through ERANGE, for overflow and underflow. The nan and inf
  // spellings do convert and are refused by the finiteness test. The accepted values are exactly
  // representable, so comparing with == is sound.
  struct {
    const char* element;
    bool ok;
    double value;
  } cases[] = {
      {"<d>1.5</d>", true, 1.5}, {"<d> -2e3 </d>", true, -2000}, {"<d>600</d>", true, 600},
      {"<d></d>", true, 0},      {"<d>1e400</d>", false, 0},     {"<d>1e-400</d>", false, 0},
      {"<d>1.5s</d>", false, 0}, {"<d>fast</d>", false, 0},      {"<d>nan</d>", false, 0},
      {"<d>-inf</d>", false, 0}, {"<d>infinity</d>", false, 0},
  };
  for (const auto& c : cases) {
    XML_READER& reader = open(c.element);
    ASSERT_FALSE(reader.next_tag());
    double value = 99;
    EXPECT_EQ(reader.read_double("d", value), c.ok) << c.element;
    EXPECT_EQ(value, c.ok ? c.value : 99) << c.element;
  }
}

TEST_F(ReaderTest, ReadUint64Conversions) {
  // The largest value is 2^64 - 1 and one more gives ERANGE. "-1" is refused by its sign before
  // conversion, and 4294967296 is 2^32, which a 32-bit intermediate would lose.
  struct {
    const char* element;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"<u>18446744073709551615</u>", true, UINT64_MAX},
      {"<u>0x10</u>", true, 16},
      {"<u>4294967296</u>", true, 4294967296ULL},
      {"<u></u>", true, 0},
      {"<u>18446744073709551616</u>", false, 0},
      {"<u>-1</u>", false, 0},
      {"<u>1k</u>", false, 0},
  };
  for (const auto& c : cases) {
    XML_READER& reader = open(c.element);
    ASSERT_FALSE(reader.next_tag());
    uint64_t value = 7;
    EXPECT_EQ(reader.read_uint64("u", value), c.ok) << c.element;
    EXPECT_EQ(value, c.ok ? c.value : 7) << c.element;
  }
}

TEST_F(ReaderTest, ReadFlagForms) {
  // Any nonzero number counts as true. Unlike the numeric accessors, which read an empty element
  // as 0, the flag accessor refuses "<f></f>".
  struct {
    const char* element;
    bool ok;
    bool value;
  } cases[] = {
      {"<f/>", true, true},      {"<f />", true, true},        {"<f>1</f>", true, true},
      {"<f>0</f>", true, false}, {"<f>0x10</f>", true, true},  {"<f> 2 </f>", true, true},
      {"<f></f>", false, false}, {"<f>yes</f>", false, false}, {"<f>1</g>", false, false},
      {"<f>1", false, false},
  };
  for (const auto& c : cases) {
    // The extra tag lets "<f>1" get past its text, which must be followed by a '<'; the element
    // then fails because "next" is not its end tag.
    XML_READER& reader = open(std::string(c.element) + "<next>");
    ASSERT_FALSE(reader.next_tag());
    // Starting from the opposite of the expected value shows that a successful read really wrote
    // the flag.
    bool unchanged = !c.value;
    bool value = unchanged;
    EXPECT_EQ(reader.read_flag("f", value), c.ok) << c.element;
    EXPECT_EQ(value, c.ok ? c.value : unchanged) << c.element;
  }
}

TEST_F(ReaderTest, AnotherNameConsumesNothing) {
  XML_READER& reader = open("<b>1</b><c>");
  ASSERT_FALSE(reader.next_tag());
  int i = 0;
  double d = 0;
  uint64_t u = 0;
  bool f = false;
  char text[16];
  std::string s;
  EXPECT_FALSE(reader.read_int("a", i));
  EXPECT_FALSE(reader.read_double("a", d));
  EXPECT_FALSE(reader.read_uint64("a", u));
  EXPECT_FALSE(reader.read_flag("a", f));
  EXPECT_FALSE(reader.read_text("a", text, sizeof text));
  EXPECT_FALSE(reader.read_string("a", s));
  EXPECT_FALSE(reader.read_flag("b/", f));  // not a prefix match either
  // Still finds the value 1 and its end tag, which shows that the refused calls above read nothing
  // from the stream.
  EXPECT_TRUE(reader.read_flag("b", f));
  EXPECT_TRUE(f);
  EXPECT_EQ(next(reader), "<c>");
}

TEST_F(ReaderTest, ReadTextDecodesEntitiesButNotCdata) {
  // The buffer is 32 bytes, so 31 characters of text fit. CDATA stores at most 32 - 9 = 23
  // characters with its "]]>", which leaves 20 for content. A null value means the buffer is not
  // compared, since a failed read may leave a partial text in it.
  struct {
    const char* element;
    bool ok;
    const char* value;
  } cases[] = {
      {"<t>  fish &amp; chips </t>", true, "fish & chips"},
      {"<t>&lt;b&gt;&quot;&apos;&#65;&#66</t>", true, "<b>\"'AB"},
      {"<t><![CDATA[fish &amp; chips]]></t>", true, "fish &amp; chips"},
      {"<t><![CDATA[<not a tag>]]></t>", true, "<not a tag>"},
      {"<t/>", true, ""},
      {"<t></t>", true, ""},
      {"<t>x</u>", false, nullptr},
      {"<t><u/></t>", false, nullptr},
      {"<t>0123456789abcdef0123456789abcdef</t>", false, nullptr},  // needs 33 bytes
      {"<t>0123456789abcdef0123456789abcde</t>", true, "0123456789abcdef0123456789abcde"},
      // CDATA content may have 32 - 12 characters.
      {"<t><![CDATA[0123456789abcdef0123]]></t>", true, "0123456789abcdef0123"},
      {"<t><![CDATA[0123456789abcdef01234]]></t>", false, nullptr},
      {"<t><![CDATA[0123456789abcdef]]></t>", true, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    XML_READER& reader = open(c.element);
    ASSERT_FALSE(reader.next_tag());
    char buf[32];
    EXPECT_EQ(reader.read_text("t", buf, sizeof buf), c.ok) << c.element;
    if (c.value != nullptr) {
      EXPECT_STREQ(buf, c.value) << c.element;
    }
  }
}

TEST_F(ReaderTest, ReadStringTakesLongValues) {
  std::string big(100000, 'v');
  XML_READER& reader =
      open("<s>" + big + "</s><s/><s></s><s>a&amp;b</s><s>" + std::string(262144, 'w') + "</s>");
  std::string value = "old";
  ASSERT_FALSE(reader.next_tag());
  // The value goes through the heap work buffer, not through `token`, so it may be far longer than
  // a token.
  EXPECT_TRUE(reader.read_string("s", value));
  EXPECT_EQ(value, big);
  ASSERT_FALSE(reader.next_tag());
  EXPECT_TRUE(reader.read_string("s", value));
  EXPECT_EQ(value, "");
  value = "old";
  ASSERT_FALSE(reader.next_tag());
  EXPECT_TRUE(reader.read_string("s", value));
  // The empty pair yields an empty string and counts as success, the same result as the
  // self-closing form above.
  EXPECT_EQ(value, "");
  ASSERT_FALSE(reader.next_tag());
  EXPECT_TRUE(reader.read_string("s", value));
  EXPECT_EQ(value, "a&b");
  // One character more than the work buffer holds.
  ASSERT_FALSE(reader.next_tag());
  value = "old";
  // The work buffer has room for 262143 characters and the terminator. The failed read skips the
  // assignment, so the old string survives.
  EXPECT_FALSE(reader.read_string("s", value));
  EXPECT_EQ(value, "old");
}

TEST_F(ReaderTest, SkipElementResumesAfterItsEndTag) {
  XML_READER& reader = open(
      "<doc><unknown a=\"1\">"
      "<unknown><x>1</x></unknown>"  // same name nested
      "<flag/><other />"             // self-closing
      "<!-- </unknown> -->"          // a comment hides an end tag
      "<![CDATA[</unknown>]]>"       // so does CDATA
      "</stray>"                     // end tags of other elements are passed over
      "<" +
      std::string(300, 'z') +
      ">"  // too long for the skip buffer
      "text</unknown><known>5</known></doc>");
  EXPECT_EQ(next(reader), "<doc>");
  EXPECT_EQ(next(reader), "<unknown>");
  // Passing the reader's own token is fine: skip_element() copies the name and scans into a
  // separate buffer, so `token` does not change under it.
  reader.skip_element(reader.token, false, "test");
  EXPECT_EQ(next(reader), "<known>");
  int value = 0;
  EXPECT_TRUE(reader.read_int("known", value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(next(reader), "</doc>");
}

TEST_F(ReaderTest, SkipElementOfEndOrSelfClosingTagReadsNothing) {
  XML_READER& reader = open("<a/><b>");
  EXPECT_EQ(next(reader), "<a/>");
  // The slash in "a/" makes the skip return at once. Searching for an end tag here would swallow
  // "<b>" and the rest of the input.
  reader.skip_element(reader.token, false, "test");
  EXPECT_EQ(next(reader), "<b>");
}

TEST_F(ReaderTest, SkipElementOfANamelessTag) {
  // "< x>" has an empty name and "</ y>" reads as "/", its end tag.
  XML_READER& reader = open("< x=\"1\"><b><c/></b></ y><after>");
  EXPECT_EQ(next(reader), "<>");
  reader.skip_element(reader.token, false, "test");
  EXPECT_EQ(next(reader), "<after>");
}

TEST_F(ReaderTest, SkipElementSaysWhatItSkips) {
  XML_READER& reader = open("<gpu><x/></gpu><b>");
  ASSERT_FALSE(reader.next_tag());
  testing::internal::CaptureStderr();
  reader.skip_element(reader.token, true, "host_info");
  // Only the outer element is announced; the nested "<x/>" passes without a message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unrecognized XML tag '<gpu>' in host_info; skipping\n");
  EXPECT_EQ(next(reader), "<b>");
}

TEST_F(ReaderTest, SkipElementSurvivesDeepNestingAndTruncation) {
  std::string deep;
  // Unclosed tags make the list of open names grow to the full depth. That list is on the heap, so
  // the depth costs no call stack.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  XML_READER& reader = open("<a>" + deep);
  ASSERT_FALSE(reader.next_tag());
  reader.skip_element("a", false, "test");
  EXPECT_EQ(next(reader), "END");

  // The name a is open on many levels at once, so the skip has to match each end tag with the
  // innermost open name; stopping at the first "</a>" would leave most of the input unread.
  std::string closed = "<a>";
  for (int i = 0; i < 1000; ++i) closed += "<a><b>";
  for (int i = 0; i < 1000; ++i) closed += "</b></a>";
  XML_READER& second = open(closed + "</a><after>");
  ASSERT_FALSE(second.next_tag());
  second.skip_element("a", false, "test");
  EXPECT_EQ(next(second), "<after>");
}

// Documents stitched at random from fragments that stress the scanner; a
// caller loop like the real ones must end, with every token within bounds.
TEST_F(ReaderTest, RandomFragmentsNeverOverrun) {
  const char* fragments[] = {"<",    ">",     "/",    "<!--", "-->",         "<![CDATA[",
                             "]]>",  "<a>",   "</a>", "<a/>", "<b x=\"/\">", " ",
                             "\n",   "&amp;", "&#",   "7",    "0x1F",        "-",
                             "text", "\xff",  "?xml", "<n>",  "</n>"};
  // The fixed seed makes every run build the same documents, so a failure can be repeated.
  unsigned seed = 12345;
  auto next_random = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // Takes 15 bits from the upper half, as the low bits of such a generator repeat after short
    // periods. The unsigned arithmetic wraps by definition.
    return (seed >> 16) & 0x7fff;
  };
  for (int doc = 0; doc < 3000; ++doc) {
    std::string text;
    int pieces = static_cast<int>(next_random() % 200);
    for (int i = 0; i < pieces; ++i) text += fragments[next_random() % std::size(fragments)];
    XML_READER& reader = open(text);
    // The result is ignored on purpose: a random document rarely starts with this root, and the
    // loop must cope with whatever is left.
    reader.expect_root("a");
    int steps = 0;
    char attr[16];
    while (!reader.next_tag(attr, sizeof attr)) {
      ASSERT_LE(strlen(reader.token), 246u);
      ASSERT_LT(strlen(attr), sizeof attr);
      // A token that is returned uses up at least one byte, and 199 pieces of at most 9 bytes make
      // 1791, so reaching 10000 steps means the reader has stopped advancing.
      ASSERT_LT(++steps, 10000) << text;
      int i;
      bool f;
      char small[8];
      std::string s;
      if (!reader.token_is_tag || reader.matches("/a")) continue;
      // An accessor may fail after consuming part of its element. `token` still holds the start
      // tag then, so the skip below looks for that element's end from wherever reading stopped.
      if (reader.read_int("n", i) || reader.read_flag("b", f) ||
          reader.read_text("a", small, sizeof small) || reader.read_string("x", s)) {
        continue;
      }
      reader.skip_element(reader.token, false, "random");
    }
  }
}

TEST(TrimBlanks, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\n\tvalue\r\n", "value"},
      {"x", "x"},
      {"\xc3\xa9 ", "\xc3\xa9"},
      {" \xa0", "\xa0"},  // a byte of 128 or above is never white space
      {"\xa0 x \xa0", "\xa0 x \xa0"},
  };
  for (const auto& c : cases) {
    char buf[32];
    // Trimming works in place, so the literal is copied to a writable buffer first.
    snprintf(buf, sizeof buf, "%s", c.in);
    trim_blanks(buf);
    EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
  }
}

TEST(DecodeEntities, Table) {
  // "&#321;" gives 321 - 256 = 65, the letter A. The semicolon after digits is optional, so
  // "&#65x" decodes as well, while hexadecimal references and names without their semicolon stay
  // as they are.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &lt; b &gt; c", "a < b > c"},
      {"&quot;&apos;&amp;", "\"'&"},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"&#65;&#66;C", "ABC"},
      {"&#65x", "Ax"},
      {"&#321;", "A"},  // modulo 256
      {"&#;", "&#;"},
      {"&#x41;", "&#x41;"},
      {"& &l &lt &amp", "& &l &lt &amp"},
      {"trailing &", "trailing &"},
      {"&#", "&#"},
  };
  for (const auto& c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    decode_entities(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

// Every fixture parses to the end tag of its root without running out.
TEST_F(ReaderTest, FixturesParseToTheirEndTag) {
  std::string source = source_dir();
  struct {
    const char* file;
    const char* root;
  } fixtures[] = {
      {"vbox_job.xml", "vbox_job"},
      {"init_data.xml", "app_init_data"},
      {"tricky.xml", "vbox_job"},
  };
  for (const auto& f : fixtures) {
    std::string path = source + "/xml/testdata/" + f.file;
    FILE* file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr) << path;
    STREAM_IO stream;
    stream.attach_file(file);
    XML_READER reader(stream);
    EXPECT_TRUE(reader.expect_root(f.root)) << path;
    // An end tag's token is a slash and the name, for example "/vbox_job".
    std::string end = std::string("/") + f.root;
    bool reached_end = false;
    while (!reader.next_tag()) {
      if (reader.matches(end.c_str())) {
        reached_end = true;
        break;
      }
      // Passes over each child of the root whole. A skip that ran too far would swallow the root's
      // end tag and leave reached_end false.
      if (reader.token_is_tag) reader.skip_element(reader.token, false, f.file);
    }
    EXPECT_TRUE(reached_end) << path;
    // The stream does not own the FILE, so the caller closes it.
    fclose(file);
  }
}

TEST(StreamIo, PrintfAndPushBack) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  STREAM_IO stream;
  stream.attach_file(out);
  // Six characters for the opening tag, four digits, seven for the end tag and the newline make
  // 18.
  EXPECT_EQ(stream.printf("<port>%d</port>\n", 5901), 18);
  // The memory stream sets `text` and `size` on a flush or close, so it is closed before the text
  // is read. The buffer then belongs to the caller, hence the free() below.
  fclose(out);
  EXPECT_STREQ(text, "<port>5901</port>\n");
  free(text);

  char data[] = "ab";
  // Size 2 leaves out the array's terminating NUL, so the end seen here is that of the file and
  // not a NUL byte.
  FILE* in = fmemopen(data, 2, "r");
  ASSERT_NE(in, nullptr);
  stream.attach_file(in);
  EXPECT_EQ(stream.get_char(), 'a');
  stream.unget_char('a');
  EXPECT_EQ(stream.get_char(), 'a');
  EXPECT_EQ(stream.get_char(), 'b');
  EXPECT_EQ(stream.get_char(), EOF);
  // The second call is answered from at_end, without reading the FILE again.
  EXPECT_EQ(stream.get_char(), EOF);
  fclose(in);

  STREAM_IO unbound;
  EXPECT_EQ(unbound.get_char(), EOF);
}

// With cut_long_texts a text longer than its field is cut to the field,
// with a message, and what follows is read; without, the element fails.
TEST_F(ReaderTest, LongTextsAreCutToTheFieldWhenAsked) {
  // Far longer than the field, and with a letter rather than a blank at the cut, so trimming does
  // not shorten the 1023 characters kept.
  const std::string features = "vmx sse2 " + std::string(20000, 'f');
  const std::string doc = "<p_features>" + features + "  </p_features>\n<next>7</next>\n";
  for (bool cut : {true, false}) {
    SCOPED_TRACE(cut);
    XML_READER& reader = open(doc);
    // Set after open(), because each new reader starts with cutting turned off.
    reader.cut_long_texts = cut;
    ASSERT_FALSE(reader.next_tag());
    char field[1024];
    testing::internal::CaptureStderr();
    bool read = reader.read_text("p_features", field, sizeof field);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read, cut);
    // Without cutting, reading stopped in the middle of the text, so the checks on what follows do
    // not apply.
    if (!cut) continue;
    EXPECT_EQ(std::string(field), features.substr(0, sizeof field - 1));
    EXPECT_EQ(err, "XML text of <p_features> is longer than 1023 bytes; it was cut there\n");
    // After the cut the reader drops the rest of the text up to the '<', pushes that back and
    // reads the end tag, so the next token is the following element.
    ASSERT_FALSE(reader.next_tag());
    int next = 0;
    EXPECT_TRUE(reader.read_int("next", next));
    EXPECT_EQ(next, 7);
  }
}

}  // namespace
