#include "tools/volunteer_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/check_run.h"
#include "tools/check_testutil.h"
#include "tools/vbox_os_types.h"

namespace {

// Line 1 is <vbox_job>; the case's body starts on line 2.
CHECK_RESULT check_body(const std::string& body) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  CHECK_OPTIONS options;
  options.job_path = dir.write_job(body);
  options.slot_dir = dir.path;
  options.make_plan = false;
  // ReaderMessageOnTheSameTagJoinsTheFinding expects one diagnostic in all, so a code that does
  // not come from the body has to be left out here.
  options.ignored_codes = {"unchecked-plan"};
  CHECK_RESULT result;
  run_check(options, result);
  return result;
}

std::string describe(const CHECK_RESULT& result) {
  std::string text;
  for (const DIAGNOSTIC& d : result.diagnostics) {
    text += std::to_string(d.line) + ":" + std::to_string(d.column) + " " + d.code + ": " +
            d.message + "\n";
  }
  return text;
}

// The pointers go into result.diagnostics, so `result` must stay alive and unchanged while they
// are used.
std::vector<const DIAGNOSTIC*> with_code(const CHECK_RESULT& result, const std::string& code) {
  std::vector<const DIAGNOSTIC*> found;
  for (const DIAGNOSTIC& d : result.diagnostics) {
    if (d.code == code) found.push_back(&d);
  }
  return found;
}

const char kBase[] =
    "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
    "<job_duration>3600</job_duration>\n";

// `line` and `column` count from 1 and give the start of the opening tag, not of the value. `says`
// need only be a part of the message. `name` becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct VOLUNTEER_CASE {
  const char* name;
  const char* body;  // after kBase, from line 3
  const char* code;
  SEVERITY severity;
  int line;
  int column;
  const char* says;
};

// Columns follow from what stands before the tag: <port_forward> has 14 characters and
// <is_remote/> 12, so the <host_port> of RemoteForward is in column 27. The memory cases fall into
// the three ranges reported: 0 and 2 are below 4, 16 and 63 below 64, 16384 above 4096. Ubuntu64
// is one edit from its hint, and linux26 differs from its own by case alone.
const VOLUNTEER_CASE kCases[] = {
    {"PrivilegedForward",
     "<enable_network/>\n<port_forward>\n  <host_port>80</host_port><guest_port>80</guest_port>\n"
     "</port_forward>\n",
     "host-port-privileged", SEVERITY::kWarning, 5, 3, "host port 80 is below 1024"},
    {"PrivilegedWebPort",
     "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
     "  <pf_host_port>443</pf_host_port>\n",
     "host-port-privileged", SEVERITY::kWarning, 5, 3, "host port 443 is below 1024"},
    {"RemoteForward",
     "<enable_network/>\n<port_forward><is_remote/><host_port>2222</host_port>"
     "<guest_port>22</guest_port></port_forward>\n",
     "port-forward-remote", SEVERITY::kWarning, 4, 27,
     "others on their network reach guest port 22"},
    {"NegativeDuration", "<job_duration>-5</job_duration>\n", "negative-time", SEVERITY::kError, 3,
     1, "<job_duration> -5 is negative"},
    {"NegativeInterval", "  <minimum_checkpoint_interval>-1e3</minimum_checkpoint_interval>\n",
     "negative-time", SEVERITY::kError, 3, 3, "<minimum_checkpoint_interval> -1e3 is negative"},
    {"LargeMemory", "<memory_size_mb>16384</memory_size_mb>\n", "memory-large", SEVERITY::kWarning,
     3, 1, "16384 asks for 16.0 GB"},
    {"MemoryVirtualBoxRefuses", "<memory_size_mb>2</memory_size_mb>\n", "memory-too-small",
     SEVERITY::kError, 3, 1, "below the 4 MB VirtualBox accepts"},
    {"MemoryOfNoMegabytes", "<memory_size_mb>0</memory_size_mb>\n", "memory-too-small",
     SEVERITY::kError, 3, 1, "(0 GB is 0)"},
    {"MemoryInGigabytes", "  <memory_size_mb>16</memory_size_mb>\n", "memory-small",
     SEVERITY::kWarning, 3, 3, "probably GB written as MB (16 GB is 16384)"},
    {"MemoryJustTooSmall", "<memory_size_mb>63</memory_size_mb>\n", "memory-small",
     SEVERITY::kWarning, 3, 1, "63 MB is too little"},
    {"CheckpointEveryTime", "<minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n",
     "checkpoint-interval-zero", SEVERITY::kWarning, 3, 1, "with no least interval"},
    {"UnknownOsType", "<os_name>Ubuntu64</os_name>\n", "os-name-unknown", SEVERITY::kError, 3, 1,
     "(did you mean Ubuntu_64?)"},
    {"OsTypeInTheWrongCase", "<os_name>linux26</os_name>\n", "os-name-unknown", SEVERITY::kError, 3,
     1, "(did you mean Linux26?)"},
    {"OsTypeFarFromAny", "<os_name>Plan9</os_name>\n", "os-name-unknown", SEVERITY::kError, 3, 1,
     "VirtualBox refuses to create a VM"},
    {"OctalPort", "<enable_network/><pf_guest_port>0100</pf_guest_port>\n", "int-octal",
     SEVERITY::kWarning, 3, 18, "reads it as an octal number: 64, not 100"},
    {"OctalWithoutOctalDigits",
     "<enable_network/>\n<port_forward><host_port>08080</host_port><guest_port>80</guest_port>"
     "</port_forward>\n",
     "int-octal", SEVERITY::kWarning, 4, 15, "8 and 9 are no octal digits"},
};

