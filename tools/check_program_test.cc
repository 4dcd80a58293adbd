// The built vmpilot-check as an admin runs it: exit statuses, text and JSON.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/run_command.h"
#include "tools/check_testutil.h"
#include "vm/vbm_runner.h"

namespace {

// The checker is built next to this test binary.
std::string checker() {
  // A build directory named in the environment goes before the place of the running test. An empty
  // value counts as unset.
  const char* build = getenv("VMPILOT_BUILD_DIR");
  if (build && *build) return std::string(build) + "/tools/vmpilot-check";
  char self[4096];
  // readlink() adds no terminating zero and returns the length, so the string is built from
  // exactly `n` bytes. If it fails, "./x" stands in, which the cut at the last slash turns into
  // "./vmpilot-check".
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : "./x";
  return path.substr(0, path.rfind('/')) + "/vmpilot-check";
}

// Runs the command line; returns its exit status, its standard output in
// `output`.
int run(const std::string& command, std::string& output) {
  return run_command(command + " 2>/dev/null", output);
}

// Only the program's path is quoted here. `arguments` goes to the shell as it is, so callers quote
// their paths themselves and can add a redirection such as "- < job".
int check(const std::string& arguments, std::string& output) {
  return run(shell_quote(checker()) + " " + arguments, output);
}

bool have_jq() { return system("command -v jq >/dev/null 2>&1") == 0; }

const char kSound[] =
    "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><job_duration>3600</"
    "job_duration>\n";

class CheckProgramTest : public ::testing::Test {
 protected:
  // Puts a disk image in the slot, so that --slot-dir adds no finding of its own to a sound job.
  void SetUp() override { dir.write("vm_image.vdi", "disk"); }
  // The scratch directory serves both as the slot and as the place of the job file. Both paths
  // come back quoted, ready for check().
  std::string slot_and(const std::string& job_body) {
    return "--slot-dir " + shell_quote(dir.path) + " " + shell_quote(dir.write_job(job_body));
  }
  SCRATCH_DIR dir;
};

TEST_F(CheckProgramTest, ExitStatusTellsSoundWarningsAndErrors) {
  // The last body also holds the unknown element that alone gives status 1, so it shows that an
  // error outweighs a warning.
  struct {
    const char* body;
    int status;
  } cases[] = {
      {kSound, 0},
      {"<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><job_duration>3600</"
       "job_duration><colour/>\n",
       1},
      {"<os_name>Linux26</os_name><memory_size_mb>lots</memory_size_mb><colour/>\n", 2},
  };
  for (const auto& c : cases) {
    std::string output;
    // Leaving the plan out would count as a skipped check and give status 4. Ignoring
    // unchecked-plan removes that, so the findings alone decide the status.
    EXPECT_EQ(check("--no-plan --ignore unchecked-plan " + slot_and(c.body), output), c.status)
        << c.body << output;
  }
}

TEST_F(CheckProgramTest, WrongCommandLineIsStatusThree) {
  std::string output;
  // The cases fail in the parser, so job.xml need not exist: no file is given, "many" is no
  // number, "7.2" has one dot where two are needed, and the last option is unknown.
  EXPECT_EQ(check("", output), 3);
  EXPECT_EQ(check("--ncpus many job.xml", output), 3);
  EXPECT_EQ(check("--client-version 7.2 job.xml", output), 3);
  EXPECT_EQ(check("--frobnicate job.xml", output), 3);
  // Help returns before the parser asks for a job file, hence 0 and not 3.
  EXPECT_EQ(check("--help", output), 0);
  EXPECT_NE(output.find("--sim-dir"), std::string::npos);
}

TEST_F(CheckProgramTest, TextReportNamesLinesAndPrintsThePlan) {
  std::string output;
  // The simulator is found next to the program without --sim-dir.
  ASSERT_EQ(check(slot_and(std::string(kSound) + "<enable_remotedesktop/>\n"), output), 1);
  EXPECT_NE(output.find("vbox_job.xml:3:1: warning: "), std::string::npos) << output;
  EXPECT_NE(output.find("[remote-desktop-extension-pack]"), std::string::npos) << output;
  // The newline in front ties each heading and command to the start of a line, so that the same
  // words inside a message don't count.
  EXPECT_NE(output.find("\n# build and start\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nVBoxManage -q startvm "), std::string::npos) << output;
  EXPECT_NE(output.find("\n# remove\n"), std::string::npos) << output;
}

TEST_F(CheckProgramTest, PlanFailureOnTheGivenHostIsAnError) {
  std::string output;
  // The job wants a 64-bit guest, while the feature list has neither vmx nor svm, the CPU flags
  // for hardware virtualization. The inner quotes keep the two features one argument.
  EXPECT_EQ(check("--cpu-features 'fpu sse2' " +
                      slot_and("<os_name>Ubuntu_64</os_name><memory_size_mb>512</"
                               "memory_size_mb><job_duration>3600</job_duration>\n"),
                  output),
            2);
  EXPECT_NE(output.find("[acceleration-unavailable]"), std::string::npos) << output;
  EXPECT_NE(output.find("code -178"), std::string::npos) << output;
  // The plan must not go on to start a machine after the step that failed.
  EXPECT_EQ(output.find("startvm"), std::string::npos) << output;
  // The checker's own finding says it all; the plan adds no second one.
  EXPECT_EQ(output.find("[plan-fails]"), std::string::npos) << output;
}

TEST_F(CheckProgramTest, MissingSimulatorLeavesThePlanOutOnly) {
  // A directory without the simulator, given with --sim-dir so that the one next to the program is
  // not used.
  SCRATCH_DIR empty;
  std::string output;
  // The job itself is sound, so the skipped plan alone makes the status 4.
  EXPECT_EQ(check("--sim-dir " + shell_quote(empty.path) + " " + slot_and(kSound), output), 4);
  EXPECT_NE(output.find("not checked: the command plan, because no simulated VBoxManage and sim_vm "
                        "in " +
                        empty.path),
            std::string::npos)
      << output;
}

TEST_F(CheckProgramTest, JsonReportHasItsShape) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  std::string job = slot_and(std::string(kSound) + "<enable_remotedesktop/>\n  \"quoted\"\n");
  std::string output;
  // An assertion and not an expectation, since the filters below mean nothing without the right
  // report.
  ASSERT_EQ(check("--json " + job, output), 1);
  std::string json_file = dir.write("report.json", output);
  // Filters on one file's entry in the report. The `select` ones also need a match: when nothing
  // is selected jq prints no result, and -e then gives a non-zero status.
  const char* const filters[] = {
      ".exit_status == 1 and .errors == 0 and .warnings == 2 and .not_checked == []",
      ".diagnostics | map(.severity) == [\"warning\", \"warning\"]",
      ".diagnostics[] | select(.code == \"unexpected-text\") | .line == 4 and "
      ".printed == \"parse_job_file(): unexpected text \\\"quoted\\\"\"",
      ".plan.phases | map(.name) == [\"detect\", \"build and start\", \"online\", "
      "\"byte counters\", \"checkpoint\", \"remove\"]",
      ".plan.result == 0 and .plan.failed_phase == null and .plan.end == null and "
      ".host.virtualbox_version_from == \"simulator\" and (.host.virtualbox_version | length) > 0",
      "[.plan.phases[].commands[] | startswith(\"VBoxManage -q \")] | all",
  };
  for (const char* filter : filters) {
    std::string ignored;
    // With -e jq's exit status follows the last result: 0 unless it is false or null. Each filter
    // therefore ends in a condition, and status 0 means that it held.
    EXPECT_EQ(run("jq -e " + shell_quote(std::string(".files[0] | ") + filter) + " " +
                      shell_quote(json_file),
                  ignored),
              0)
        << filter << "\n"
        << output;
  }
}

