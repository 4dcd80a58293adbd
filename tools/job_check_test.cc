/*
 * Runs the job checker on small job files written into scratch directories and compares the
 * resulting diagnostics by code, line, severity, message and exit status. Many tests go through
 * check(), which fixes the options and calls run_check; those that need a host, init data or
 * another image index fill CHECK_OPTIONS themselves. One test skips run_check and feeds a printed
 * message straight to locate_reader_messages. Several tables hold only what is appended to a
 * shared sound job, so their expected lines depend on that job's length. No files pass from one
 * test to another, as each makes its own SCRATCH_DIR.
 */
#include "tools/job_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/check_run.h"
#include "tools/check_testutil.h"

namespace {

const char kSoundBody[] =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>512</memory_size_mb>\n"
    "  <job_duration>3600</job_duration>\n";

// With `with_slot` false, slot_dir is left unset and no missing image is reported. Otherwise the
// slot is the scratch directory itself, so a test must write vm_image.vdi there first or accept an
// image-missing error.
CHECK_RESULT check(const SCRATCH_DIR& dir, const std::string& job_path, bool with_slot = true) {
  CHECK_OPTIONS options;
  options.job_path = job_path;
  options.make_plan = false;
  // Keeps the result to findings about the job itself. Tests that count diagnostics, or expect
  // none, depend on it.
  options.ignored_codes = {"unchecked-plan"};
  if (with_slot) options.slot_dir = dir.path;
  CHECK_RESULT result;
  run_check(options, result);
  return result;
}

// One line for each diagnostic, in the result's order, starting like "5 os-64-bit: ". It is
// streamed into assertions so that a failure shows everything that was found, not just the one
// value that differed.
std::string describe(const CHECK_RESULT& result) {
  std::string text;
  for (const DIAGNOSTIC& d : result.diagnostics) {
    text += std::to_string(d.line) + " " + d.code + ": " + d.message + "\n";
  }
  return text;
}

// Returns the first diagnostic with this code, so a second one with the same code goes unseen. The
// pointer leads into result.diagnostics: it is valid only while that result lives and its vector
// is unchanged.
const DIAGNOSTIC* find_code(const CHECK_RESULT& result, const std::string& code) {
  for (const DIAGNOSTIC& d : result.diagnostics) {
    if (d.code == code) return &d;
  }
  return nullptr;
}

// The ground the other tests stand on: the base job with its image gives no finding, so what they
// see comes from the lines they add or the files they leave out.
TEST(JobCheckTest, SoundJobHasNoDiagnostics) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  CHECK_RESULT result = check(dir, dir.write_job(kSoundBody));
  EXPECT_TRUE(result.diagnostics.empty()) << describe(result);
  EXPECT_EQ(check_exit_status(result), kCheckExitSound);
}

struct FINDING_CASE {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores, or GoogleTest rejects it.
  const char* name;
  const char* body;       // follows the sound job's three elements (lines 2 to 4)
  // Needed where a row's job expects a further image: a missing one is an error and would turn a
  // warning row's exit status into that of errors.
  const char* slot_file;  // written into the slot besides vm_image.vdi, or null
  const char* code;
  // Also fixes the expected exit status, so a kWarning row fails if the job gives any error
  // besides.
  SEVERITY severity;
  int line;
};

