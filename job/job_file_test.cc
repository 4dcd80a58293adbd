#include "job/job_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "job/job_dir_testutil.h"
#include "testsupport/fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class JobFileTest : public JobDirTest {
 protected:
  // Parses the slot's vbox_job.xml, keeping what it printed in `messages`.
  int parse() {
    testing::internal::CaptureStderr();
    int result = parse_job_file(job);
    messages = testing::internal::GetCapturedStderr();
    return result;
  }

  JOB_DESCRIPTION job;
  std::string messages;
};

TEST_F(JobFileTest, ReadsEveryElement) {
  write_file("vbox_job.xml", read_fixture("job/testdata/full_job.xml"));
  ASSERT_EQ(parse(), 0) << messages;
  EXPECT_EQ(messages, "");
  EXPECT_EQ(job.os_name, "Linux26_64");
  EXPECT_EQ(job.memory_size_mb, "2048");
  EXPECT_EQ(job.vm_disk_controller_type, "sata");
  EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
  EXPECT_EQ(job.job_duration, 86400);
  EXPECT_EQ(job.minimum_checkpoint_interval, 1800.5);
  EXPECT_EQ(job.fraction_done_filename, "shared/progress.txt");
  EXPECT_TRUE(job.enable_kelm_dataformat);
  EXPECT_TRUE(job.enable_network);
  EXPECT_FALSE(job.network_bridged_mode);
  EXPECT_TRUE(job.enable_shared_directory);
  EXPECT_TRUE(job.enable_floppyio);
  EXPECT_TRUE(job.enable_cache_disk);
  EXPECT_TRUE(job.enable_isocontextualization);
  EXPECT_TRUE(job.enable_remotedesktop);
  EXPECT_EQ(job.pf_guest_port, 80);
  EXPECT_EQ(job.pf_host_port, 8080);
  EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"input.dat", "params.txt", "seed.bin"}));
  EXPECT_EQ(job.trickle_triggers, (std::vector<std::string>{"trickle_a", "trickle_b"}));
  EXPECT_EQ(job.completion_trigger_file, "done");
  ASSERT_EQ(job.port_mappings.size(), 4u);
  int expected[][3] = {{900, 80, 0}, {901, 81, 0}, {902, 82, 0}, {5900, 5901, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(job.port_mappings[i].host_port, expected[i][0]) << i;
    EXPECT_EQ(job.port_mappings[i].guest_port, expected[i][1]) << i;
    EXPECT_EQ(job.port_mappings[i].is_remote, expected[i][2] != 0) << i;
  }
}

TEST_F(JobFileTest, EmptyJobKeepsDefaults) {
  write_file("vbox_job.xml", "<vbox_job></vbox_job>\n");
  ASSERT_EQ(parse(), 0);
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_EQ(job.job_duration, 0);
  EXPECT_FALSE(job.enable_network || job.enable_floppyio || job.enable_shared_directory ||
               job.enable_kelm_dataformat || job.enable_remotedesktop);
  EXPECT_TRUE(job.port_mappings.empty());
}

// Comments, CDATA, entities, stray text, unknown elements and an unreadable
// number in one file: each is reported or read as such and the parse goes on.
// A negative duration is refused like a malformed number: the element is
// reported, its text and end tag too, and the default stays.
TEST_F(JobFileTest, NegativeDurationsAreRefused) {
  struct Case {
    const char* element;
    const char* value;
    double job_duration;
    double checkpoint_interval;
  } cases[] = {
      {"job_duration", "-5", 0, 600},
      {"job_duration", "-0.001", 0, 600},
      {"job_duration", "-0", 0, 600},  // zero, however written
      {"job_duration", "7200", 7200, 600},
      {"minimum_checkpoint_interval", "-600", 0, 600},
      {"minimum_checkpoint_interval", "0", 0, 0},
  };
  for (const Case& c : cases) {
    std::string element = c.element;
    write_file("vbox_job.xml",
               "<vbox_job>\n  <" + element + ">" + c.value + "</" + element + ">\n</vbox_job>\n");
    job.job_duration = 0;
    job.minimum_checkpoint_interval = 600;
    ASSERT_EQ(parse(), 0) << c.value;
    EXPECT_EQ(job.job_duration, c.job_duration) << c.element << " " << c.value;
    EXPECT_EQ(job.minimum_checkpoint_interval, c.checkpoint_interval) << c.value;
    bool refused = c.value[0] == '-' && std::string(c.value) != "-0";
    EXPECT_EQ(messages.find("unexpected tag " + element + "\n") != std::string::npos, refused)
        << c.value << ": " << messages;
    if (refused) {
      EXPECT_THAT(messages, HasSubstr("unexpected tag /" + element + "\n"));
    }
  }
}