TEST_F(CheckProgramTest, JsonStaysValidForAnyBytes) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  std::string output;
  // The text mixes a lone Latin-1 byte, proper UTF-8, a control character and a sequence cut
  // short. A hex escape in C++ takes in every hex digit that follows, so a letter from a to f
  // right after one would change the byte.
  std::string job = slot_and(std::string(kSound) + "caf\xe9 \xc3\xa9t\xc3\xa9 \x01 \xe2\x82\n");
  ASSERT_EQ(check("--json --no-plan --ignore=unchecked-plan " + job, output), 1);
  std::string json_file = dir.write("report.json", output);
  std::string ignored;
  // The lone byte has to come out as the replacement character U+FFFD, the valid letters unchanged
  // and the control character as itself. jq resolves the doubled backslash escapes; the single
  // ones are already letters when the shell gets them.
  EXPECT_EQ(run("jq -e '.files[0].diagnostics[0].printed | contains(\"caf\\ufffd \u00e9t\u00e9 "
                "\\u0001\")' " +
                    shell_quote(json_file),
                ignored),
            0)
      << output;
}

TEST_F(CheckProgramTest, JsonWithoutPlanSaysWhy) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  std::string output;
  // The root element is wrong, so there is no job to plan for. No --slot-dir is given either, but
  // errors go before skipped checks and the status is 2, not 4.
  ASSERT_EQ(check("--json " + shell_quote(dir.write("bad.xml", "<job/>")), output), 2);
  std::string json_file = dir.write("report.json", output);
  std::string ignored;
  // A missing plan is null together with a note that is not empty, so that a script can tell the
  // reason.
  EXPECT_EQ(run("jq -e '.files[0] | .plan == null and (.plan_note | length) > 0 and "
                ".diagnostics[0].code == \"root-not-vbox_job\"' " +
                    shell_quote(json_file),
                ignored),
            0)
      << output;
}

