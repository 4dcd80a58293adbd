/*
 * Runs check_well_formed() on small job files held in string literals. A table of files with one
 * fault each drives a parameterized test that compares code, severity, position and part of the
 * message. Two plain tests cover the other ends: sound files that must give no finding, and a file
 * whose three warnings must not hide the error after them. describe() prints the findings when a
 * check fails.
 */
#include "tools/xml_wellformed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct WELLFORMED_CASE {
  const char* name;
  // A std::string rather than a pointer, because one case contains NUL bytes and needs its
  // explicit length.
  std::string text;
  const char* code;
  SEVERITY severity;
  int line;
  int column;
  const char* says;  // part of the message
};

// One line per finding, and an empty string for none, which the test of sound files relies on.
std::string describe(const std::vector<XML_FINDING>& findings) {
  std::string text;
  for (const XML_FINDING& f : findings) {
    text += std::to_string(f.diagnostic.line) + ":" + std::to_string(f.diagnostic.column) + " " +
            f.diagnostic.code + ": " + f.diagnostic.message + "\n";
  }
  return text;
}

// Each text must give exactly one finding. Lines and columns count from 1, and columns count
// bytes: in MismatchedEndTag two blanks, the 14 bytes of <job_duration> and the 4 of 3600 come
// before the end tag, hence column 21. An element that is never closed is expected at its start
// tag, a wrong end tag at the end tag.
const WELLFORMED_CASE kCases[] = {
    {"MismatchedEndTag",
     "<vbox_job>\n  <os_name>Linux26</os_name>\n  <job_duration>3600</job_dur>\n</vbox_job>\n",
     "xml-mismatched-tag", SEVERITY::kError, 3, 21,
     "<job_duration> on line 3 is closed by </job_dur>"},
    {"EndTagOfTheParent", "<vbox_job>\n  <port_forward>\n  <host_port>1</host_port>\n</vbox_job>\n",
     "xml-unclosed-element", SEVERITY::kError, 2, 3,
     "<port_forward> on line 2 is never closed: </vbox_job> on line 4 comes first"},
    {"FileEndsInsideAnElement", "<vbox_job>\n  <os_name>Linux26</os_name>\n",
     "xml-unclosed-element", SEVERITY::kError, 1, 1,
     "<vbox_job> on line 1 is never closed: the file ends first"},
    {"UnterminatedComment",
     "<vbox_job>\n\n  <!-- old:\n  <os_name>Linux26</os_name>\n</vbox_job>\n",
     "xml-unterminated-comment", SEVERITY::kError, 3, 3, "comment on line 3 is never closed"},
    // The tag without '>' is found where it is, not in the element it runs into.
    {"TagCutOffBeforeTheNext",
     "<vbox_job>\n  <os_name>Linux26</os_name\n  "
     "<memory_size_mb>512</memory_size_mb>\n</vbox_job>\n",
     "xml-tag-cut-off", SEVERITY::kError, 2, 19,
     "the tag </os_name on line 2 has no '>': it runs into the next tag, on line 3"},
    {"StartTagCutOffBeforeTheNext",
     "<vbox_job>\n  <enable_network\n  <os_name>Linux26</os_name>\n</vbox_job>\n",
     "xml-tag-cut-off", SEVERITY::kError, 2, 3, "the tag <enable_network on line 2 has no '>'"},
    {"TagCutOffByTheEnd", "<vbox_job>\n  <os_name>Linux26</os_name>\n</vbox_jo", "xml-tag-cut-off",
     SEVERITY::kError, 3, 1, "has no '>': the file ends first"},
    {"Empty", "", "xml-empty", SEVERITY::kError, 1, 1, "the job file is empty"},
    {"OnlyBlanks", " \n\t\n", "xml-empty", SEVERITY::kError, 1, 1, "only blanks"},
    {"NotXml", "\nos_name = Linux26\n", "xml-not-xml", SEVERITY::kError, 2, 1,
     "it starts with 'os_name' where a '<' belongs"},
    {"BinaryWithNul", std::string("<\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "xml-binary",
     SEVERITY::kError, 3, 1, "NUL bytes"},
    {"AttributeWithoutQuotes", "<vbox_job>\n  <os_name kind=a>Linux26</os_name>\n</vbox_job>\n",
     "xml-malformed", SEVERITY::kError, 2, 17, "malformed XML: "},
    // Stricter than vmpilot: warnings.
    {"UndeclaredEntity", "<vbox_job>\n  <os_name>Linux&nbsp;26</os_name>\n</vbox_job>\n",
     "xml-undefined-entity", SEVERITY::kWarning, 2, 17, "&nbsp; is no XML entity"},
    {"BareAmpersand", "<vbox_job>\n  <os_name>A & B</os_name>\n</vbox_job>\n", "xml-bare-ampersand",
     SEVERITY::kWarning, 2, 14, "write &amp;"},
    {"Latin1", "<vbox_job>\n  <os_name>caf\xe9</os_name>\n</vbox_job>\n", "xml-encoding",
     SEVERITY::kWarning, 2, 15, "not UTF-8"},
    {"ControlCharacter", "<vbox_job>\n  <os_name>a\x01</os_name>\n</vbox_job>\n",
     "xml-control-character", SEVERITY::kWarning, 2, 13, "byte 1"},
    {"TextAfterTheRoot", "<vbox_job>\n</vbox_job>\ntrailing words\n", "xml-after-root",
     SEVERITY::kWarning, 3, 1, "vmpilot never reads it"},
};

class WellFormedTest : public ::testing::TestWithParam<WELLFORMED_CASE> {};

TEST_P(WellFormedTest, FindsTheFaultWhereItIs) {
  const WELLFORMED_CASE& c = GetParam();
  std::vector<XML_FINDING> findings = check_well_formed(c.text);
  // Has to be an ASSERT: the lines below read findings[0], which does not exist when the list is
  // empty.
  ASSERT_EQ(findings.size(), 1u) << describe(findings);
  const DIAGNOSTIC& d = findings[0].diagnostic;
  EXPECT_EQ(d.code, c.code);
  EXPECT_EQ(d.severity, c.severity);
  EXPECT_EQ(d.line, c.line) << describe(findings);
  EXPECT_EQ(d.column, c.column) << describe(findings);
  // Only a part of the message is compared, so the rest of the wording can change without touching
  // the table.
  EXPECT_NE(d.message.find(c.says), std::string::npos) << d.message;
}

// The case names become test names, so they must be unique and made of letters and digits. The
// prefix makes this suite Files/WellFormedTest, apart from the plain tests below.
INSTANTIATE_TEST_SUITE_P(Files, WellFormedTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WellFormedTest, SoundFilesHaveNoFindings) {
  // Constructs that come close to a fault: an empty element, a byte order mark, defined and
  // numeric references, a Latin-1 byte under a declared encoding, and a bare '&' and '<' inside
  // CDATA.
  for (const char* text :
       {"<vbox_job/>", "<?xml version=\"1.0\"?>\n<vbox_job>\n  <enable_network/>\n</vbox_job>\n",
        "\xEF\xBB\xBF<vbox_job><os_name>A &amp; &#66; &lt;</os_name></vbox_job>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<vbox_job><a>caf\xe9</a></vbox_job>",
        "<vbox_job><!-- note --><![CDATA[ & < ]]></vbox_job>"}) {
    EXPECT_EQ(describe(check_well_formed(text)), "") << text;
  }
}

// The pass goes on past what is only stricter than vmpilot, and still finds
// the structural fault behind it.
TEST(WellFormedTest, WarningsDoNotHideWhatFollows) {
  std::vector<XML_FINDING> findings = check_well_formed(
      "<vbox_job>\n  <os_name>R&D &nbsp; caf\xe9</os_name>\n  "
      "<job_duration>1</job>\n</vbox_job>\n");
  std::vector<std::string> codes;
  for (const XML_FINDING& f : findings) codes.push_back(f.diagnostic.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"xml-bare-ampersand", "xml-undefined-entity",
                                             "xml-encoding", "xml-mismatched-tag"}))
      << describe(findings);
  EXPECT_EQ(findings.back().lines, (std::vector<int>{3, 3}));
}

}  // namespace