class VolunteerCheckTest : public ::testing::TestWithParam<VOLUNTEER_CASE> {};

TEST_P(VolunteerCheckTest, ReportsTheFindingAtItsElement) {
  const VOLUNTEER_CASE& c = GetParam();
  CHECK_RESULT result = check_body(std::string(kBase) + c.body);
  std::vector<const DIAGNOSTIC*> found = with_code(result, c.code);
  // A miss and a repeat both fail, and the ASSERT stops the test before found[0] is read from an
  // empty list.
  ASSERT_EQ(found.size(), 1u) << describe(result);
  EXPECT_EQ(found[0]->severity, c.severity);
  EXPECT_EQ(found[0]->line, c.line) << describe(result);
  EXPECT_EQ(found[0]->column, c.column) << describe(result);
  EXPECT_NE(found[0]->message.find(c.says), std::string::npos) << found[0]->message;
}

// The prefix names the suite Findings/VolunteerCheckTest. That keeps it apart from the plain TESTs
// below, which use the same suite name without this fixture; GoogleTest does not let one suite mix
// fixture classes.
INSTANTIATE_TEST_SUITE_P(Findings, VolunteerCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A port forwarded twice is reported at every occurrence, each naming the
// other's line; the same address is an error, loopback beside all
// interfaces a warning.
TEST(VolunteerCheckTest, EveryUseOfARepeatedPortNamesTheOthers) {
  // In SameAddress the second forward covers 8079 and 8080, so it is its second port that clashes,
  // yet the finding stands at its <host_port> in column 15. In WebPortTakenByAForward the
  // pf_host_port counts as a loopback forward, hence the error, and 33 characters precede its tag,
  // hence column 34.
  struct {
    const char* name;
    const char* body;  // after kBase, from line 3
    SEVERITY severity;
    std::vector<std::pair<int, int>> places;  // line and column of each finding
    // The space after "5, 6 " in ThreeTimes pins the end of the list: a further line number there
    // would fail the test.
    std::vector<const char*> says;            // in each finding, in order
  } cases[] = {
      {"SameAddress",
       "<enable_network/>\n<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
       "</port_forward>\n<port_forward><host_port>8079</host_port><guest_port>79</guest_port>"
       "<nports>2</nports></port_forward>\n",
       SEVERITY::kError,
       {{4, 15}, {5, 15}},
       {"host port 8080 is also forwarded on line 5 on the same address",
        "host port 8080 is also forwarded on line 4 on the same address"}},
      {"WebPortTakenByAForward",
       "<enable_network/>\n<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
       "</port_forward>\n<pf_guest_port>80</pf_guest_port><pf_host_port>8080</pf_host_port>\n",
       SEVERITY::kError,
       {{4, 15}, {5, 34}},
       {"also forwarded on line 5", "also forwarded on line 4"}},
      {"TwoAddresses",
       "<enable_network/>\n<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
       "</port_forward>\n<port_forward><is_remote/><host_port>8080</host_port>"
       "<guest_port>81</guest_port></port_forward>\n",
       SEVERITY::kWarning,
       {{4, 15}, {5, 27}},
       {"line 5, once on all interfaces", "line 4, once on all interfaces"}},
      {"ThreeTimes",
       "<enable_network/>\n<port_forward><host_port>9000</host_port><guest_port>80</guest_port>"
       "</port_forward>\n<port_forward><host_port>9000</host_port><guest_port>81</guest_port>"
       "</port_forward>\n<port_forward><host_port>9000</host_port><guest_port>82</guest_port>"
       "</port_forward>\n",
       SEVERITY::kError,
       {{4, 15}, {5, 15}, {6, 15}},
       {"on line 5, 6 ", "on line 4, 6 ", "on line 4, 5 "}},
  };
  for (const auto& c : cases) {
    CHECK_RESULT result = check_body(std::string(kBase) + c.body);
    std::vector<const DIAGNOSTIC*> found = with_code(result, "host-port-repeated");
    // With unequal counts c.places[i] or c.says[i] could be read past the end. The ASSERT leaves
    // the whole test, so later cases do not run.
    ASSERT_EQ(found.size(), c.places.size()) << c.name << "\n" << describe(result);
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i]->severity, c.severity) << c.name;
      EXPECT_EQ(std::make_pair(found[i]->line, found[i]->column), c.places[i]) << c.name;
      EXPECT_NE(found[i]->message.find(c.says[i]), std::string::npos)
          << c.name << ": " << found[i]->message;
    }
  }
}