TEST_F(JobFileTest, MessyJobIsReadTokenByToken) {
  write_file("vbox_job.xml", read_fixture("job/testdata/messy_job.xml"));
  ASSERT_EQ(parse(), 0) << messages;
  EXPECT_EQ(job.os_name, "Second");
  EXPECT_EQ(job.memory_size_mb, "1024 & more");
  EXPECT_EQ(job.fraction_done_filename, "a&b!.txt");
  EXPECT_EQ(job.completion_trigger_file, "x&amp;y");
  EXPECT_EQ(job.job_duration, 3600);
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_TRUE(job.enable_network);
  const char* expected_lines[] = {
      "parse_job_file(): unexpected tag minimum_checkpoint_interval\n",
      "parse_job_file(): unexpected tag /minimum_checkpoint_interval\n",
      "parse_job_file(): unexpected tag colour\n",
      "parse_job_file(): unexpected text blue\n",
      "parse_job_file(): unexpected tag /colour\n",
      "parse_job_file(): unexpected text stray words\n",
  };
  size_t at = 0;
  for (const char* line : expected_lines) {
    size_t found = messages.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << messages;
    at = found;
  }
  EXPECT_THAT(messages, Not(HasSubstr("Commented_Out")));
  EXPECT_THAT(messages, Not(HasSubstr("os_name")));
}

struct BadJobCase {
  const char* name;
  std::string content;
  int result;
  std::string message;  // expected in the output; empty when it must be silent
};

void PrintTo(const BadJobCase& c, std::ostream* os) { *os << c.name; }

class BadJobFileTest : public JobFileTest, public ::testing::WithParamInterface<BadJobCase> {};

TEST_P(BadJobFileTest, FailsOrGoesOnAsExpected) {
  const BadJobCase& c = GetParam();
  write_file("vbox_job.xml", c.content);
  EXPECT_EQ(parse(), c.result);
  if (!c.message.empty()) {
    EXPECT_THAT(messages, HasSubstr(c.message));
  } else {
    EXPECT_EQ(messages, "");
  }
}