// What was left out is listed and has its own exit status, unless the
// command line says it does not count.
TEST_F(CheckProgramTest, SkippedChecksAreListedWithTheirOwnStatus) {
  // Has no simulator in it, which makes the plan a skipped check without --no-plan.
  SCRATCH_DIR empty;
  const std::string no_sim = "--sim-dir " + shell_quote(empty.path) + " ";
  const std::string sound_job = shell_quote(dir.write_job(kSound));
  // A 64-bit guest, which turns into an error once the CPU features are given as none. It has a
  // file name of its own, so it can exist beside the plain job.
  const std::string wide_job = shell_quote(dir.write(
      "wide.xml",
      "<vbox_job><os_name>Ubuntu_64</os_name>"
      "<memory_size_mb>512</memory_size_mb><job_duration>3600</job_duration></vbox_job>\n"));
  // The order of weight is errors (2), then skipped checks (4), then warnings (1). --ignore takes
  // a skipped check out of both the list and the status, while --fail-on error or never changes
  // the status to 0 and leaves the check listed.
  struct {
    std::string arguments;
    int status;
    std::vector<std::string> not_checked;  // codes listed as not checked
  } cases[] = {
      {"--no-plan " + slot_and(kSound), 4, {"unchecked-plan"}},
      {sound_job, 4, {"unchecked-slot"}},
      {no_sim + slot_and(kSound), 4, {"unchecked-plan"}},
      {"--no-plan " + sound_job, 4, {"unchecked-slot", "unchecked-plan"}},
      // Warnings found, checks skipped: the skipped checks decide.
      {"--no-plan " + slot_and(std::string(kSound) + "<colour/>\n"), 4, {"unchecked-plan"}},
      {"--no-plan --ignore unchecked-plan " + slot_and(kSound), 0, {}},
      {"--no-plan --ignore=unchecked-slot,unchecked-plan " + sound_job, 0, {}},
      {"--no-plan --fail-on error " + slot_and(kSound), 0, {"unchecked-plan"}},
      // Errors found without the plan: what the checker knows itself.
      {"--vbox-version 4.3.0 --no-plan " + slot_and(kSound), 2, {"unchecked-plan"}},
      {"--cpu-features '' --no-plan --slot-dir " + shell_quote(dir.path) + " " + wide_job,
       2,
       {"unchecked-plan"}},
      {"--cpu-features '' --no-plan --fail-on never --slot-dir " + shell_quote(dir.path) + " " +
           wide_job,
       0,
       {"unchecked-plan"}},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(check(c.arguments, output), c.status) << c.arguments << "\n" << output;
    size_t listed = 0;
    // Counts the marker by searching on from one past the last hit.
    for (size_t at = output.find(": not checked: "); at != std::string::npos;
         at = output.find(": not checked: ", at + 1)) {
      ++listed;
    }
    // The exact number matters: a skipped check that the case does not name fails here, and the
    // loop below then finds each named code.
    EXPECT_EQ(listed, c.not_checked.size()) << c.arguments << "\n" << output;
    for (const std::string& code : c.not_checked) {
      EXPECT_NE(output.find(", because "), std::string::npos) << output;
      EXPECT_NE(output.find("[" + code + "]\n"), std::string::npos) << code << "\n" << output;
    }
  }
}

