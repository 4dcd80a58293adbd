// The built vmpilot-check as an admin runs it: exit statuses, text and JSON.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tools/check_testutil.h"
#include "vm/vbm_runner.h"

namespace {

// The checker is built next to this test binary.
std::string checker() {
  const char* build = getenv("VMPILOT_BUILD_DIR");
  if (build && *build) return std::string(build) + "/tools/vmpilot-check";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : "./x";
  return path.substr(0, path.rfind('/')) + "/vmpilot-check";
}

// Runs the command line; returns its exit status, its standard output in
// `output`.
int run(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int check(const std::string& arguments, std::string& output) {
  return run(shell_quote(checker()) + " " + arguments, output);
}

bool have_jq() { return system("command -v jq >/dev/null 2>&1") == 0; }

const char kSound[] = "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>\n";

class CheckProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("vm_image.vdi", "disk"); }
  std::string slot_and(const std::string& job_body) {
    return "--slot-dir " + shell_quote(dir.path) + " " + shell_quote(dir.write_job(job_body));
  }
  SCRATCH_DIR dir;
};

TEST_F(CheckProgramTest, ExitStatusTellsSoundWarningsAndErrors) {
  struct {
    const char* body;
    int status;
  } cases[] = {
      {kSound, 0},
      {"<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><colour/>\n", 1},
      {"<os_name>Linux26</os_name><memory_size_mb>lots</memory_size_mb><colour/>\n", 2},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(check("--no-plan " + slot_and(c.body), output), c.status) << c.body << output;
  }
}

TEST_F(CheckProgramTest, WrongCommandLineIsStatusThree) {
  std::string output;
  EXPECT_EQ(check("", output), 3);
  EXPECT_EQ(check("--ncpus many job.xml", output), 3);
  EXPECT_EQ(check("--client-version 7.2 job.xml", output), 3);
  EXPECT_EQ(check("--frobnicate job.xml", output), 3);
  EXPECT_EQ(check("--help", output), 0);
  EXPECT_NE(output.find("--sim-dir"), std::string::npos);
}

TEST_F(CheckProgramTest, TextReportNamesLinesAndPrintsThePlan) {
  std::string output;
  // The simulator is found next to the program without --sim-dir.
  ASSERT_EQ(check(slot_and(std::string(kSound) + "<enable_remotedesktop/>\n"), output), 1);
  EXPECT_NE(output.find("vbox_job.xml:3: warning: "), std::string::npos) << output;
  EXPECT_NE(output.find("[remote-desktop-extension-pack]"), std::string::npos) << output;
  EXPECT_NE(output.find("\n# build and start\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nVBoxManage -q startvm "), std::string::npos) << output;
  EXPECT_NE(output.find("\n# remove\n"), std::string::npos) << output;
}

TEST_F(CheckProgramTest, PlanFailureOnTheGivenHostIsAnError) {
  std::string output;
  EXPECT_EQ(
      check("--cpu-features 'fpu sse2' " +
                slot_and("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>\n"),
            output),
      2);
  EXPECT_NE(output.find("[plan-fails]"), std::string::npos) << output;
  EXPECT_NE(output.find("code -178"), std::string::npos) << output;
  EXPECT_EQ(output.find("startvm"), std::string::npos) << output;
}

TEST_F(CheckProgramTest, MissingSimulatorLeavesThePlanOutOnly) {
  SCRATCH_DIR empty;
  std::string output;
  EXPECT_EQ(check("--sim-dir " + shell_quote(empty.path) + " " + slot_and(kSound), output), 0);
  EXPECT_NE(output.find("No command plan: no simulated VBoxManage"), std::string::npos) << output;
}

TEST_F(CheckProgramTest, JsonReportHasItsShape) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  std::string job = slot_and(std::string(kSound) + "<enable_remotedesktop/>\n  \"quoted\"\n");
  std::string output;
  ASSERT_EQ(check("--json " + job, output), 1);
  std::string json_file = dir.write("report.json", output);
  const char* const filters[] = {
      ".exit_status == 1 and .errors == 0 and .warnings == 2",
      ".diagnostics | map(.severity) == [\"warning\", \"warning\"]",
      ".diagnostics[] | select(.code == \"unexpected-text\") | .line == 4 and "
      ".printed == \"parse_job_file(): unexpected text \\\"quoted\\\"\"",
      ".plan.phases | map(.name) == [\"detect\", \"build and start\", \"online\", "
      "\"byte counters\", \"checkpoint\", \"remove\"]",
      ".plan.result == 0 and .plan.failed_phase == \"\" and (.plan.virtualbox_version | length) > "
      "0",
      "[.plan.phases[].commands[] | startswith(\"VBoxManage -q \")] | all",
  };
  for (const char* filter : filters) {
    std::string ignored;
    EXPECT_EQ(run("jq -e " + shell_quote(filter) + " " + shell_quote(json_file), ignored), 0)
        << filter << "\n"
        << output;
  }
}

TEST_F(CheckProgramTest, JsonStaysValidForAnyBytes) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  std::string output;
  std::string job = slot_and(std::string(kSound) + "caf\xe9 \xc3\xa9t\xc3\xa9 \x01 \xe2\x82\n");
  ASSERT_EQ(check("--json --no-plan " + job, output), 1);
  std::string json_file = dir.write("report.json", output);
  std::string ignored;
  EXPECT_EQ(
      run("jq -e '.diagnostics[0].printed | contains(\"caf\\ufffd \u00e9t\u00e9 \\u0001\")' " +
              shell_quote(json_file),
          ignored),
      0)
      << output;
}

TEST_F(CheckProgramTest, JsonWithoutPlanSaysWhy) {
  if (!have_jq()) GTEST_SKIP() << "jq is needed to read the JSON";
  std::string output;
  ASSERT_EQ(check("--json " + shell_quote(dir.write("bad.xml", "<job/>")), output), 2);
  std::string json_file = dir.write("report.json", output);
  std::string ignored;
  EXPECT_EQ(run("jq -e '.plan == null and (.plan_note | length) > 0 and "
                ".diagnostics[0].code == \"root-not-vbox_job\"' " +
                    shell_quote(json_file),
                ignored),
            0)
      << output;
}

}  // namespace