std::string repeated(char c, size_t n) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BadJobFileTest,
    ::testing::Values(
        BadJobCase{"EmptyFile", "", kErrXmlParse, ""},
        BadJobCase{"OtherRoot", "<app_init_data></app_init_data>", kErrXmlParse, ""},
        BadJobCase{"SelfClosingRoot", "<vbox_job/>", kErrXmlParse, ""},
        BadJobCase{"TextBeforeRoot", "hello <vbox_job></vbox_job>", kErrXmlParse, ""},
        BadJobCase{"NoEndTag", "<vbox_job><os_name>x</os_name>", kErrXmlParse, ""},
        BadJobCase{"CutInsideTag", "<vbox_job><os_na", kErrXmlParse, ""},
        BadJobCase{"CutInsideText", "<vbox_job>some text", kErrXmlParse, ""},
        BadJobCase{"CutInsideComment", "<vbox_job><!-- no end", kErrXmlParse, ""},
        BadJobCase{"CutInsideCdata", "<vbox_job><os_name><![CDATA[abc", kErrXmlParse,
                   "unexpected tag os_name\n"},
        BadJobCase{"NulBeforeEndTag", std::string("<vbox_job>\0</vbox_job>", 22), kErrXmlParse, ""},
        BadJobCase{"NulAfterEndTag", std::string("<vbox_job></vbox_job>\0junk", 26), 0, ""},
        BadJobCase{"NulInsideValue",
                   std::string("<vbox_job><os_name>ab\0c</os_name></vbox_job>", 44), kErrXmlParse,
                   "unexpected tag os_name\n"},
        BadJobCase{"OversizedText", "<vbox_job>" + repeated('x', 10000) + "<x/></vbox_job>",
                   kErrXmlParse, ""},
        BadJobCase{"OversizedTag", "<vbox_job><" + repeated('t', 5000) + "></vbox_job>",
                   kErrXmlParse, ""},
        BadJobCase{"OversizedValue",
                   "<vbox_job><os_name>" + repeated('v', 300000) + "</os_name></vbox_job>",
                   kErrXmlParse, "unexpected tag os_name"},
        BadJobCase{"UnknownSelfClosing", "<vbox_job><colour/></vbox_job>", 0,
                   "parse_job_file(): unexpected tag colour/\n"},
        BadJobCase{"LongTextIsCut",
                   "<vbox_job>" + repeated('a', 300) + "<os_name>x</os_name></vbox_job>", 0,
                   "parse_job_file(): unexpected text " + repeated('a', 246) + "\n"},
        BadJobCase{"LongTagIsCut", "<vbox_job><" + repeated('b', 300) + "></vbox_job>", 0,
                   "parse_job_file(): unexpected tag " + repeated('b', 246) + "\n"},
        BadJobCase{"PortForwardWithoutEndTag",
                   "<vbox_job><port_forward><host_port>1</host_port><guest_port>2</guest_port>"
                   "</vbox_job>",
                   kErrXmlParse, "parse_port_forward: unparsed /vbox_job\n"}),
    [](const ::testing::TestParamInfo<BadJobCase>& info) { return std::string(info.param.name); });

TEST_F(JobFileTest, LongTokensAreCutAndLongValuesReadWhole) {
  std::string text = repeated('a', 300);
  write_file("vbox_job.xml", "<vbox_job>" + text + "<os_name>" + text + "</os_name><job_duration>" +
                                 repeated('1', 300) + "</job_duration></vbox_job>");
  ASSERT_EQ(parse(), 0) << messages;
  EXPECT_THAT(messages, HasSubstr("unexpected text " + repeated('a', 246) + "\n"));
  EXPECT_EQ(job.os_name, text);
  // 300 digits do not fit the number reader's buffer.
  EXPECT_THAT(messages, HasSubstr("unexpected tag job_duration\n"));
  EXPECT_EQ(job.job_duration, 0);
}

// The three names are used as "shared/" + name; the guest controls
// "shared", so a name that leads out of it is refused and the job goes on.
// A tag is an element only as its exact name or, self-closing, its name and
// "/"; names that differ by a byte or in length are unknown, whatever
// element their first bytes or their length resemble.
TEST_F(JobFileTest, TagsThatNearlyNameAnElementAreUnknown) {
  struct Case {
    const char* tag;
    const char* message;  // "" when the tag is read without one
    bool network;         // enable_network afterwards
  } cases[] = {
      {"<enable_network/>", "", true},
      {"<enable_network />", "", true},
      {"<enable_network kind='x'/>", "", true},
      {"<enable_network>1</enable_network>", "", true},
      {"<os_name/>", "", false},
      {"<enable_networks/>", "unexpected tag enable_networks/\n", false},
      // As long as enable_network; then as long as enable_floppyio and as
      // enable_network with its "/".
      {"<enable_networ/>", "unexpected tag enable_networ/\n", false},
      {"<enable_floppyi/>", "unexpected tag enable_floppyi/\n", false},
      {"<enable_network//>", "unexpected tag enable_network//\n", false},
      {"<Enable_network/>", "unexpected tag Enable_network/\n", false},
      {"<pf_guest_port/>", "unexpected tag pf_guest_port/\n", false},
      {"<job_duration/>", "unexpected tag job_duration/\n", false},
      {"<port_forward/>", "unexpected tag port_forward/\n", false},
      {"<port_forwards></port_forwards>", "unexpected tag port_forwards\n", false},
      {"<host_port>1</host_port>", "unexpected tag host_port\n", false},
      {"<e/>", "unexpected tag e/\n", false},
  };
  for (const Case& c : cases) {
    write_file("vbox_job.xml", std::string("<vbox_job>") + c.tag + "</vbox_job>\n");
    job.enable_network = false;
    ASSERT_EQ(parse(), 0) << c.tag;
    if (c.message[0] == 0) {
      EXPECT_EQ(messages, "") << c.tag;
    } else {
      EXPECT_THAT(messages, HasSubstr(std::string("parse_job_file(): ") + c.message)) << c.tag;
    }
    EXPECT_EQ(job.enable_network, c.network) << c.tag;
  }
}

