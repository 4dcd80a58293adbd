// The admin tools as an admin installs them: their own install component,
// staged outside the build tree, and the installed checker at work there.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/run_command.h"
#include "tools/check_testutil.h"
#include "vm/vbm_runner.h"

namespace fs = std::filesystem;

namespace {

// An empty VMPILOT_BUILD_DIR counts as unset and falls back on VMPILOT_BUILD_TREE.
std::string build_dir() {
  const char* build = getenv("VMPILOT_BUILD_DIR");
  return build && *build ? build : VMPILOT_BUILD_TREE;
}

// Joins stderr to stdout so that a failed expectation can print both. In a compound command the
// redirection binds to the last part alone.
int run(const std::string& command, std::string& output) {
  return run_command(command + " 2>&1", output);
}

// Paths are relative to `root` and sorted, because directory iteration has no fixed order and the
// test compares the whole list.
std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class AdminInstallTest : public ::testing::Test {
 protected:
  // DESTDIR goes in front of the absolute prefix, so /opt/zoren lands inside the stage and not in
  // the real /opt. A failed install ends the set-up, and the test body is then not run.
  void SetUp() override {
    stage = dir.path + "/stage";
    std::string output;
    ASSERT_EQ(
        run("DESTDIR=" + shell_quote(stage) + " " + shell_quote(CMAKE_COMMAND) + " --install " +
                shell_quote(build_dir()) + " --component admin-tools --prefix /opt/zoren",
            output),
        0)
        << output;
    checker = stage + "/opt/zoren/bin/vmpilot-check";
  }

  // Runs the installed checker with nothing of the build tree in its
  // environment and a PATH of the system's directories alone.
  int check(const std::string& arguments, std::string& output) {
    // The cd makes `--slot-dir .` and vbox_job.xml resolve in the scratch directory. `arguments`
    // goes to the shell unquoted so that it can hold several words.
    return run("cd " + shell_quote(dir.path) +
                   " && env -u VMPILOT_BUILD_DIR -u VMPILOT_SOURCE_DIR " + "PATH=/usr/bin:/bin " +
                   shell_quote(checker) + " " + arguments,
               output);
  }

  SCRATCH_DIR dir;
  std::string stage;
  std::string checker;
};

TEST_F(AdminInstallTest, ComponentHoldsTheCheckerItsSimulatorItsManPageAndItsDocs) {
  // The comparison is exact: one file more in the component fails it too, and the expected paths
  // have to stay in sorted order.
  EXPECT_EQ(
      files_under(stage),
      (std::vector<std::string>{
          "opt/zoren/bin/vmpilot-check", "opt/zoren/libexec/vmpilot-check/VBoxManage",
          "opt/zoren/libexec/vmpilot-check/sim_vm", "opt/zoren/share/doc/vmpilot-check/story.md",
          "opt/zoren/share/doc/vmpilot-check/vbox_job.md",
          "opt/zoren/share/doc/vmpilot-check/vmpilot-check.md",
          "opt/zoren/share/doc/vmpilot-check/vmpilot-check.schema.json",
          "opt/zoren/share/man/man1/vmpilot-check.1"}));
}

TEST_F(AdminInstallTest, InstalledCheckerPlansWithItsOwnSimulator) {
  dir.write("vm_image.vdi", "disk");
  dir.write_job(
      "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><job_duration>3600</"
      "job_duration>\n");
  std::string output;
  EXPECT_EQ(check("--slot-dir . vbox_job.xml", output), 0) << output;
  // The "bin/../libexec" in the path shows that the simulator was found from the checker's own
  // place in the stage.
  EXPECT_NE(
      output.find("simulated VirtualBox in " + stage + "/opt/zoren/bin/../libexec/vmpilot-check."),
      std::string::npos)
      << output;
  EXPECT_NE(output.find("\nVBoxManage -q startvm "), std::string::npos) << output;
  EXPECT_NE(output.find("\n# remove\n"), std::string::npos) << output;
}

TEST_F(AdminInstallTest, InstalledCheckerSaysWhenItsSimulatorIsGone) {
  // The fixture stages a new install for each test, so removing files here leaves the other tests
  // alone.
  fs::remove_all(stage + "/opt/zoren/libexec");
  dir.write("vm_image.vdi", "disk");
  dir.write_job(
      "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><job_duration>3600</"
      "job_duration>\n");
  std::string output;
  // Without a simulator the plan is reported as not checked, and exit status 4 sets this apart
  // from the 0 of a full check.
  EXPECT_EQ(check("--slot-dir . vbox_job.xml", output), 4) << output;
  EXPECT_NE(output.find("not checked: the command plan, because no simulated VBoxManage and "
                        "sim_vm in " +
                        stage + "/opt/zoren/bin/../libexec/vmpilot-check (install the admin tools"),
            std::string::npos)
      << output;
}

}  // namespace