// Line 5 is the first line after the sound job's elements.
const FINDING_CASE kFindings[] = {
    {"UnexpectedTag", "  <colour>red</colour>\n", nullptr, "unexpected-tag", SEVERITY::kWarning, 5},
    {"StrayText", "\n  stray words\n", nullptr, "unexpected-text", SEVERITY::kWarning, 6},
    {"UnreadableNumber", "  <job_duration>soon</job_duration>\n", nullptr, "unreadable-value",
     SEVERITY::kWarning, 5},
    {"PortForwardWithoutHostPort",
     "  <enable_network/>\n  <port_forward>\n    <guest_port>22</guest_port>\n"
     "  </port_forward>\n",
     nullptr, "port-forward-incomplete", SEVERITY::kWarning, 8},
    {"PortForwardOutOfRange",
     "  <enable_network/>\n  <port_forward><host_port>65535</host_port>"
     "<guest_port>22</guest_port><nports>2</nports></port_forward>\n",
     nullptr, "port-forward-range", SEVERITY::kWarning, 6},
    {"PortForwardUnknownChild",
     "  <enable_network/>\n  <port_forward><host_port>2222</host_port>\n"
     "  <guest_port>22</guest_port><proto>tcp</proto></port_forward>\n",
     nullptr, "port-forward-unparsed", SEVERITY::kWarning, 7},
    {"SharedNameWithSlash",
     "  <enable_shared_directory/>\n  <copy_to_shared>../init_data.xml</copy_to_shared>\n", nullptr,
     "shared-name-refused", SEVERITY::kWarning, 6},
    {"EmptyTriggerName",
     "  <enable_shared_directory/>\n  <trickle_trigger_file></trickle_trigger_file>\n", nullptr,
     "shared-name-refused", SEVERITY::kWarning, 6},
    {"TooLongCompletionTrigger",
     "  <enable_shared_directory/>\n  <completion_trigger_file>"
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
     "</completion_trigger_file>\n",
     nullptr, "shared-name-refused", SEVERITY::kWarning, 6},
    {"TriggerWithoutSharedDirectory", "  <completion_trigger_file>done</completion_trigger_file>\n",
     nullptr, "shared-directory-disabled", SEVERITY::kWarning, 5},
    {"CopiedFileNotShipped",
     "  <enable_shared_directory/>\n  <copy_to_shared>input.dat</copy_to_shared>\n", nullptr,
     "copy-to-shared-missing", SEVERITY::kWarning, 6},
    {"GuestPortWithoutNetwork", "  <pf_guest_port>80</pf_guest_port>\n", nullptr,
     "port-forward-without-network", SEVERITY::kWarning, 5},
    {"PortForwardWithoutNetwork",
     "  <port_forward><host_port>2222</host_port><guest_port>22</guest_port></port_forward>\n",
     nullptr, "port-forward-without-network", SEVERITY::kWarning, 5},
    {"HostPortAlone", "  <enable_network/>\n  <pf_host_port>8080</pf_host_port>\n", nullptr,
     "pf-host-port-unused", SEVERITY::kWarning, 6},
    {"RemoteDesktop", "  <enable_remotedesktop/>\n", nullptr, "remote-desktop-extension-pack",
     SEVERITY::kWarning, 5},
    {"CacheDiskWithoutIso", "  <enable_cache_disk/>\n", "vm_cache.vdi", "cache-disk-unused",
     SEVERITY::kWarning, 5},
    {"OsNameTwice", "  <os_name>Debian</os_name>\n", nullptr, "element-repeated",
     SEVERITY::kWarning, 5},
    {"SixtyFourBitOs", "  <os_name>Ubuntu_64</os_name>\n", nullptr, "os-64-bit", SEVERITY::kWarning,
     5},
    {"MemoryWithUnit", "  <memory_size_mb>2GB</memory_size_mb>\n", nullptr,
     "memory-size-not-a-number", SEVERITY::kError, 5},
    {"MemoryEmpty", "  <memory_size_mb></memory_size_mb>\n", nullptr, "memory-size-missing",
     SEVERITY::kError, 5},
    {"IsoNotShipped", "  <enable_isocontextualization/>\n", nullptr, "image-missing",
     SEVERITY::kError, 0},
};

// Has no members: the row comes from GetParam() and the scratch directory is made anew in the test
// body.
class JobFindingTest : public ::testing::TestWithParam<FINDING_CASE> {};

TEST_P(JobFindingTest, ReportsTheFindingOnItsLine) {
  const FINDING_CASE& c = GetParam();
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  if (c.slot_file) dir.write(c.slot_file, "x");
  CHECK_RESULT result = check(dir, dir.write_job(std::string(kSoundBody) + c.body));
  // Looks the finding up by code and tolerates others beside it, since rows such as OsNameTwice
  // and UnreadableNumber repeat an element the sound job already has. OneMistakeTest is the one
  // that demands a single diagnostic.
  const DIAGNOSTIC* d = find_code(result, c.code);
  ASSERT_NE(d, nullptr) << describe(result);
  EXPECT_EQ(d->severity, c.severity);
  EXPECT_EQ(d->line, c.line) << describe(result);
  EXPECT_EQ(check_exit_status(result),
            c.severity == SEVERITY::kError ? kCheckExitErrors : kCheckExitWarnings);
}