TEST_F(JobFileTest, SharedFileNamesMustBePlainNames) {
  const std::string bad_names[] = {"../secret", "/etc/passwd",     "a/b", ".", "..",
                                   "",          repeated('n', 256)};
  for (const std::string& bad : bad_names) {
    JOB_DESCRIPTION fresh;
    write_file("vbox_job.xml",
               "<vbox_job><completion_trigger_file>done</completion_trigger_file>"
               "<copy_to_shared>" +
                   bad +
                   "</copy_to_shared><copy_to_shared>ok.dat"
                   "</copy_to_shared><trickle_trigger_file>" +
                   bad + "</trickle_trigger_file><completion_trigger_file>" + bad +
                   "</completion_trigger_file><os_name>after</os_name></vbox_job>");
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_job_file(fresh), 0) << bad;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh.copy_to_shared, std::vector<std::string>{"ok.dat"}) << bad;
    EXPECT_TRUE(fresh.trickle_triggers.empty()) << bad;
    EXPECT_EQ(fresh.completion_trigger_file, "done") << bad;
    EXPECT_EQ(fresh.os_name, "after") << bad;
    for (const char* element :
         {"copy_to_shared", "trickle_trigger_file", "completion_trigger_file"}) {
      EXPECT_THAT(log, HasSubstr(std::string(" parse_job_file(): ignoring ") + element + " '"))
          << bad;
    }
    EXPECT_THAT(log, HasSubstr("not a plain file name of 1 to 255 bytes\n")) << bad;
    EXPECT_THAT(log, Not(HasSubstr("unexpected"))) << log;
  }
}

TEST_F(JobFileTest, LongestPlainNameIsAccepted) {
  std::string name = repeated('n', 255);
  write_file("vbox_job.xml", "<vbox_job><trickle_trigger_file>" + name +
                                 "</trickle_trigger_file><copy_to_shared>..data</copy_to_shared>"
                                 "</vbox_job>");
  ASSERT_EQ(parse(), 0) << messages;
  EXPECT_EQ(job.trickle_triggers, std::vector<std::string>{name});
  EXPECT_EQ(job.copy_to_shared, std::vector<std::string>{"..data"});
  EXPECT_EQ(messages, "");
}

TEST_F(JobFileTest, PortForwardWithoutEndTagAddsNothing) {
  write_file("vbox_job.xml",
             "<vbox_job><os_name>x</os_name><port_forward><host_port>1</host_port>"
             "<guest_port>2</guest_port></vbox_job>");
  EXPECT_EQ(parse(), kErrXmlParse);
  EXPECT_TRUE(job.port_mappings.empty());
  EXPECT_EQ(job.os_name, "x");  // read before the error, kept
}

TEST_F(JobFileTest, IncompletePortForwardIsSkippedAndParsingGoesOn) {
  write_file("vbox_job.xml",
             "<vbox_job><port_forward><guest_port>80</guest_port></port_forward>"
             "<os_name>after</os_name></vbox_job>");
  ASSERT_EQ(parse(), 0);
  EXPECT_THAT(messages, HasSubstr("parse_port_forward: unspecified host port\n"));
  EXPECT_THAT(messages, Not(HasSubstr("unexpected tag")));
  EXPECT_TRUE(job.port_mappings.empty());
  EXPECT_EQ(job.os_name, "after");
}

