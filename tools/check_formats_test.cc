#include "tools/check_formats.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_command.h"
#include "tools/check_testutil.h"
#include "vm/vbm_runner.h"

namespace {

CHECK_RESULT check_text(const SCRATCH_DIR& dir, const std::string& name, const std::string& job) {
  CHECK_OPTIONS options;
  options.job_path = dir.write(name, job);
  options.make_plan = false;
  CHECK_RESULT result;
  run_check(options, result);
  return result;
}

// The report's lines from the finding with `code` up to its rule line.
std::string finding_block(const std::string& report, const std::string& code) {
  size_t at = report.find("[" + code + "]\n");
  if (at == std::string::npos) return "";
  size_t start = report.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = report.find("    rule: ", at);
  return end == std::string::npos ? "" : report.substr(start, report.find('\n', end) + 1 - start);
}

// Under the offending line a caret marks the span's first byte and '~' the
// rest; tabs before it stay tabs so that the caret lines up.
TEST(CheckFormatsTest, TextShowsTheLineWithACaretUnderTheSpan) {
  SCRATCH_DIR dir;
  const std::string sound =
      "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
      "<job_duration>60</job_duration>\n";
  struct {
    std::string line;  // line 3 of the job file
    const char* code;
    std::string excerpt;  // "" when no line is shown
  } cases[] = {
      {"  <colour>red</colour>", "unexpected-tag",
       "  3 |   <colour>red</colour>\n    |   ^~~~~~~~~~~~~~~~~~~~\n"},
      {"\t<enable_network>yes</enable_network>", "unreadable-value",
       "  3 | \t<enable_network>yes</enable_network>\n    | \t^" + std::string(35, '~') + "\n"},
      {"  stray", "unexpected-text", "  3 |   stray\n    |   ^~~~~\n"},
      {"  <memory_size_mb>2</memory_size_mb>", "memory-too-small",
       "  3 |   <memory_size_mb>2</memory_size_mb>\n    |   ^~~~~~~~~~~~~~~~\n"},
      // A line too long to show is left out, the finding is not.
      {"  <colour>" + std::string(300, 'r') + "</colour>", "unexpected-tag", ""},
  };
  for (const auto& c : cases) {
    std::string job = std::string("<vbox_job>\n") + sound + c.line + "\n</vbox_job>\n";
    CHECK_RESULT result = check_text(dir, "vbox_job.xml", job);
    std::string report = format_text_report(CHECK_OPTIONS(), result);
    std::string block = finding_block(report, c.code);
    ASSERT_FALSE(block.empty()) << c.code << "\n" << report;
    EXPECT_EQ(block.compare(0, result.name.size() + 3, result.name + ":3:"), 0) << block;
    size_t first_end = block.find('\n') + 1;
    if (!c.excerpt.empty()) {
      EXPECT_EQ(block.substr(first_end, c.excerpt.size()), c.excerpt) << block;
    } else {
      EXPECT_EQ(block.find(" | "), std::string::npos) << block;
    }
    EXPECT_NE(block.find("    rule: doc/vmpilot-check.md#" + std::string(c.code) + "\n"),
              std::string::npos)
        << block;
  }
}

TEST(CheckFormatsTest, GccFormatIsOneLinePerFinding) {
  SCRATCH_DIR dir;
  CHECK_RESULT result =
      check_text(dir, "job.xml",
                 "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
                 "  <colour>red</colour>\n</vbox_job>\n");
  std::string report = format_gcc_report(result);
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string name = result.name;
  std::vector<std::string> expected = {
      name + ":3:3: warning: unknown element <colour>: vmpilot ignores it [unexpected-tag]",
      name +
          ": error: the job can never end: <job_duration> is 0 (no limit) and there is "
          "neither a <completion_trigger_file> nor a <fraction_done_filename>, so the VM runs "
          "until the volunteer aborts the task [job-never-ends]",
      name +
          ": note: not checked: the images and copy_to_shared files, because no --slot-dir "
          "was given [unchecked-slot]",
      name +
          ": note: not checked: the command plan, because --no-plan was given "
          "[unchecked-plan]",
  };
  EXPECT_EQ(lines, expected) << report;
}

TEST(CheckFormatsTest, PathsBecomeUris) {
  EXPECT_EQ(path_uri("apps/cms/vbox_job.xml"), "apps/cms/vbox_job.xml");
  EXPECT_EQ(path_uri("/srv/apps/my job.xml"), "file:///srv/apps/my%20job.xml");
  EXPECT_EQ(path_uri("<stdin>"), "%3Cstdin%3E");
  EXPECT_EQ(path_uri("caf\xc3\xa9#1.xml"), "caf%C3%A9%231.xml");
}

// Where install-deps.sh puts the SARIF multitool.
const char kMultitool[] =
    "/opt/vmpilot-test-tools/node_modules/@microsoft/sarif-multitool-linux/Sarif.Multitool";
const char kPython[] = "/usr/bin/python3";

int run(const std::string& command, std::string& output) {
  return run_command(command + " 2>&1", output);
}

// The multitool's verdict on `log`: the errors it found (schema and SARIF
// rules), one a line; "" when none. `ran` says whether it ran at all.
std::string sarif_errors(const SCRATCH_DIR& dir, const std::string& log, bool& ran) {
  std::string input = dir.write("log.sarif", log);
  std::string verdict = dir.path + "/verdict.sarif";
  unlink(verdict.c_str());
  std::string output;
  // The multitool is a .NET program; without the invariant mode it needs
  // the ICU libraries, which a fresh host may lack.
  run("DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1 " + std::string(kMultitool) + " validate " +
          shell_quote(input) + " --output " + shell_quote(verdict),
      output);
  std::string reader =
      dir.write("errors.py",
                "import json, sys\n"
                "log = json.load(open(sys.argv[1]))\n"
                "for run in log['runs']:\n"
                "    for result in run.get('results', []):\n"
                "        if result.get('level') == 'error':\n"
                "            print(result['ruleId'], result['message'].get('arguments'))\n");
  std::string errors;
  ran = run(std::string(kPython) + " " + shell_quote(reader) + " " + shell_quote(verdict),
            errors) == 0;
  if (!ran) errors = output + errors;
  return errors;
}

// The log of a run over several files, one of them with findings of every
// kind of place, is valid SARIF 2.1.0 by the multitool's schema and rules;
// a broken log is not (so the validator is seen to judge).
TEST(CheckFormatsTest, SarifLogIsValidByTheMultitool) {
  ASSERT_EQ(access(kMultitool, X_OK), 0)
      << kMultitool << " is missing: scripts/install-deps.sh installs it";
  SCRATCH_DIR dir;
  std::vector<CHECK_RESULT> results;
  results.push_back(check_text(
      dir, "a job.xml",
      "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n"
      "  <colour>caf\xc3\xa9</colour><enable_network/>\n"
      "<port_forward><host_port>80</host_port><guest_port>80</guest_port></port_forward>\n"
      "</vbox_job>\n"));
  results.push_back(check_text(dir, "broken.xml", "<vbox_job>\n<os_name>x</os_nam>\n"));
  results.push_back(check_text(dir, "sound.xml",
                               "<vbox_job><os_name>Linux26</os_name><memory_size_mb>512"
                               "</memory_size_mb><job_duration>60</job_duration></vbox_job>\n"));
  std::string log = format_sarif_log(results, 2);
  bool ran = false;
  std::string errors = sarif_errors(dir, log, ran);
  ASSERT_TRUE(ran) << errors;
  EXPECT_EQ(errors, "") << log;

  // The log says what the report says: every finding a result, at its place.
  std::string reader = dir.write(
      "shape.py",
      "import json, sys\n"
      "log = json.load(open(sys.argv[1]))\n"
      "run = log['runs'][0]\n"
      "rules = [r['id'] for r in run['tool']['driver']['rules']]\n"
      "for r in run['results']:\n"
      "    assert rules[r['ruleIndex']] == r['ruleId'], r\n"
      "    loc = r['locations'][0]['physicalLocation']\n"
      "    region = loc.get('region', {})\n"
      "    print(loc['artifactLocation']['uri'], r['ruleId'], r['level'],\n"
      "          region.get('startLine'), region.get('startColumn'), region.get('endColumn'))\n");
  std::string shape;
  ASSERT_EQ(run(std::string(kPython) + " " + shell_quote(reader) + " " +
                    shell_quote(dir.write("log.sarif", log)),
                shape),
            0)
      << shape;
  std::string a = path_uri(results[0].name);
  EXPECT_NE(shape.find(a + " unexpected-tag warning 3 3 24\n"), std::string::npos) << shape;
  EXPECT_NE(shape.find(a + " host-port-privileged warning 4 15 26\n"), std::string::npos) << shape;
  EXPECT_NE(shape.find(a + " job-never-ends error None None None\n"), std::string::npos) << shape;
  EXPECT_NE(shape.find(path_uri(results[1].name) + " xml-mismatched-tag error 2 11 20\n"),
            std::string::npos)
      << shape;

  std::string broken = log;
  broken.replace(broken.find("\"version\": \"2.1.0\""), 18, "\"version\": \"2.0.0\"");
  broken.replace(broken.find("\"startLine\": 3"), 14, "\"startLine\": -3");
  EXPECT_NE(sarif_errors(dir, broken, ran), "") << "the multitool passed a broken log";
}

}  // namespace

