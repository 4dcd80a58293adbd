// The man pages and the references against the tables vmpilot and its
// checker are built from (the job file's elements, the rule catalogue), so
// the documentation cannot drift from what they read and report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "job/job_elements.h"
#include "testsupport/files.h"
#include "tools/check_options.h"
#include "tools/check_rules.h"
#include "tools/check_run.h"
#include "tools/check_testutil.h"
#include "tools/job_check.h"
#include "tools/story.h"
#include "tools/triage.h"

namespace {

// A page of doc/.
std::string read_doc(const std::string& name) {
  // A page that can't be opened yields an empty string and no error here, which is why several
  // tests first assert that the text is not empty.
  std::ifstream in(source_dir() + "/doc/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every element name of the job file, children of port_forward included.
std::vector<std::string> element_names() {
  // The names come from the reader's own two tables, so an element added to either one is looked
  // for in the man page without a change to this test.
  std::vector<std::string> names;
  for (const VBOX_JOB_ELEMENT& element : vbox_job_elements()) names.push_back(element.name);
  for (const PORT_FORWARD_ELEMENT& element : port_forward_elements()) {
    names.push_back(element.name);
  }
  return names;
}

// The cells of a table row "| a | b | c |", trimmed.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  // Starts after the opening bar and ends a cell at a space followed by a bar, so a bar with no
  // space before it stays part of the text. In "| a | b |" the first cell ends at index 3 and
  // gives "a"; the search resumes at 5 and gives "b".
  size_t at = 1;
  while (at < row.size()) {
    size_t bar = row.find(" |", at);
    if (bar == std::string::npos) break;
    std::string cell = row.substr(at, bar - at);
    size_t first = cell.find_first_not_of(' ');
    // A blank cell is kept as an empty string, so that the columns after it don't shift and the
    // count of four still holds.
    out.push_back(first == std::string::npos ? "" : cell.substr(first));
    at = bar + 2;
  }
  return out;
}

// A row of an element table of the reference.
struct DOCUMENTED_ELEMENT {
  std::string kind;
  std::string default_text;  // without the backticks
  std::string effect;
};

// Takes the text by value, so erasing the backticks leaves the caller's string alone.
std::string without_backticks(std::string text) {
  std::erase(text, '`');
  return text;
}

// The rows of the element table under "## `heading`", by element name.
std::map<std::string, DOCUMENTED_ELEMENT> documented_elements(const std::string& reference,
                                                              const std::string& heading) {
  std::map<std::string, DOCUMENTED_ELEMENT> rows;
  // The newlines on both sides make this match the complete heading line, not a longer heading or
  // a mention in running text.
  size_t start = reference.find("\n## " + heading + "\n");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no section " << heading;
    return rows;
  }
  // The section runs to the next heading of the same level; "### " does not match, since a third
  // "#" stands where the space is expected. For the last section end is npos, and the huge length
  // that follows makes substr take the rest of the text.
  size_t end = reference.find("\n## ", start + 1);
  std::istringstream lines(reference.substr(start, end - start));
  for (std::string line; std::getline(lines, line);) {
    // Only rows whose first cell opens with a backtick describe an element; this passes over the
    // table's header, its separator and any prose.
    if (line.compare(0, 3, "| `") != 0) continue;
    std::vector<std::string> row = cells(line);
    // The cells are name, kind, default and effect. An effect containing a space and a bar would
    // be split further and be reported here, not silently cut.
    if (row.size() != 4) {
      ADD_FAILURE() << line;
      continue;
    }
    std::string name = without_backticks(row[0]);
    // emplace keeps the first row and reports false for a second one of the same name, which turns
    // a duplicate into a failure.
    EXPECT_TRUE(
        rows.emplace(name, DOCUMENTED_ELEMENT{row[1], without_backticks(row[2]), row[3]}).second)
        << name << " has two rows";
  }
  return rows;
}

// The reference's word for a kind.
std::string documented_kind(ELEMENT_KIND kind) {
  // The switch has no default, so compilers can warn when a kind is added without a word for it.
  // Such a kind would reach the empty string below and fail against the word in its row.
  switch (kind) {
    case ELEMENT_KIND::kString:
      return "string";
    case ELEMENT_KIND::kDuration:
      return "double";
    case ELEMENT_KIND::kFlag:
      return "flag";
    case ELEMENT_KIND::kInt:
      return "int";
    case ELEMENT_KIND::kStringList:
      return "list of strings";
    case ELEMENT_KIND::kPortForward:
      return "element";
  }
  return "";
}

// Every element of `table` has its row under `heading`, with its kind, its
// default and an effect that begins with its description; no row names
// another element.
template <typename ELEMENT>
void expect_documented(std::span<const ELEMENT> table, const std::string& reference,
                       const std::string& heading) {
  // Compares in both directions: the loop over the table finds elements that lack a row or differ
  // from it, and the loop over the rows finds names the table does not have. It is a template
  // because the two tables have different element types with the same field names.
  std::map<std::string, DOCUMENTED_ELEMENT> rows = documented_elements(reference, heading);
  std::set<std::string> read;
  for (const ELEMENT& element : table) {
    read.insert(element.name);
    auto row = rows.find(element.name);
    if (row == rows.end()) {
      ADD_FAILURE() << element.name << " has no row under " << heading;
      continue;
    }
    const DOCUMENTED_ELEMENT& documented = row->second;
    EXPECT_EQ(documented.kind, documented_kind(element.kind)) << element.name;
    EXPECT_EQ(documented.default_text, element.default_text) << element.name;
    // The effect may go on after the description but has to start with it word for word. An effect
    // shorter than the description compares as different.
    EXPECT_EQ(documented.effect.compare(0, strlen(element.description), element.description), 0)
        << element.name << ": the reference's \"" << documented.effect
        << "\" does not begin with \"" << element.description << "\"";
  }
  // The check in the other direction: a row left behind after an element was removed or renamed is
  // reported here.
  for (const auto& [name, documented] : rows) {
    EXPECT_TRUE(read.count(name)) << name << " is documented under " << heading
                                  << " but the reader does not read it there";
  }
}

TEST(DocsTest, ReferenceDescribesEveryElementAsTheReaderReadsIt) {
  std::string reference = read_doc("vbox_job.md");
  ASSERT_FALSE(reference.empty());
  expect_documented(vbox_job_elements(), reference, "Elements of vbox_job");
  expect_documented(port_forward_elements(), reference, "Elements of port_forward");
}

TEST(DocsTest, ManPageNamesEveryElement) {
  std::string page = read_doc("vmpilot.1");
  ASSERT_FALSE(page.empty());
  for (const std::string& name : element_names()) {
    bool named = false;
    // Names are looked for where a bold macro opens a line, and a space or newline must follow. A
    // longer name that merely begins with this one therefore does not count.
    for (const char* macro : {"\n.B ", "\n.BR "}) {
      for (const char* after : {" ", "\n"}) {
        named = named || page.find(macro + name + after) != std::string::npos;
      }
    }
    EXPECT_TRUE(named) << name << " is missing from the man page";
  }
}

TEST(DocsTest, ManPageHasItsSections) {
  std::string page = read_doc("vmpilot.1");
  for (const char* section :
       {"NAME", "SYNOPSIS", "OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "TEMPORARY EXITS"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  // Man pages write the hyphens of an option as "\-", so the search text for "trickle" is
  // "\-\-trickle".
  for (const char* option : {"trickle", "nthreads", "vmimage", "register_only"}) {
    EXPECT_NE(page.find(std::string("\\-\\-") + option), std::string::npos) << option;
  }
}

TEST(DocsTest, ReferenceExampleIsSoundBesidesTheRemoteDesktop) {
  std::string reference = read_doc("vbox_job.md");
  // Takes the first XML block of the reference. The 7 added below is the length of the opening
  // fence with its newline, so the job text starts at the first character after it.
  size_t start = reference.find("```xml\n");
  ASSERT_NE(start, std::string::npos);
  start += 7;
  size_t end = reference.find("```", start);
  ASSERT_NE(end, std::string::npos);
  SCRATCH_DIR dir;
  // Gives the slot a disk image and an input file, so that no diagnostic about absent files joins
  // the single one expected below.
  dir.write("vm_image.vdi", "disk");
  dir.write("input.dat", "data");
  CHECK_OPTIONS options;
  options.job_path = dir.write("vbox_job.xml", reference.substr(start, end - start));
  options.slot_dir = dir.path;
  options.sim_dir = test_sim_dir();
  options.extension_pack = 1;
  CHECK_RESULT result;
  run_check(options, result);
  std::vector<std::string> codes;
  for (const DIAGNOSTIC& d : result.diagnostics) codes.push_back(d.code + ": " + d.message);
  // The count must be exactly one, both because nothing else may be reported and because the next
  // line reads element 0.
  ASSERT_EQ(codes.size(), 1u) << testing::PrintToString(codes);
  EXPECT_EQ(result.diagnostics[0].code, "remote-desktop-extension-pack");
  // The result of the plan means something only if a plan was made, so this is asserted first,
  // with the note as the explanation.
  ASSERT_TRUE(result.plan_made) << result.plan_note;
  EXPECT_EQ(result.plan.result, 0) << result.plan.log;
}

// A job file and a host that make the checker report `code`.
struct CODE_CASE {
  const char* code;
  std::string job;  // the file's text; "-" no file, "/" a directory
  enum SETUP {
    kNone = 0,
    kSlot = 1,          // a slot directory with vm_image.vdi
    kPlan = 2,          // make the plan
    kInitDataGone = 4,  // --init-data names no file
    kOldVbox = 8,       // a VirtualBox version vmpilot refuses
    kNoVtx = 16,        // a CPU without hardware acceleration
    kEmptySlot = 32,    // a slot directory without images
    kFifo = 64,         // the job file is a FIFO
    kOtherImage = 128,  // a slot directory with vm_image_1.vdi only
  };
  int setup = kSlot;
};

// A sound job with `body` added.
std::string job(const std::string& body) {
  return "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>512</"
         "memory_size_mb><job_duration>3600</job_duration>\n" +
         body + "</vbox_job>\n";
}

// A row must make its code appear, but other codes may appear beside it. The values are picked to
// cross one limit at a time: host port 65535 with two ports would reach 65536, beyond the last
// valid port, and the 5000 letters of the unknown element are more than the reader's token buffer
// holds. A new rule in the catalogue needs a row here, or the catalogue test reports it as never
// reported.
const CODE_CASE kCodeCases[] = {
    {"job-file-unreadable", "-"},
    {"job-file-is-directory", "/"},
    {"job-file-not-regular", "", CODE_CASE::kFifo},
    {"job-file-too-large", job(std::string(5 * 1024 * 1024, ' '))},
    {"xml-empty", " \n"},
    {"xml-binary",
     "\x7f"
     "ELF\x02\x01\x01\x03\x04\x05\x06\x07\x08\x0e\x0f"},
    {"xml-not-xml", "os_name = Linux26\n"},
    {"xml-mismatched-tag", job("<job_duration>1</job>\n")},
    {"xml-unclosed-element", job("<fraction_done_filename>progress\n")},
    {"xml-unterminated-comment", job("<!-- <job_duration>1</job_duration>\n")},
    {"xml-tag-cut-off", job("<job_duration>1</job_duration\n")},
    {"xml-malformed", job("<job_duration kind=a>1</job_duration>\n")},
    {"xml-undefined-entity", job("<fraction_done_filename>a&nbsp;b</fraction_done_filename>\n")},
    {"xml-bare-ampersand", job("<fraction_done_filename>a & b</fraction_done_filename>\n")},
    {"xml-encoding", job("<fraction_done_filename>caf\xe9</fraction_done_filename>\n")},
    {"xml-control-character", job("<fraction_done_filename>a\x01</fraction_done_filename>\n")},
    {"xml-after-root", job("") + "trailing words\n"},
    {"root-not-vbox_job", "<vbox_jobs>\n</vbox_jobs>\n"},
    // XML without fault, but the reader's token buffer cannot hold the text,
    // so it never sees the end tag.
    {"end-tag-missing", job("<colour>" + std::string(5000, 'a') + "</colour>\n")},
    {"unexpected-tag", job("<colour>red</colour>\n")},
    {"unreadable-value", job("<job_duration>soon</job_duration>\n")},
    {"unexpected-text", job("stray words\n")},
    {"port-forward-unparsed",
     job("<enable_network/><port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
         "<colour/></port_forward>\n")},
    {"port-forward-incomplete",
     job("<enable_network/><port_forward><guest_port>80</guest_port></port_forward>\n")},
    {"port-forward-range",
     job("<enable_network/><port_forward><host_port>65535</host_port><guest_port>80</guest_port>"
         "<nports>2</nports></port_forward>\n")},
    {"shared-name-refused",
     job("<enable_shared_directory/><completion_trigger_file>../done</completion_trigger_file>\n")},
    {"element-repeated", job("<job_duration>1</job_duration><job_duration>2</job_duration>\n")},
    {"os-name-missing",
     "<vbox_job>\n<memory_size_mb>512</memory_size_mb><job_duration>3600</job_duration>\n</"
     "vbox_job>\n"},
    {"os-64-bit",
     "<vbox_job>\n<os_name>Ubuntu_64</os_name><memory_size_mb>512</"
     "memory_size_mb><job_duration>3600</job_duration>\n"
     "</vbox_job>\n"},
    {"memory-size-missing", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n"},
    {"memory-size-not-a-number",
     "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>1G</memory_size_mb>\n</vbox_job>\n"},
    {"port-forward-without-network", job("<pf_guest_port>80</pf_guest_port>\n")},
    {"pf-host-port-unused", job("<pf_host_port>8080</pf_host_port>\n")},
    {"remote-desktop-extension-pack", job("<enable_remotedesktop/>\n")},
    {"cache-disk-unused", job("<enable_cache_disk/>\n")},
    {"shared-directory-disabled", job("<trickle_trigger_file>report</trickle_trigger_file>\n")},
    {"os-name-unknown",
     "<vbox_job>\n<os_name>Plan9</os_name><memory_size_mb>512</memory_size_mb><job_duration>3600</"
     "job_duration>\n</vbox_job>\n"},
    {"memory-large",
     "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>8192</memory_size_mb>\n"
     "</vbox_job>\n"},
    {"negative-time", job("<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>\n")},
    {"memory-too-small",
     "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>2</memory_size_mb>\n</vbox_job>\n"},
    {"memory-small",
     "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>8</memory_size_mb>\n</vbox_job>\n"},
    {"job-never-ends",
     "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n</vbox_job>\n"},
    {"checkpoint-interval-zero",
     job("<minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n")},
    {"image-other-name", job(""), CODE_CASE::kOtherImage},
    {"host-port-privileged",
     job("<enable_network/><port_forward><host_port>80</host_port><guest_port>80</guest_port>"
         "</port_forward>\n")},
    {"host-port-repeated",
     job("<enable_network/><port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
         "</port_forward><port_forward><host_port>8080</host_port><guest_port>81</guest_port>"
         "</port_forward>\n")},
    {"port-forward-remote",
     job("<enable_network/><port_forward><is_remote/><host_port>8080</host_port>"
         "<guest_port>80</guest_port></port_forward>\n")},
    {"int-octal", job("<enable_network/><pf_guest_port>0100</pf_guest_port>\n")},
    {"image-missing", job(""), CODE_CASE::kEmptySlot},
    {"copy-to-shared-missing",
     job("<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>\n")},
    {"init-data-unreadable", job(""), CODE_CASE::kSlot | CODE_CASE::kInitDataGone},
    {"host-refused", job(""), CODE_CASE::kSlot | CODE_CASE::kOldVbox},
    {"acceleration-unavailable",
     "<vbox_job>\n<os_name>Ubuntu_64</os_name><memory_size_mb>512</"
     "memory_size_mb><job_duration>3600</job_duration>\n"
     "</vbox_job>\n",
     CODE_CASE::kSlot | CODE_CASE::kNoVtx},
    {"plan-fails",
     "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>9999999</"
     "memory_size_mb>\n<job_duration>60</job_duration>"
     "</vbox_job>\n",
     CODE_CASE::kSlot | CODE_CASE::kPlan},
    {"unchecked-slot", job(""), CODE_CASE::kNone},
    {"unchecked-plan", job("")},
};

// The codes the checker reports for `c`, skipped checks included.
std::vector<std::string> reported_codes(const CODE_CASE& c) {
  SCRATCH_DIR dir;
  CHECK_OPTIONS options;
  // The special texts are handled before a file is written: "-" names a path that is never
  // created, and "/" passes the scratch directory itself as the job file. The FIFO goes by its
  // setup bit, since its row has an empty text.
  if (c.job == "-") {
    options.job_path = dir.path + "/vbox_job.xml";
  } else if (c.setup & CODE_CASE::kFifo) {
    options.job_path = dir.path + "/vbox_job.xml";
    mkfifo(options.job_path.c_str(), 0600);
  } else if (c.job == "/") {
    options.job_path = dir.path;
  } else {
    options.job_path = dir.write("vbox_job.xml", c.job);
  }
  // Any of the three slot bits creates the directory, and two of them put an image in it. With
  // kEmptySlot it stays empty, which leads to image-missing; with none of them slot_dir is not
  // set, which leads to unchecked-slot.
  if (c.setup & (CODE_CASE::kSlot | CODE_CASE::kEmptySlot | CODE_CASE::kOtherImage)) {
    options.slot_dir = dir.path + "/slot";
    mkdir(options.slot_dir.c_str(), 0700);
    if (c.setup & CODE_CASE::kSlot) dir.write("slot/vm_image.vdi", "disk");
    if (c.setup & CODE_CASE::kOtherImage) dir.write("slot/vm_image_1.vdi", "disk");
  }
  // Rows without kPlan leave the plan unmade, which is what the row for unchecked-plan counts on.
  options.make_plan = (c.setup & CODE_CASE::kPlan) != 0;
  options.sim_dir = test_sim_dir();
  if (c.setup & CODE_CASE::kInitDataGone) options.init_data_path = dir.path + "/no_init_data.xml";
  if (c.setup & CODE_CASE::kOldVbox) options.vbox_version = "4.3.0r91033";
  // The features text has neither "vmx" nor "svm". The second field goes with it to mark the
  // features as given.
  if (c.setup & CODE_CASE::kNoVtx) {
    options.cpu_features = "fpu sse2";
    options.cpu_features_given = true;
  }
  CHECK_RESULT result;
  run_check(options, result);
  std::vector<std::string> codes;
  // Skipped checks are reported in a list of their own but share the catalogue with the
  // diagnostics, so the codes of both are merged.
  for (const DIAGNOSTIC& d : result.diagnostics) codes.push_back(d.code);
  for (const SKIPPED_CHECK& s : result.skipped) codes.push_back(s.code);
  return codes;
}

// The catalogue against what the checker reports: every code a job file
// makes it report is in the catalogue, and every code of the catalogue is
// reported for some job file. (The reader's fallback for a message the
// checker does not know, reader-message, comes only from messages a later
// reader might print.)
TEST(DocsTest, RuleCatalogueHoldsEveryCodeTheCheckerReports) {
  // Builds two sets, the codes listed and the codes seen. Anything reported but not listed fails
  // inside the loop, and anything listed but not seen is found by the set difference at the end.
  std::set<std::string> catalogue;
  for (const CHECK_RULE& rule : check_rules()) {
    EXPECT_TRUE(catalogue.insert(rule.code).second) << rule.code << " is listed twice";
  }
  std::set<std::string> reported;
  for (const CODE_CASE& c : kCodeCases) {
    std::vector<std::string> codes = reported_codes(c);
    EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end())
        << c.code << " not reported; got " << testing::PrintToString(codes);
    // The other codes a row happens to produce are checked too, and they count as reported.
    for (const std::string& code : codes) {
      EXPECT_TRUE(catalogue.count(code))
          << code << " (reported for the case of " << c.code << ") is not in the catalogue";
      reported.insert(code);
    }
  }
  JOB_TOKENS tokens;
  // No job file can produce the fallback code, so a made-up log line with a message the checker
  // does not know is passed straight to the function that sorts messages. The empty token list
  // stands for a job without content.
  for (const DIAGNOSTIC& d : locate_reader_messages(
           "2026-12-22 10:00:00 (42): parse_job_file(): a message of a later reader\n", tokens)) {
    reported.insert(d.code);
  }
  std::vector<std::string> never_reported;
  // set_difference needs both ranges sorted, which iterating a std::set provides. The result holds
  // the codes of the catalogue that no case produced.
  std::set_difference(catalogue.begin(), catalogue.end(), reported.begin(), reported.end(),
                      std::back_inserter(never_reported));
  EXPECT_TRUE(never_reported.empty())
      << "in the catalogue but never reported: " << testing::PrintToString(never_reported);
}

TEST(DocsTest, CheckerGuideDocumentsTheCatalogue) {
  std::set<std::string> catalogue;
  for (const CHECK_RULE& rule : check_rules()) catalogue.insert(rule.code);
  std::string doc = read_doc("vmpilot-check.md");
  size_t catalogue_start = doc.find("\n## Rule catalogue\n");
  ASSERT_NE(catalogue_start, std::string::npos);
  std::set<std::string> documented;
  std::istringstream lines(doc.substr(catalogue_start));
  std::string code;
  for (std::string line; std::getline(lines, line);) {
    // A rule's heading is its code in backticks. For "### `xml-empty`", 15 characters long, the
    // code starts at index 5 and is 15 - 6 = 9 characters long, which leaves out the closing
    // backtick.
    if (line.compare(0, 5, "### `") == 0 && line.back() == '`') {
      code = line.substr(5, line.size() - 6);
      EXPECT_TRUE(documented.insert(code).second) << code << " is documented twice";
    } else if (line.compare(0, 10, "Severity: ") == 0 && !code.empty()) {
      const CHECK_RULE* rule = find_check_rule(code);
      ASSERT_NE(rule, nullptr) << code << " is documented but not in the catalogue";
      // The full stop is part of the comparison, so the documented word has to end where the
      // rule's severity ends. Further text may follow on the line.
      EXPECT_EQ(line.substr(10, strlen(rule->severity) + 1), std::string(rule->severity) + ".")
          << code;
    }
  }
  // Comparing the sets as a whole catches a rule without a section in the guide.
  EXPECT_EQ(documented, catalogue);
}

TEST(DocsTest, CheckerManPageAndGuideNameEveryOption) {
  std::string page = read_doc("vmpilot-check.1");
  std::string guide = read_doc("vmpilot-check.md");
  ASSERT_FALSE(page.empty());
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  // Every option of the usage text, in both.
  std::string usage = check_usage();
  // The first search includes the two spaces of indentation, so that it begins at the option list
  // and not at a dash earlier in the text; later searches look for the dashes alone. Hence the
  // correction by 2 when at points to a space. The option found first is met a second time without
  // its spaces, which only repeats its checks.
  for (size_t at = usage.find("  --"); at != std::string::npos; at = usage.find("--", at + 2)) {
    size_t end = usage.find_first_of(" ,=\n", at + 2);
    std::string option =
        usage.substr(at + (usage[at] == ' ' ? 2 : 0), end - at - (usage[at] == ' ' ? 2 : 0));
    // Drops matches too short to be a long option, such as two bare dashes.
    if (option.size() < 4 || option.compare(0, 2, "--") != 0) continue;
    std::string roff = "\\-\\-" + option.substr(2);
    // Escapes the hyphens inside the name; index 4 is just after the "\-\-" already written.
    // Inserting the backslash moves the hyphen to dash + 1, so the search goes on at dash + 2 and
    // does not find the same one again. "--a-b" becomes "\-\-a\-b".
    for (size_t dash = roff.find('-', 4); dash != std::string::npos;
         dash = roff.find('-', dash + 2)) {
      roff.insert(dash, "\\");
    }
    EXPECT_NE(page.find(roff), std::string::npos) << option << " is missing from the man page";
    // Only the opening backtick is required, so the guide may show the option together with its
    // value inside the same code span.
    EXPECT_NE(guide.find("`" + option), std::string::npos)
        << option << " is missing from the guide";
  }
  // Each exit status has to stand alone on a bold line, which keeps digits in running text from
  // matching.
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 3\n", "\n.B 4\n"}) {
    EXPECT_NE(page.find(status), std::string::npos) << status;
  }
}

// --help lists the subcommands with their options; the man page gives each
// of those options and each subcommand's exit statuses.
TEST(DocsTest, CheckerManPageGivesTheSubcommandsOptionsAndStatuses) {
  std::string page = read_doc("vmpilot-check.1");
  size_t section = page.find("\n.SH SUBCOMMANDS\n");
  ASSERT_NE(section, std::string::npos);
  // Narrows the search to this section, so an option described only under the main OPTIONS does
  // not count. If no section follows, the text runs to the end of the page.
  std::string subcommands = page.substr(section, page.find("\n.SH ", section + 1) - section);
  for (const char* usage : {story_usage(), triage_usage()}) {
    std::string text = usage;
    // Steps through the usage text from one pair of dashes to the next. The end characters include
    // "]" and "|", because the synopsis writes optional and alternative arguments with them.
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      size_t end = text.find_first_of(" ,=]|\n", at + 2);
      std::string roff = "\\-\\-";
      // Writes a hyphen as "\-" and copies other characters, so the option is spelled the way the
      // man page spells it. The two leading dashes are already in roff and are left out of the
      // loop.
      for (char c : text.substr(at + 2, end - at - 2))
        roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(subcommands.find(roff), std::string::npos)
          << text.substr(at, end - at) << " is missing from the man page's SUBCOMMANDS";
    }
    size_t status = text.find("Exit status: ");
    ASSERT_NE(status, std::string::npos) << text;
    for (size_t at = status; at < text.size(); ++at) {
      // A digit after a space begins a number, and its later digits are passed over. The scan runs
      // to the end of the usage text, so any other number written this way after "Exit status: "
      // is treated as a status too. Reading at - 1 stays in range, because the first character
      // looked at is the "E" and not a digit.
      if (isdigit(static_cast<unsigned char>(text[at])) &&
          !isdigit(static_cast<unsigned char>(text[at - 1])) && text[at - 1] == ' ') {
        std::string code = text.substr(at, text.find(' ', at) - at);
        // The number must have a space after it and a space or line start before it, so 1 is not
        // found inside 10 or 21.
        bool named = subcommands.find(" " + code + " ") != std::string::npos ||
                     subcommands.find("\n" + code + " ") != std::string::npos;
        EXPECT_TRUE(named) << "exit status " << code
                           << " is missing from the man page's SUBCOMMANDS";
      }
    }
  }
}

}  // namespace