TEST_F(JobFileTest, MissingFileNamesThePath) {
  EXPECT_EQ(parse(), kErrFopen);
  EXPECT_THAT(messages, HasSubstr(" can't open job file vbox_job.xml\n"));
}

TEST_F(JobFileTest, SoftLinkFileIsFollowed) {
  write_file("real_job.xml", "<vbox_job><os_name>linked</os_name></vbox_job>");
  write_file("vbox_job.xml", "<soft_link>" + slot_dir + "/real_job.xml</soft_link>\n");
  ASSERT_EQ(parse(), 0) << messages;
  EXPECT_EQ(job.os_name, "linked");
}

TEST_F(JobFileTest, BrokenSoftLinkNamesTheResolvedPath) {
  write_file("vbox_job.xml", "<soft_link> ../projects/x/job.xml </soft_link>\n");
  EXPECT_EQ(parse(), kErrFopen);
  EXPECT_THAT(messages, HasSubstr(" can't open job file ../projects/x/job.xml\n"));
}

TEST_F(JobFileTest, SymbolicLinkIsOpenedAsItself) {
  write_file("real_job.xml", "<vbox_job><os_name>via symlink</os_name></vbox_job>");
  ASSERT_EQ(symlink("real_job.xml", "vbox_job.xml"), 0);
  ASSERT_EQ(parse(), 0);
  EXPECT_EQ(job.os_name, "via symlink");
}

// A FIFO would block the open, a link to a device never end, and a file
// past the bound is no job description: each is refused before it is read.
TEST_F(JobFileTest, WhatIsNoRegularFileOrTooLargeIsRefused) {
  ASSERT_EQ(mkfifo("vbox_job.xml", 0600), 0);
  EXPECT_EQ(parse(), kErrFopen);
  EXPECT_THAT(messages, HasSubstr(" can't open job file vbox_job.xml: not a regular file\n"));
  ASSERT_EQ(unlink("vbox_job.xml"), 0);

  ASSERT_EQ(symlink("/dev/zero", "vbox_job.xml"), 0);
  EXPECT_EQ(parse(), kErrFopen);
  EXPECT_THAT(messages, HasSubstr(" can't open job file vbox_job.xml: not a regular file\n"));
  ASSERT_EQ(unlink("vbox_job.xml"), 0);

  std::string body = "<vbox_job><os_name>big</os_name>";
  write_file("vbox_job.xml", body + std::string(kMaxJobFileBytes, ' ') + "</vbox_job>");
  EXPECT_EQ(parse(), kErrFopen);
  EXPECT_THAT(messages, HasSubstr(" can't open job file vbox_job.xml: larger than "));
  EXPECT_EQ(job.os_name, "");

  write_file("vbox_job.xml",
             body + std::string(kMaxJobFileBytes - body.size() - 11, ' ') + "</vbox_job>");
  EXPECT_EQ(parse(), 0) << messages;
  EXPECT_EQ(job.os_name, "big");
}

// The reader stands just after "<port_forward>" of `rest`.
struct PortForwardCase {
  const char* name;
  const char* rest;
  int result;
  std::vector<PORT_MAPPING> added;
  const char* message;
};

void PrintTo(const PortForwardCase& c, std::ostream* os) { *os << c.name; }

class PortForwardTest : public ::testing::TestWithParam<PortForwardCase> {};