namespace {

// Where a finding says VirtualBox or vmpilot refuses a value, the plan stops
// at the refused command, shown once with its count of runs, names the code
// and the finding, and adds no finding of its own.
TEST(CheckFormatsTest, PlanStopsWhereTheFindingSaysAndNamesIt) {
  struct {
    const char* name;
    const char* elements;  // line 2 of the job file
    const char* code;
    const char* refused;  // the command's line in the plan, up to its count
    const char* stop;
  } cases[] = {
      {"UnknownOsType",
       "<os_name>Plan9</os_name><memory_size_mb>512</memory_size_mb>"
       "<job_duration>60</job_duration>",
       "os-name-unknown", " --ostype Plan9 --register   # run ",
       "# vmpilot stops here, in build and start with code 0x80bb0001 VBOX_E_OBJECT_NOT_FOUND "
       "(-2135228415).\n# As found above on line 2: <os_name> Plan9 is none of"},
      {"MemoryVirtualBoxRefuses",
       "<os_name>Linux26</os_name><memory_size_mb>2</memory_size_mb>"
       "<job_duration>60</job_duration>",
       "memory-too-small", " --memory 2   # run ",
       "# vmpilot stops here, in build and start with code 0x80070057 "},
      {"NoMemorySize", "<os_name>Linux26</os_name><job_duration>60</job_duration>",
       "memory-size-missing", nullptr,
       "# vmpilot stops here, in read the job file with code -112 (unexpected XML tag or "
       "syntax).\n# As found above: no <memory_size_mb>"},
  };
  for (const auto& c : cases) {
    SCRATCH_DIR dir;
    dir.write("vm_image.vdi", "disk");
    CHECK_OPTIONS options;
    options.job_path =
        dir.write("job.xml", std::string("<vbox_job>\n") + c.elements + "\n</vbox_job>\n");
    options.slot_dir = dir.path;
    options.sim_dir = test_sim_dir();
    CHECK_RESULT result;
    run_check(options, result);
    ASSERT_TRUE(result.plan_made) << c.name << result.plan_note;
    std::string report = format_text_report(options, result);
    std::vector<std::string> codes;
    for (const DIAGNOSTIC& d : result.diagnostics) codes.push_back(d.code);
    EXPECT_EQ(codes, std::vector<std::string>{c.code}) << c.name << "\n" << report;
    if (c.refused) {
      size_t at = report.find(c.refused);
      ASSERT_NE(at, std::string::npos) << c.name << "\n" << report;
      EXPECT_EQ(report.find(c.refused, at + 1), std::string::npos) << "shown once\n" << report;
      size_t count = atoi(report.c_str() + at + strlen(c.refused));
      EXPECT_GT(count, 1u) << report;
      const std::string tail = " times: vmpilot retries it\n";
      EXPECT_EQ(
          report.compare(at + strlen(c.refused) + std::to_string(count).size(), tail.size(), tail),
          0)
          << report;
    }
    EXPECT_NE(report.find(c.stop), std::string::npos) << c.name << "\n" << report;
    EXPECT_NE(report.find("[" + std::string(c.code) + "]\n# vmpilot finishes the task"),
              std::string::npos)
        << c.name << "\n"
        << report;
    std::string json = format_json_report(options, result);
    EXPECT_NE(json.find("\"explained_by\": [\"" + std::string(c.code) + "\"]"), std::string::npos)
        << json;
  }
}

}  // namespace