TEST_F(CheckProgramTest, OptionsTakeEitherFormAndStdinIsADash) {
  std::string job = dir.write_job(std::string(kSound) + "<colour/>\n");
  std::string spaced, joined, piped;
  // Without a plan and without --ignore the status is 4, although the job also has a warning.
  EXPECT_EQ(check("--no-plan --slot-dir " + shell_quote(dir.path) + " " + shell_quote(job), spaced),
            4);
  EXPECT_EQ(check("--no-plan --slot-dir=" + shell_quote(dir.path) + " " + shell_quote(job), joined),
            4);
  // Both forms must give the same report to the last byte, so nothing in it may depend on how an
  // option was written.
  EXPECT_EQ(spaced, joined);
  // The shell feeds the job in through the redirection, and the report then names it "<stdin>" in
  // place of a path.
  EXPECT_EQ(
      check("--no-plan --slot-dir=" + shell_quote(dir.path) + " - < " + shell_quote(job), piped),
      4);
  EXPECT_NE(piped.find("<stdin>:3:1: warning: unknown element <colour/>"), std::string::npos)
      << piped;
  std::string output;
  // Four command lines that the parser refuses: a level that does not exist, a value for a switch,
  // a code list that holds no code, and standard input named twice.
  EXPECT_EQ(check("--fail-on=sometimes " + shell_quote(job), output), 3);
  EXPECT_EQ(check("--json=yes " + shell_quote(job), output), 3);
  EXPECT_EQ(check("--ignore= " + shell_quote(job), output), 3);
  EXPECT_EQ(check("- - ", output), 3);
}

TEST_F(CheckProgramTest, SeveralFilesAreEachReportedAndTheWorstDecides) {
  std::string sound = dir.write("sound.xml", std::string("<vbox_job>") + kSound + "</vbox_job>\n");
  std::string warned =
      dir.write("warned.xml", std::string("<vbox_job>") + kSound + "<colour/>\n</vbox_job>\n");
  std::string broken = dir.write("broken.xml", "<job/>\n");
  // Removes the skipped checks from the picture, so that the files' own findings decide the
  // status.
  const std::string options =
      "--no-plan --ignore unchecked-plan --slot-dir " + shell_quote(dir.path) + " ";
  // The two middle cases hold the same files in both orders, so neither the first nor the last
  // file may decide alone. In the last case the error stands between the other two.
  struct {
    std::vector<std::string> files;
    int status;
  } cases[] = {
      {{sound}, 0},
      {{sound, warned}, 1},
      {{warned, sound}, 1},
      {{sound, broken, warned}, 2},
  };
  for (const auto& c : cases) {
    std::string files;
    for (const std::string& file : c.files) files += " " + shell_quote(file);
    std::string output;
    EXPECT_EQ(check(options + files, output), c.status) << files << "\n" << output;
    // Each search starts after the previous file's summary, so a summary out of order is not
    // found.
    size_t last = 0;
    for (const std::string& file : c.files) {
      // Each file has its summary line, in the order given.
      size_t at = output.find("\n" + file + ": ", last);
      // The first summary may open the output and then has no newline before it. The two extra
      // characters compared are the colon and the space.
      if (last == 0 && output.compare(0, file.size() + 2, file + ": ") == 0) at = 0;
      ASSERT_NE(at, std::string::npos) << file << "\n" << output;
      last = at + 1;
    }
  }
}

TEST_F(CheckProgramTest, VersionAndRuleList) {
  std::string output;
  EXPECT_EQ(check("--version", output), 0);
  // 14 is the length of "vmpilot-check " with its space, so the version text has to follow on the
  // same line.
  EXPECT_EQ(output.compare(0, 14, "vmpilot-check "), 0) << output;
  EXPECT_NE(output.find("JSON report format "), std::string::npos) << output;
  EXPECT_EQ(check("--list-rules", output), 0);
  for (const char* code : {"unexpected-tag", "unchecked-slot", "acceleration-unavailable"}) {
    // The newline in front means that a code on the very first line of the list would not match.
    EXPECT_NE(output.find(std::string("\n") + code + " ("), std::string::npos) << code;
  }
}

// Runs the checker in `dir`; returns its status, standard output and
// standard error apart.
int check_in(const std::string& dir, const std::string& arguments, std::string& output,
             std::string& errors) {
  // The file's path and the checker's path are both used after the cd, so they have to be
  // absolute.
  std::string error_file = dir + "/.stderr";
  // The inner redirection catches the checker's own standard error. The one that run() adds
  // applies to the subshell around it and so only takes what the cd has to say.
  int status = run("(cd " + shell_quote(dir) + " && " + shell_quote(checker()) + " " + arguments +
                       " 2>" + shell_quote(error_file) + ")",
                   output);
  FILE* in = fopen(error_file.c_str(), "r");
  errors.clear();
  // Without the file, for instance when the cd failed, `errors` stays empty and the status has to
  // tell.
  if (in) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) errors.append(buffer, n);
    fclose(in);
    // Removed so that the next call can't read old messages and the scratch directory keeps only
    // what the test wrote.
    unlink(error_file.c_str());
  }
  return status;
}