TEST_P(PortForwardTest, AppendsOnlyOnSuccess) {
  const PortForwardCase& c = GetParam();
  std::string text = c.rest;
  FILE* file = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(file, nullptr);
  STREAM_IO stream;
  stream.attach_file(file);
  XML_READER reader(stream);
  JOB_DESCRIPTION job;
  job.port_mappings.push_back(PORT_MAPPING{1, 2, false});  // kept whatever happens
  testing::internal::CaptureStderr();
  int result = parse_port_forward(job, reader);
  std::string messages = testing::internal::GetCapturedStderr();
  fclose(file);
  EXPECT_EQ(result, c.result);
  ASSERT_EQ(job.port_mappings.size(), 1 + c.added.size()) << messages;
  for (size_t i = 0; i < c.added.size(); ++i) {
    EXPECT_EQ(job.port_mappings[i + 1].host_port, c.added[i].host_port) << i;
    EXPECT_EQ(job.port_mappings[i + 1].guest_port, c.added[i].guest_port) << i;
    EXPECT_EQ(job.port_mappings[i + 1].is_remote, c.added[i].is_remote) << i;
  }
  if (*c.message) {
    EXPECT_EQ(messages, c.message);
  } else {
    EXPECT_EQ(messages, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortForwardTest,
    ::testing::Values(PortForwardCase{"Single",
                                      "<host_port>8080</host_port><guest_port>80</guest_port>"
                                      "</port_forward>",
                                      0,
                                      {{8080, 80, false}},
                                      ""},
                      PortForwardCase{"Range",
                                      "<nports>3</nports><host_port>900</host_port>"
                                      "<guest_port>80</guest_port></port_forward>",
                                      0,
                                      {{900, 80, false}, {901, 81, false}, {902, 82, false}},
                                      ""},
                      PortForwardCase{"RemoteRange",
                                      "<is_remote/><host_port>0x10</host_port>"
                                      "<guest_port>010</guest_port><nports>2</nports>"
                                      "</port_forward>",
                                      0,
                                      {{16, 8, true}, {17, 9, true}},
                                      ""},
                      PortForwardCase{"RemoteZero",
                                      "<is_remote>0</is_remote><host_port>5</host_port>"
                                      "<guest_port>6</guest_port></port_forward>",
                                      0,
                                      {{5, 6, false}},
                                      ""},
                      PortForwardCase{"NoHostPort",
                                      "<guest_port>80</guest_port></port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: unspecified host port\n"},
                      PortForwardCase{"NoGuestPort",
                                      "<host_port>80</host_port></port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: unspecified guest port\n"},
                      PortForwardCase{"NoPortsAtAll",
                                      "</port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: unspecified host port\n"},
                      PortForwardCase{"ZeroCount",
                                      "<host_port>1</host_port><guest_port>2</guest_port>"
                                      "<nports>0</nports></port_forward>",
                                      0,
                                      {},
                                      ""},
                      PortForwardCase{"NegativeCount",
                                      "<host_port>1</host_port><guest_port>2</guest_port>"
                                      "<nports>-4</nports></port_forward>",
                                      0,
                                      {},
                                      ""},
                      PortForwardCase{
                          "UnknownChild",
                          "<host_port>1</host_port><proto>tcp</proto>"
                          "<guest_port>2</guest_port></port_forward>",
                          0,
                          {{1, 2, false}},
                          "parse_port_forward: unparsed proto\nparse_port_forward: unparsed tcp\n"
                          "parse_port_forward: unparsed /proto\n"},
                      PortForwardCase{"EndOfInput",
                                      "<host_port>1</host_port><guest_port>2</guest_port>",
                                      kErrXmlParse,
                                      {},
                                      ""},
                      PortForwardCase{"LastPortIsHighest",
                                      "<host_port>65534</host_port>"
                                      "<guest_port>1</guest_port><nports>2</nports>"
                                      "</port_forward>",
                                      0,
                                      {{65534, 1, false}, {65535, 2, false}},
                                      ""},
                      PortForwardCase{"RangePastHighestPort",
                                      "<host_port>65535</host_port>"
                                      "<guest_port>1</guest_port><nports>2</nports>"
                                      "</port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: port range outside 1-65535\n"},
                      PortForwardCase{"HugeCount",
                                      "<host_port>1</host_port><guest_port>1</guest_port>"
                                      "<nports>2000000000</nports></port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: port range outside 1-65535\n"},
                      PortForwardCase{"IntMaxPort",
                                      "<host_port>2147483647</host_port>"
                                      "<guest_port>1</guest_port><nports>2</nports>"
                                      "</port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: port range outside 1-65535\n"},
                      PortForwardCase{"NegativePort",
                                      "<host_port>-80</host_port><guest_port>80</guest_port>"
                                      "</port_forward>",
                                      kErrXmlParse,
                                      {},
                                      "parse_port_forward: port range outside 1-65535\n"}),
    [](const ::testing::TestParamInfo<PortForwardCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