// The lambda names each instance after its row instead of its index, so a failure reads
// ReportsTheFindingOnItsLine/OsNameTwice.
INSTANTIATE_TEST_SUITE_P(Findings, JobFindingTest, ::testing::ValuesIn(kFindings),
                         [](const auto& info) { return std::string(info.param.name); });

// The same slot without an image is checked twice. Each result is a temporary that dies at the end
// of its statement, so the pointer from find_code may be compared with null there but not kept.
TEST(JobCheckTest, DiskImageMissingOnlyWhenTheSlotIsChecked) {
  SCRATCH_DIR dir;
  std::string job = dir.write_job(kSoundBody);
  EXPECT_NE(find_code(check(dir, job), "image-missing"), nullptr);
  EXPECT_EQ(find_code(check(dir, job, false), "image-missing"), nullptr);
}

// An image shipped under another name than the one vmpilot builds from is
// one finding that names both, with the --vmimage that would take it.
TEST(JobCheckTest, ImageUnderAnotherNameGetsItsHint) {
  struct {
    const char* slot_image;  // the one image in the slot, or null
    // 0 stands for vm_image.vdi and n for vm_image_n.vdi, so index 3 expects vm_image_3.vdi.
    int vm_image_index;
    const char* code;  // null: no finding about the image
    // A part of the message that must be present. Two rows with the same setup check two parts of
    // one message: which name is wanted, and what would make the shipped image fit. The
    // vm_cache.vdi row shows that a cache image does not count as a misnamed disk image.
    const char* hint;
  } cases[] = {
      {"vm_image_1.vdi", 0, "image-other-name", "vm_image.vdi is not in "},
      {"vm_image_1.vdi", 0, "image-other-name", "runs with --vmimage 1"},
      {"vm_image.vdi", 3, "image-other-name", "vm_image_3.vdi is not in "},
      {"vm_image.vdi", 3, "image-other-name", "runs without --vmimage"},
      {"disk.vdi", 0, "image-other-name", "ship the image under that name"},
      {"vm_cache.vdi", 0, "image-missing", "vm_image.vdi is not in "},
      {nullptr, 0, "image-missing", "vm_image.vdi is not in "},
      {"vm_image_1.vdi", 1, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCRATCH_DIR dir;
    if (c.slot_image) dir.write(c.slot_image, "disk");
    // Filled by hand because check() has no way to pass an image index. Findings outside the two
    // image codes do not matter here, so none are ignored.
    CHECK_OPTIONS options;
    options.job_path = dir.write_job(kSoundBody);
    options.make_plan = false;
    options.slot_dir = dir.path;
    options.vm_image_index = c.vm_image_index;
    CHECK_RESULT result;
    run_check(options, result);
    std::string where = std::string(c.slot_image ? c.slot_image : "no image") + " --vmimage " +
                        std::to_string(c.vm_image_index);
    const DIAGNOSTIC* missing = find_code(result, "image-missing");
    const DIAGNOSTIC* other = find_code(result, "image-other-name");
    // A row without a code expects neither finding; its hint is not looked at.
    if (!c.code) {
      EXPECT_EQ(missing, nullptr) << where;
      EXPECT_EQ(other, nullptr) << where;
      continue;
    }
    // One finding for the one mistake.
    EXPECT_EQ((missing != nullptr) + (other != nullptr), 1) << where << describe(result);
    const DIAGNOSTIC* d = find_code(result, c.code);
    // A failed ASSERT leaves the whole test function, so the rows after this one are not run. It
    // is needed because d is dereferenced next.
    ASSERT_NE(d, nullptr) << where << describe(result);
    EXPECT_EQ(d->severity, SEVERITY::kError) << where;
    EXPECT_NE(d->message.find(c.hint), std::string::npos) << where << ": " << d->message;
  }
}

TEST(JobCheckTest, EveryReaderMessageIsReportedInFileOrder) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  // "x" is both a value and, on line 5, stray text: the stray one is meant.
  CHECK_RESULT result =
      check(dir, dir.write_job(std::string(kSoundBody) + "  <fraction_done_filename>x"
                                                         "</fraction_done_filename>\n"
                                                         "  x\n"
                                                         "  <os_nme>Linux26</os_nme>\n"));
  std::vector<std::string> seen;
  for (const DIAGNOSTIC& d : result.diagnostics) {
    // Findings the checker makes by itself have an empty `printed` and are left out. Comparing the
    // whole list then tests order, number and grouping at once.
    if (!d.printed.empty()) seen.push_back(std::to_string(d.line) + " " + d.printed);
  }
  // The misspelt element is one mistake: one diagnostic with all three of
  // the reader's messages.
  std::vector<std::string> expected = {"6 parse_job_file(): unexpected text x",
                                       "7 parse_job_file(): unexpected tag os_nme\n"
                                       "parse_job_file(): unexpected text Linux26\n"
                                       "parse_job_file(): unexpected tag /os_nme"};
  EXPECT_EQ(seen, expected);
  // The same diagnostic that folds the three messages must also carry the suggestion: os_nme is
  // one letter short of os_name.
  const DIAGNOSTIC* typo = find_code(result, "unexpected-tag");
  ASSERT_NE(typo, nullptr);
  EXPECT_NE(typo->message.find("did you mean <os_name>?"), std::string::npos) << typo->message;
}