// Every forward of a privileged port is reported, not the first alone.
TEST(VolunteerCheckTest, EveryPrivilegedForwardIsReported) {
  CHECK_RESULT result = check_body(
      std::string(kBase) +
      "<enable_network/>\n<port_forward><host_port>80</host_port><guest_port>80</guest_port>"
      "</port_forward>\n<port_forward><is_remote/><host_port>80</host_port>"
      "<guest_port>81</guest_port></port_forward>\n"
      "<port_forward><host_port>443</host_port><guest_port>443</guest_port></port_forward>\n");
  std::vector<const DIAGNOSTIC*> found = with_code(result, "host-port-privileged");
  ASSERT_EQ(found.size(), 3u) << describe(result);
  EXPECT_EQ(found[0]->line, 4);
  EXPECT_EQ(found[1]->line, 5);
  EXPECT_EQ(found[2]->line, 6);
  EXPECT_NE(found[2]->message.find("host port 443"), std::string::npos) << found[2]->message;
}

// What looks alike but is sound gets nothing.
TEST(VolunteerCheckTest, SoundLookalikesGetNothing) {
  // Several bodies sit right on a limit: 4096 MB is not yet large, 64 MB no longer small, and port
  // 1024 not privileged. 0600 and 04096 have a leading 0, but durations and memory are read as
  // decimal and check_octal does not look at them. 0x50 is hexadecimal, and a pf_host_port of 0
  // means no forward, not a port below 1024.
  const char* const bodies[] = {
      "<job_duration>0600</job_duration><minimum_checkpoint_interval>0</minimum_checkpoint_"
      "interval>\n",
      "<memory_size_mb>04096</memory_size_mb>\n",
      "<os_name>Windows10_64</os_name><memory_size_mb>4096</memory_size_mb>\n",
      "<memory_size_mb>64</memory_size_mb><minimum_checkpoint_interval>1</minimum_checkpoint_"
      "interval>\n",
      "<enable_network/><port_forward><host_port>1024</host_port><guest_port>22</guest_port>"
      "</port_forward><pf_guest_port>0x50</pf_guest_port><pf_host_port>0</pf_host_port>\n",
      // Without the network no forward is made, so none can clash.
      "<port_forward><host_port>80</host_port><guest_port>80</guest_port></port_forward>"
      "<port_forward><host_port>80</host_port><guest_port>81</guest_port></port_forward>\n",
  };
  for (const char* body : bodies) {
    CHECK_RESULT result = check_body(std::string(kBase) + body);
    // Only these codes are looked for: the interval of 0 in the first body does raise
    // checkpoint-interval-zero. A new check's code has to be added here to be covered.
    for (const char* code :
         {"int-octal", "negative-time", "memory-large", "memory-small", "memory-too-small",
          "os-name-unknown", "host-port-privileged", "host-port-repeated"}) {
      EXPECT_TRUE(with_code(result, code).empty()) << body << "\n" << describe(result);
    }
  }
}

// A forward of several ports is one element: one finding of each kind.
TEST(VolunteerCheckTest, RangeOfPortsIsOneFinding) {
  // The forward becomes ports 80, 81 and 82, each remote and below 1024, with one <host_port> tag
  // between them. Both codes are thus raised three times at one position and reduced to one
  // apiece, but not merged with each other.
  CHECK_RESULT result = check_body(std::string(kBase) +
                                   "<enable_network/><port_forward><is_remote/>"
                                   "<host_port>80</host_port><guest_port>80</guest_port>"
                                   "<nports>3</nports></port_forward>\n");
  EXPECT_EQ(with_code(result, "host-port-privileged").size(), 1u) << describe(result);
  EXPECT_EQ(with_code(result, "port-forward-remote").size(), 1u) << describe(result);
}

// The reader's own message about the same element joins the finding.
TEST(VolunteerCheckTest, ReaderMessageOnTheSameTagJoinsTheFinding) {
  CHECK_RESULT result =
      check_body(std::string(kBase) + "<enable_network/><pf_guest_port>080</pf_guest_port>\n");
  // The reader cannot take 080, but check_octal works on the tokens and still sees it. Counting
  // over all codes shows that the reader's complaint is no diagnostic of its own; it has to turn
  // up in `printed` instead.
  ASSERT_EQ(result.diagnostics.size(), 1u) << describe(result);
  EXPECT_EQ(result.diagnostics[0].code, "int-octal");
  EXPECT_NE(result.diagnostics[0].printed.find("unexpected tag pf_guest_port"), std::string::npos)
      << result.diagnostics[0].printed;
}

TEST(VolunteerCheckTest, OsTypeListHoldsBothWidths) {
  for (const char* id : {"Linux26", "Linux26_64", "Ubuntu_64", "Windows10_64", "Other", "DOS"}) {
    EXPECT_TRUE(is_vbox_os_type(id)) << id;
  }
  // Ids match exactly, so linux26 fails by its case alone. DOS is an id and DOS_64 is not: a
  // 64-bit id cannot be made up by adding the suffix.
  for (const char* id : {"Windows2016", "DOS_64", "linux26", ""}) {
    EXPECT_FALSE(is_vbox_os_type(id)) << id;
  }
}

}  // namespace