TEST_F(CheckProgramTest, HelpListsTheSubcommandsWithTheirOptions) {
  std::string output;
  ASSERT_EQ(check("--help", output), 0);
  // The first two texts come from check_usage(). The story and triage lines are not in it, so this
  // also tests that the program adds the subcommands' own help.
  for (const char* text : {"usage: vmpilot-check [options] JOB_FILE...", "--format FORMAT",
                           "Usage: vmpilot-check story [--json] [--html FILE]",
                           "Usage: vmpilot-check triage [--json | --csv]", "--max-file-mb N"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  }
}

TEST_F(CheckProgramTest, RuleListTakesCodesAndJson) {
  std::string output, errors;
  ASSERT_EQ(check("--list-rules memory-small job-never-ends", output), 0);
  // Found at 0: with codes given, the output opens with the first of them and has no heading
  // before it.
  EXPECT_EQ(output.find("memory-small (warning)\n"), 0u) << output;
  EXPECT_NE(output.find("\njob-never-ends (error)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  See: doc/vmpilot-check.md#job-never-ends\n"), std::string::npos);
  // A rule that was not asked for must not be listed.
  EXPECT_EQ(output.find("unexpected-tag"), std::string::npos) << output;
  // One letter short of a real code. This goes through check_in() because the suggestion is
  // written to standard error, which check() throws away.
  EXPECT_EQ(check_in(dir.path, "--list-rules memory-smal", output, errors), 3);
  EXPECT_NE(errors.find("unknown code memory-smal (did you mean memory-small?)"), std::string::npos)
      << errors;
  // With no codes named the whole list is wanted, and the --json after --list-rules still has to
  // count.
  ASSERT_EQ(check("--list-rules --json", output), 0);
  std::string json = dir.write("rules.json", output);
  std::string verdict;
  // The script stands in single quotes for the shell, so it may use only double quotes itself. A
  // failed assertion ends Python with a non-zero status. The count is a lower bound, so new rules
  // don't break the test.
  EXPECT_EQ(run(std::string("/usr/bin/python3 -c 'import json, sys\n"
                            "rules = json.load(open(sys.argv[1]))[\"rules\"]\n"
                            "assert len(rules) > 50, len(rules)\n"
                            "r = [r for r in rules if r[\"code\"] == \"memory-too-small\"][0]\n"
                            "assert r[\"severity\"] == \"error\", r\n"
                            "assert r[\"section\"] == \"doc/vmpilot-check.md#memory-too-small\"\n"
                            "' ") +
                    shell_quote(json) + " 2>&1",
                verdict),
            0)
      << verdict << output;
}

// Unknown codes are refused wherever they stand, with the closest code.
TEST_F(CheckProgramTest, UnknownCodesAreRefusedWithTheClosest) {
  std::string job = shell_quote(dir.write_job(kSound));
  // Covers the places a code can stand in: the command line, the file's ignore and a severity
  // name. In the last case the wrong code is on the file's second line, and the message has to say
  // 2.
  struct {
    std::string arguments;
    std::string config;  // .vmpilot-check beside the job, "" none
    std::string says;
  } cases[] = {
      {"--ignore unchecked-slot,os-64bit " + job, "",
       "--ignore: unknown code os-64bit (did you mean os-64-bit?)"},
      {job, "ignore = remote-desktop\n",
       ".vmpilot-check:1: unknown code remote-desktop (did you mean "
       "remote-desktop-extension-pack?)"},
      {job, "fail-on = error\nseverity.memory_large = error\n",
       ".vmpilot-check:2: unknown code memory_large (did you mean memory-large?)"},
  };
  for (const auto& c : cases) {
    std::string config = dir.path + "/.vmpilot-check";
    // Drops the file of the case before, so that a case without one really runs without it.
    unlink(config.c_str());
    if (!c.config.empty()) dir.write(".vmpilot-check", c.config);
    std::string output, errors;
    // The plan is left out to keep the run short, and status 3 shows that the refusal goes before
    // the 4 that a skipped plan would give.
    EXPECT_EQ(check_in(dir.path, "--no-plan " + c.arguments, output, errors), 3) << c.arguments;
    EXPECT_NE(errors.find(c.says), std::string::npos) << c.arguments << "\n" << errors;
    EXPECT_EQ(output, "") << "nothing is checked";
  }
}

// The configuration file next to the job (or above it) counts; the command
// line wins over it.
TEST_F(CheckProgramTest, ConfigurationFileCountsAndTheCommandLineWins) {
  ASSERT_EQ(mkdir((dir.path + "/.git").c_str(), 0700), 0);  // the search stops here
  ASSERT_EQ(mkdir((dir.path + "/apps").c_str(), 0700), 0);
  dir.write("vm_image.vdi", "disk");
  // One directory below the configuration file, so the file is found only by searching upwards.
  std::string job =
      shell_quote(dir.write("apps/vbox_job.xml", std::string("<vbox_job>") + kSound +
                                                     "<colour/><enable_remotedesktop/>"
                                                     "</vbox_job>\n"));
  // Raises the remote desktop finding from a warning to an error and ignores both skipped checks,
  // so each case below can show which side won.
  dir.write(".vmpilot-check",
            "# the project's checks\nignore = unchecked-plan, unchecked-slot\n"
            "severity.remote-desktop-extension-pack = error\nfail-on = warning\n");
  // In the second case the finding is still printed as an error and only the status drops to 0. In
  // the third the command line's list replaces the file's list and does not add to it: the finding
  // is gone, and both skipped checks count, hence 4.
  struct {
    std::string arguments;
    int status;
    bool remote_desktop_error;
  } cases[] = {
      // The file's ignore, severity and fail-on.
      {"--no-plan " + job, 2, true},
      // --fail-on never wins over the file's fail-on.
      {"--no-plan --fail-on never " + job, 0, true},
      // --ignore wins over the file's: the skipped checks count again.
      {"--no-plan --ignore remote-desktop-extension-pack " + job, 4, false},
  };
  for (const auto& c : cases) {
    std::string output, errors;
    EXPECT_EQ(check_in(dir.path + "/apps", c.arguments, output, errors), c.status)
        << c.arguments << "\n"
        << output << errors;
    // Looks for the severity in the finding's own line, since the status can't show it when
    // --fail-on is never.
    EXPECT_EQ(output.find(": error: the remote desktop needs") != std::string::npos,
              c.remote_desktop_error)
        << c.arguments << "\n"
        << output;
  }
}

TEST_F(CheckProgramTest, FormatsGccAndSarifKeepTheExitStatus) {
  std::string job = slot_and(std::string(kSound) + "<colour/>\n");
  std::string gcc, sarif, errors;
  // The plan is ignored as well as left out; otherwise its being skipped would turn the 1 into a
  // 4.
  EXPECT_EQ(check("--format gcc --no-plan --ignore unchecked-plan " + job, gcc), 1);
  EXPECT_NE(gcc.find("vbox_job.xml:3:1: warning: unknown element <colour/>: vmpilot ignores it "
                     "[unexpected-tag]\n"),
            std::string::npos)
      << gcc;
  EXPECT_EQ(gcc.find("VBoxManage"), std::string::npos) << gcc;
  // The plan is not switched off here, so nothing is skipped and the warning alone gives 1. The
  // report has to carry the same number as its exit code.
  EXPECT_EQ(check("--format=sarif " + job, sarif), 1);
  EXPECT_NE(sarif.find("\"version\": \"2.1.0\""), std::string::npos) << sarif;
  EXPECT_NE(sarif.find("\"exitCode\": 1"), std::string::npos) << sarif;
  EXPECT_EQ(check("--format yaml " + job, gcc), 3);
}

// Debian's own interpreter, where install-deps.sh puts python3-jsonschema (a
// python3 earlier on PATH, such as a pyenv one, may lack the module).
const char kPython[] = "/usr/bin/python3";

bool have_jsonschema() {
  // The status is 0 only when the interpreter runs and the import succeeds.
  return system((std::string(kPython) + " -c 'import jsonschema' >/dev/null 2>&1").c_str()) == 0;
}

// Every kind of report follows the documented schema.
TEST_F(CheckProgramTest, JsonReportsFollowTheSchema) {
  // A missing module fails the test, unlike a missing jq, which skips the tests that need it.
  ASSERT_TRUE(have_jsonschema()) << "python3-jsonschema (scripts/install-deps.sh) reads the schema";
  std::string schema = source_dir() + "/doc/vmpilot-check.schema.json";
  // First checks that the schema is itself valid Draft 7, then holds the report against it. Either
  // failure raises an exception, which gives Python a non-zero exit status.
  std::string validator = dir.write("validate.py",
                                    "import json, sys, jsonschema\n"
                                    "schema = json.load(open(sys.argv[1]))\n"
                                    "jsonschema.Draft7Validator.check_schema(schema)\n"
                                    "jsonschema.validate(json.load(open(sys.argv[2])), schema)\n");
  std::string sound = shell_quote(dir.write_job(std::string(kSound) + "<enable_remotedesktop/>\n"));
  // The closing tag does not match the opening one, so this is not well-formed XML and there is no
  // job to read from it.
  std::string broken = shell_quote(dir.write("broken.xml", "<vbox_job>\n<os_name>x</os_nam>\n"));
  std::string wide =
      shell_quote(dir.write("wide.xml",
                            "<vbox_job><os_name>Ubuntu_64</os_name><memory_size_mb>512</"
                            "memory_size_mb><job_duration>3600</job_duration>"
                            "<enable_network/><pf_guest_port>80</pf_guest_port></vbox_job>\n"));
  const std::string slot = "--slot-dir " + shell_quote(dir.path) + " ";
  // Chosen to fill different parts of the report: a full plan, two files in one report, a CPU with
  // no features, an old VirtualBox with the extension pack, a missing simulator, and a broken job
  // from standard input.
  const std::string runs[] = {
      slot + sound,
      "--no-plan " + sound + " " + broken,
      slot + "--cpu-features '' " + wide,
      slot + "--vbox-version 4.3.0r1 --extpack " + sound,
      "--sim-dir /nonexistent " + sound,
      slot + "- < " + broken,
  };
  for (const std::string& arguments : runs) {
    std::string output;
    int status = check("--json " + arguments, output);
    // The runs end with different statuses and only 3 is ruled out, because a refused command line
    // would leave no report to validate.
    EXPECT_NE(status, 3) << arguments;
    std::string report = dir.write("report.json", output);
    std::string complaint;
    EXPECT_EQ(run(std::string(kPython) + " " + shell_quote(validator) + " " + shell_quote(schema) +
                      " " + shell_quote(report) + " 2>&1",
                  complaint),
              0)
        << arguments << "\n"
        << complaint << output;
  }
}

TEST_F(CheckProgramTest, JsonGivesNullForNoLineAndKeepsThePlanStable) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  // The job asks for an ISO that the slot does not hold, which makes an error that belongs to no
  // line of the file.
  std::string job = dir.write_job(
      "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><job_duration>3600</"
      "job_duration><enable_network/>\n"
      "<pf_guest_port>80</pf_guest_port><enable_remotedesktop/><enable_isocontextualization/>\n");
  std::string first, second;
  ASSERT_EQ(
      check("--json --extpack --slot-dir " + shell_quote(dir.path) + " " + shell_quote(job), first),
      2);
  ASSERT_EQ(check("--json --extpack --slot-dir " + shell_quote(dir.path) + " " + shell_quote(job),
                  second),
            2);
  // The same command twice has to give the same bytes, so nothing that changes from run to run,
  // such as a time or a temporary path, may reach the report.
  EXPECT_EQ(first, second);
  std::string json_file = dir.write("report.json", first);
  // These filters start at the report's root, so each names `.files[0]` itself.
  const char* const filters[] = {
      // The missing ISO is about no line.
      ".files[0].diagnostics[] | select(.code == \"image-missing\") | .line == null and "
      ".column == null",
      ".files[0].diagnostics | map(select(.line != null)) | all(.line >= 1 and .column >= 1)",
      // The build stops at the missing image, and says how vmpilot ends.
      ".files[0].plan.failed_phase == \"build and start\" and "
      "(.files[0].plan.end | contains(\"zoren_finish_called\"))",
      ".files[0].plan.placeholders | map(.name) == [\"$SLOT\"]",
  };
  for (const char* filter : filters) {
    std::string ignored;
    EXPECT_EQ(run("jq -e " + shell_quote(filter) + " " + shell_quote(json_file), ignored), 0)
        << filter << "\n"
        << first;
  }
}

}  // namespace