TEST(JobCheckTest, TextOverSeveralLinesIsReportedWhereItStarts) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  CHECK_RESULT result = check(
      dir, dir.write_job(std::string(kSoundBody) + "  <!-- a\ncomment -->\n  first\n  second\n"));
  const DIAGNOSTIC* d = find_code(result, "unexpected-text");
  ASSERT_NE(d, nullptr) << describe(result);
  EXPECT_EQ(d->line, 7);
  EXPECT_NE(d->printed.find("first\n  second"), std::string::npos) << d->printed;
}

struct BROKEN_CASE {
  const char* name;
  // A null byte would cut the text short, so the Binary row does without one. Its first byte is a
  // literal of its own because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  const char* text;
  const char* code;
  int line;
};

// Files vmpilot cannot read at all (kErrXmlParse): one error each, where the fault is.
const BROKEN_CASE kBroken[] = {
    {"WrongRoot", "<?xml version=\"1.0\"?>\n\n<job>\n</job>\n", "root-not-vbox_job", 3},
    {"NoEndTag", "<vbox_job>\n<os_name>Linux26</os_name>\n", "xml-unclosed-element", 1},
    {"ElementCutOff", "<vbox_job>\n<port_forward>\n<host_port>1</host_port>\n</vbox_job>\n",
     "xml-unclosed-element", 2},
    {"Empty", "", "xml-empty", 1},
    {"Blanks", "  \n\n", "xml-empty", 1},
    {"NotXml", "os_name=Linux26\nmemory_size_mb=512\n", "xml-not-xml", 1},
    {"Binary",
     "\x7f"
     "ELF\x02\x01\x01\x03\x04\x05\x06\x07\x08\x0e\x0f",
     "xml-binary", 1},
    {"UnterminatedComment", "<vbox_job>\n<!-- <os_name>Linux26</os_name>\n</vbox_job>\n",
     "xml-unterminated-comment", 2},
    {"LastTagCutOff", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job", "xml-tag-cut-off", 3},
};

class BrokenJobTest : public ::testing::TestWithParam<BROKEN_CASE> {};

TEST_P(BrokenJobTest, IsAnErrorAndHasNoPlan) {
  const BROKEN_CASE& c = GetParam();
  SCRATCH_DIR dir;
  CHECK_OPTIONS options;
  options.job_path = dir.write("vbox_job.xml", c.text);
  // check() turns the plan off; here a simulator directory is given and make_plan keeps its
  // default, so it is run_check that has to leave the plan out because the file cannot be read.
  options.sim_dir = test_sim_dir();
  CHECK_RESULT result;
  run_check(options, result);
  const DIAGNOSTIC* d = find_code(result, c.code);
  ASSERT_NE(d, nullptr) << describe(result);
  EXPECT_EQ(d->line, c.line);
  EXPECT_EQ(check_exit_status(result), kCheckExitErrors);
  EXPECT_FALSE(result.plan_made);
}

INSTANTIATE_TEST_SUITE_P(Broken, BrokenJobTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals add up instead of stopping at the first: with the same init data, which asks for both a
// sandbox and a window, 4.3.0 is expected to give one more than 5.0.0.
TEST(JobCheckTest, HostsVmpilotRefusesAreErrors) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  std::string init_data = dir.write("init_data.xml",
                                    "<app_init_data>\n<using_sandbox>1</using_sandbox>\n"
                                    "<vbox_window>1</vbox_window>\n</app_init_data>\n");
  struct {
    const char* vbox_version;
    bool sandbox_with_window;
    int refusals;
  } cases[] = {{"5.2.44r139111", false, 0},
               {"4.2.60r1", false, 1},
               {"4.3.0r91033", true, 2},
               {"5.0.0r1", true, 1}};
  for (const auto& c : cases) {
    CHECK_OPTIONS options;
    options.job_path = dir.write_job(kSoundBody);
    options.slot_dir = dir.path;
    options.sim_dir = test_sim_dir();
    options.vbox_version = c.vbox_version;
    // Rows without the flag run with no init data at all, so their count depends on the VirtualBox
    // version alone.
    if (c.sandbox_with_window) options.init_data_path = init_data;
    CHECK_RESULT result;
    run_check(options, result);
    int refusals = 0;
    // The comparison yields 0 or 1, so the sum is the number of diagnostics with this code.
    for (const DIAGNOSTIC& d : result.diagnostics) refusals += d.code == "host-refused";
    EXPECT_EQ(refusals, c.refusals) << c.vbox_version << "\n" << describe(result);
  }
}

// The build's plan for the host decides: a 64-bit guest where vmpilot turns
// acceleration off is refused, with what vmpilot prints about it; a 32-bit
// guest, or a host that keeps acceleration on, is no finding.
TEST(JobCheckTest, SixtyFourBitGuestIsRefusedWhereTheBuildWouldStop) {
  // The start of the expected message. The reasons below each begin with a newline so they can be
  // appended in the order they should appear, hypervisor before legacy.
  const std::string refused =
      "OS type Ubuntu_64 is 64-bit and needs hardware acceleration, which vmpilot turns off on "
      "this host: the build stops with -178 and the task exits temporarily (\"Please upgrade "
      "ZOREN to the latest version.\")";
  const std::string hypervisor =
      "\n  Running under Hypervisor. Disabling VirtualBox hardware acceleration support.";
  const std::string legacy =
      "\n  Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
      "support.\n  NOTE: Upgrading to ZOREN 7.2.16 or better may re-enable hardware "
      "acceleration.";
  // The second row differs from the first only in client version and CPU count, and gains the
  // legacy reason. The last row repeats the first row's host with a 32-bit guest and expects
  // nothing.
  struct {
    const char* os_name;
    const char* features;
    const char* client;
    double ncpus;
    std::string message;  // empty: no finding
  } cases[] = {
      {"Ubuntu_64", "vmx hypervisor", "7.24.0", 2, refused + hypervisor},
      {"Ubuntu_64", "vmx hypervisor", "7.2.16", 1, refused + hypervisor + legacy},
      {"Ubuntu_64", "svm", "7.2.17", 1, ""},
      {"Linux26", "vmx hypervisor", "7.24.0", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os_name) + " " + c.features + " " + c.client);
    SCRATCH_DIR dir;
    dir.write("vm_image.vdi", "disk");
    CHECK_OPTIONS options;
    options.job_path = dir.write_job(std::string("  <os_name>") + c.os_name +
                                     "</os_name>\n  <memory_size_mb>512</memory_size_mb>\n"
                                     "  <job_duration>3600</job_duration>\n");
    options.slot_dir = dir.path;
    options.make_plan = false;
    // A 64-bit OS name brings its own general warning; it is ignored so that the output of a
    // failure shows what matters here.
    options.ignored_codes = {"unchecked-plan", "os-64-bit"};
    options.cpu_features = c.features;
    options.cpu_features_given = true;
    options.client_version = c.client;
    options.ncpus = c.ncpus;
    CHECK_RESULT result;
    run_check(options, result);
    const DIAGNOSTIC* d = find_code(result, "acceleration-unavailable");
    if (c.message.empty()) {
      EXPECT_EQ(d, nullptr) << describe(result);
    } else {
      ASSERT_NE(d, nullptr) << describe(result);
      // Compares the whole text, so a reason too many, one missing or a changed order fails.
      EXPECT_EQ(d->message, c.message);
      EXPECT_EQ(d->line, 2);
    }
  }
}

TEST(JobCheckTest, MissingJobFileIsAnError) {
  SCRATCH_DIR dir;
  CHECK_RESULT result = check(dir, dir.path + "/absent.xml");
  ASSERT_NE(find_code(result, "job-file-unreadable"), nullptr) << describe(result);
  EXPECT_EQ(check_exit_status(result), kCheckExitErrors);
}

// The working directory belongs to the whole process, and read_job_file parses a copy in a scratch
// directory. If it did not return, relative paths used later in the same process would lead
// elsewhere.
TEST(JobCheckTest, ReadingLeavesTheWorkingDirectoryAlone) {
  SCRATCH_DIR dir;
  char before[4096];
  // getcwd returns null when the path does not fit the buffer, and the buffer's content could not
  // be compared then.
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  check(dir, dir.write_job(kSoundBody));
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

// One mistake, one diagnostic, whichever pass sees it and however many
// messages vmpilot prints for it.
struct ONE_MISTAKE_CASE {
  const char* name;
  const char* body;  // follows the sound job's three elements (lines 2 to 4)
  const char* code;
  SEVERITY severity;
  const char* says;
  // Counted as lines of `printed`. An unknown element with text gives three messages, for its
  // opening tag, its text and its closing tag; a self-closed one such as <EnableFloppyIO/> gives
  // one.
  int printed_lines;  // of vmpilot's messages folded into it
};

const ONE_MISTAKE_CASE kOneMistake[] = {
    {"UnknownElement", "  <colour>red</colour>\n", "unexpected-tag", SEVERITY::kWarning,
     "unknown element <colour>", 3},
    {"CutShortName", "  <memory_size>512</memory_size>\n", "unexpected-tag", SEVERITY::kWarning,
     "(did you mean <memory_size_mb>?)", 3},
    {"CutShortFlag", "  <enable_shared_dir/>\n", "unexpected-tag", SEVERITY::kWarning,
     "(did you mean <enable_shared_directory>?)", 1},
    {"CamelCase", "  <EnableFloppyIO/>\n", "unexpected-tag", SEVERITY::kWarning,
     "(did you mean <enable_floppyio>?)", 1},
    {"FlagWithWord", "  <enable_network>true</enable_network>\n", "unreadable-value",
     SEVERITY::kWarning, "a flag is written <enable_network/>", 2},
    {"FlagEmpty", "  <enable_floppyio></enable_floppyio>\n", "unreadable-value", SEVERITY::kWarning,
     "a flag is written <enable_floppyio/>", 1},
    {"NumberWithUnit", "  <minimum_checkpoint_interval>10min</minimum_checkpoint_interval>\n",
     "unreadable-value", SEVERITY::kWarning, "no valid double value", 2},
    {"MismatchedEndTag", "  <minimum_checkpoint_interval>60</minimum_checkpoint>\n",
     "xml-mismatched-tag", SEVERITY::kError,
     "<minimum_checkpoint_interval> on line 5 is closed by </minimum_checkpoint>", 1},
    {"TagCutOff", "  <fraction_done_filename>progress</fraction_done_filename\n  <colour/>\n",
     "xml-tag-cut-off", SEVERITY::kError, "runs into the next tag, on line 6", 1},
    // A misspelt child of port_forward, and the forward it leaves without a
    // port: one mistake.
    {"MisspeltForwardChild",
     "  "
     "<enable_network/><port_forward><hostport>8080</hostport><guest_port>80</guest_port></"
     "port_forward>\n",
     "port-forward-unparsed", SEVERITY::kWarning,
     "(did you mean <host_port>?): the forward has no host_port, so vmpilot ignores the whole "
     "forward",
     4},
    {"ForwardChildWithBadValue",
     "  "
     "<enable_network/><port_forward><host_port>8080</host_port><guest_port>http</guest_port></"
     "port_forward>\n",
     "port-forward-unparsed", SEVERITY::kWarning,
     "<guest_port> in port_forward holds no valid int value; vmpilot ignores it: the forward "
     "has no guest_port",
     3},
    {"UnknownForwardChild",
     "  <enable_network/><port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
     "<protocol>tcp</protocol></port_forward>\n",
     "port-forward-unparsed", SEVERITY::kWarning, "port_forward holds 'protocol'", 3},
};

class OneMistakeTest : public ::testing::TestWithParam<ONE_MISTAKE_CASE> {};

TEST_P(OneMistakeTest, GivesOneDiagnostic) {
  const ONE_MISTAKE_CASE& c = GetParam();
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  CHECK_RESULT result = check(dir, dir.write_job(std::string(kSoundBody) + c.body));
  // Must stop the test on failure, since the next line takes element 0. The exact count is the
  // point: the reader's messages and the checker's own passes must end in one diagnostic.
  ASSERT_EQ(result.diagnostics.size(), 1u) << describe(result);
  const DIAGNOSTIC& d = result.diagnostics[0];
  EXPECT_EQ(d.code, c.code);
  EXPECT_EQ(d.severity, c.severity);
  EXPECT_EQ(d.line, 5);
  // Columns start at 1 and 0 means not known, so this asks that the place on the line was found.
  EXPECT_GT(d.column, 0);
  EXPECT_NE(d.message.find(c.says), std::string::npos) << d.message;
  // Text without a newline at its end has one line more than it has newlines: "a\nb\nc" has two
  // and counts as 3. Empty text counts as 0.
  int printed_lines = d.printed.empty() ? 0 : 1;
  for (char ch : d.printed) printed_lines += ch == '\n';
  EXPECT_EQ(printed_lines, c.printed_lines) << d.printed;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, OneMistakeTest, ::testing::ValuesIn(kOneMistake),
                         [](const auto& info) { return std::string(info.param.name); });

// "enable", "memory" and "port" are the first words of real element names, yet too little to
// suggest one. The longer memory_size in kOneMistake does get its suggestion.
TEST(JobCheckTest, NoNearNameIsSuggestedForAnUnrelatedElement) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  for (const char* name : {"colour", "enable", "memory", "port"}) {
    CHECK_RESULT result = check(dir, dir.write_job(std::string(kSoundBody) + "<" + name + "/>\n"));
    const DIAGNOSTIC* d = find_code(result, "unexpected-tag");
    ASSERT_NE(d, nullptr) << describe(result);
    EXPECT_EQ(d->message.find("did you mean"), std::string::npos) << d->message;
  }
}

// The reader's failure and the structural fault behind it are one error.
TEST(JobCheckTest, MalformedFileIsOneErrorWithTheReadersEnd) {
  SCRATCH_DIR dir;
  CHECK_RESULT result = check(dir, dir.write("vbox_job.xml",
                                             "<vbox_job>\n  <port_forward>\n"
                                             "    <host_port>8080</host_port>\n</vbox_job>\n"));
  // The slot has no vm_image.vdi either, yet one diagnostic is expected: a job that could not be
  // parsed is not checked against the slot.
  ASSERT_EQ(result.diagnostics.size(), 1u) << describe(result);
  EXPECT_EQ(result.diagnostics[0].code, "xml-unclosed-element");
  EXPECT_NE(result.diagnostics[0].message.find("vmpilot finishes the task with -112"),
            std::string::npos);
}

// The scratch directory's own path is given as the job file. It gets a code of its own, apart from
// the job-file-unreadable of an absent file.
TEST(JobCheckTest, DirectoryIsNoJobFile) {
  SCRATCH_DIR dir;
  CHECK_RESULT result = check(dir, dir.path);
  ASSERT_EQ(result.diagnostics.size(), 1u) << describe(result);
  EXPECT_EQ(result.diagnostics[0].code, "job-file-is-directory");
  EXPECT_EQ(check_exit_status(result), kCheckExitErrors);
}

// Where the well-formedness pass is only stricter, what vmpilot says on the
// line comes first and the stricter finding is added to it.
TEST(JobCheckTest, StricterFindingJoinsTheReadersOnItsLine) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  CHECK_RESULT result =
      check(dir, dir.write_job(std::string(kSoundBody) + "  <colour>R&D</colour>\n"
                                                         "  <fraction_done_filename>a&nbsp;b"
                                                         "</fraction_done_filename>\n"));
  ASSERT_EQ(result.diagnostics.size(), 2u) << describe(result);
  EXPECT_EQ(result.diagnostics[0].code, "unexpected-tag");
  EXPECT_NE(result.diagnostics[0].message.find("also: a bare '&'"), std::string::npos)
      << describe(result);
  EXPECT_EQ(result.diagnostics[1].code, "xml-undefined-entity");
  EXPECT_EQ(result.diagnostics[1].line, 6);
  EXPECT_EQ(check_exit_status(result), kCheckExitWarnings);
}

// Nothing ends a job without a duration, a completion trigger or a
// progress file: an error, at the job_duration that says 0 when there is one.
TEST(JobCheckTest, JobThatCanNeverEndIsAnError) {
  const std::string base = "  <os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n";
  struct {
    const char* body;  // after base, from line 3
    bool never_ends;
    // 0 both when there is no job_duration to point at and in rows without a finding, where it is
    // not compared.
    int line;
  } cases[] = {
      {"", true, 0},
      {"  <job_duration>0</job_duration>\n", true, 3},
      {"  <job_duration>60</job_duration>\n", false, 0},
      {"  <enable_shared_directory/><completion_trigger_file>done</completion_trigger_file>\n",
       false, 0},
      {"  <fraction_done_filename>progress.txt</fraction_done_filename>\n", false, 0},
  };
  for (const auto& c : cases) {
    SCRATCH_DIR dir;
    dir.write("vm_image.vdi", "disk");
    CHECK_RESULT result = check(dir, dir.write_job(base + c.body));
    const DIAGNOSTIC* d = find_code(result, "job-never-ends");
    if (!c.never_ends) {
      EXPECT_EQ(d, nullptr) << c.body << describe(result);
      continue;
    }
    ASSERT_NE(d, nullptr) << c.body << describe(result);
    EXPECT_EQ(d->severity, SEVERITY::kError);
    EXPECT_EQ(d->line, c.line) << c.body;
    EXPECT_EQ(check_exit_status(result), kCheckExitErrors);
  }
}

// This job has no duration either and so never ends, which is an error by itself. The exit status
// alone would therefore prove nothing about the OS type; the lookup by code and its severity do.
TEST(JobCheckTest, JobWithoutOsTypeIsAnError) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  CHECK_RESULT result = check(dir, dir.write_job("  <memory_size_mb>512</memory_size_mb>\n"));
  const DIAGNOSTIC* d = find_code(result, "os-name-missing");
  ASSERT_NE(d, nullptr) << describe(result);
  EXPECT_EQ(d->severity, SEVERITY::kError);
  EXPECT_EQ(d->line, 0);
  EXPECT_EQ(check_exit_status(result), kCheckExitErrors);
}

// A message of the reader the checker has no explanation for is still
// reported, as it is.
TEST(JobCheckTest, UnknownReaderMessageIsPassedOn) {
  // Called without run_check, because the message is made up and no job file would bring it out.
  // The time and the number in brackets are dropped from both texts; the function's name stays in
  // `printed` but not in `message`.
  JOB_TOKENS tokens;
  scan_job_tokens("<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n", tokens);
  std::vector<DIAGNOSTIC> found = locate_reader_messages(
      "2026-12-22 10:00:00 (42): parse_job_file(): a message of a later reader\n", tokens);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "reader-message");
  EXPECT_EQ(found[0].message, "a message of a later reader");
  EXPECT_EQ(found[0].printed, "parse_job_file(): a message of a later reader");
}

TEST(JobCheckTest, UnreadableInitDataIsAnErrorAndLeavesThePlanOut) {
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  // Covers a path with no file and a file that is not init data. Both strings are made before the
  // first pass, so the second file already exists while the absent one is tried.
  for (const std::string& init_data :
       {dir.path + "/absent.xml", dir.write("init_data.xml", "not init data at all\n")}) {
    CHECK_OPTIONS options;
    options.job_path = dir.write_job(kSoundBody);
    options.slot_dir = dir.path;
    // Given so that a missing plan is due to the init data and not to the lack of a simulator
    // directory.
    options.sim_dir = test_sim_dir();
    options.init_data_path = init_data;
    CHECK_RESULT result;
    run_check(options, result);
    const DIAGNOSTIC* d = find_code(result, "init-data-unreadable");
    ASSERT_NE(d, nullptr) << init_data << "\n" << describe(result);
    EXPECT_EQ(d->severity, SEVERITY::kError);
    EXPECT_FALSE(result.plan_made);
    EXPECT_EQ(check_exit_status(result), kCheckExitErrors);
  }
}

}  // namespace
