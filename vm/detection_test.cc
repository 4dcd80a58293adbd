// Detection against scripted VBoxManage answers: the exact texts VirtualBox
// prints, including the odd ones a real installation produces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "codes/error_codes.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/vbox_machine.h"

namespace {

// The text with each line's log prefix ("2015-03-02 14:07:33 (4711):")
// replaced by "%s", as in the message formats.
std::string with_prefix_marks(const std::string& printed) {
  std::string marked;
  for (size_t at = 0; at < printed.size();) {
    size_t end = printed.find('\n', at);
    end = end == std::string::npos ? printed.size() : end + 1;
    const std::string line = printed.substr(at, end - at);
    const size_t colon = line.find("): ");
    // Skipping two characters drops ")" and ":" but keeps the blank, so "(4711): WARNING: x"
    // becomes "%s WARNING: x", just as the format string has it. A line without "): " is copied
    // unchanged.
    marked += colon == std::string::npos ? line : "%s" + line.substr(colon + 2);
    at = end;
  }
  return marked;
}

class DetectionTest : public VmTest {
 protected:
  // Writes init_data.xml into the slot and hands what it says to the VM.
  void load_init_data(bool sandboxed, const std::string& project_dir) {
    write_file("init_data.xml", "<app_init_data>\n<slot>4</slot>\n<project_dir>" + project_dir +
                                    "</project_dir>\n" + (sandboxed ? "<using_sandbox/>\n" : "") +
                                    "</app_init_data>\n");
    messages_.messages.clear();
    ASSERT_EQ(read_init_data(in_slot("init_data.xml"), vm_.context.init_data), 0)
        << messages_.take();
    messages_.take();
  }
};

TEST_F(DetectionTest, VersionLosesEveryLineBreak) {
  struct Case {
    std::string output;
    std::string version;
  };
  const Case cases[] = {
      {"4.3.12r93733\r\n", "4.3.12r93733"},
      // CRs go anywhere; of the lines that start with a digit the last is
      // the version.
      {"5.\r2.44_Debian\n\n", "5.2.44_Debian"},
      {"5.2.\n44_Debian\n\n", "44_Debian"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case replaces the scripted answer but leaves the call log alone, which is why the count
    // after the loop is four, one call per case.
    vbox_.rules.clear();
    vbox_.answer({"--version"}, {c.output});
    // A value that is not empty proves that empty output overwrites the old version instead of
    // leaving it in place.
    std::string version = "old";
    EXPECT_EQ(vm_.query_version(version), 0);
    EXPECT_EQ(version, c.version);
  }
  ASSERT_EQ(vbox_.calls.size(), 4u);
  EXPECT_EQ(vbox_.calls[0], VBM_ARGS({"--version"}));
}

// The scripted error code in the output becomes the command's result. No line of this output
// starts with a digit, so the version is the whole text without its line break.
TEST_F(DetectionTest, VersionIsKeptEvenWhenTheCommandFails) {
  vbox_.answer({"--version"}, {"VBoxManage: error: broken (0x80004005)\n"});
  std::string version;
  messages_.messages.clear();
  // 0x80004005 does not fit a signed int, so the expected value is cast to the negative number
  // that query_version returns.
  EXPECT_EQ(vm_.query_version(version), static_cast<int>(0x80004005u));
  const std::string printed = messages_.take();
  EXPECT_EQ(version, "VBoxManage: error: broken (0x80004005)");
  EXPECT_NE(printed.find("Error in version check for VM:"), std::string::npos);
  EXPECT_EQ(vbox_.calls.size(), 6u);  // reported and retried
}

// The rows pin the order of comparison: 5.0.0 beats 4.3.99 because the major number decides first,
// and 4.1.30 loses to 4.2.0 although its release is larger. Equal versions are not newer. A text
// without three numbers, such as "4.3", gives false even against 4.2.0, while a suffix such as
// "_Ubuntu r158379" does no harm.
TEST_F(DetectionTest, HypervisorNewerThanComparesParsedVersions) {
  struct Case {
    const char* version;
    int major, minor, release;
    bool newer;
  };
  const Case cases[] = {
      {"4.3.12r93733", 4, 2, 0, true},
      {"4.3.12r93733", 4, 3, 0, true},
      {"4.3.0", 4, 3, 0, false},
      {"4.3.1", 4, 3, 0, true},
      {"4.2.0", 4, 2, 0, false},
      {"4.2.1", 4, 2, 0, true},
      {"5.0.0", 4, 3, 99, true},
      {"4.1.30", 4, 2, 0, false},
      {"4.3", 4, 2, 0, false},
      {"garbage", 4, 2, 0, false},
      {"", 0, 0, 0, false},
      {"VBoxManage: error", 0, 0, 0, false},
      {"7.0.10_Ubuntu r158379", 4, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.version << " vs " << c.major << "." << c.minor << "." << c.release);
    vm_.hypervisor_version = c.version;
    EXPECT_EQ(vm_.hypervisor_newer_than(c.major, c.minor, c.release), c.newer);
  }
}

// The rows cover how the value ends: at a line feed, before a carriage return, or at the end of
// the output. Blanks inside the path, as in "/opt/a b/GA.iso", must survive the trimming.
TEST_F(DetectionTest, GuestAdditionsPathIsTheTrimmedRestOfItsLine) {
  struct Case {
    const char* name;
    std::string output;
    int result;
    std::string path;
  };
  const Case cases[] = {
      {"usual listing",
       "API version:                     7_0\n"
       "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"
       "Logging Level:                   all\n",
       0, "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
      {"last line, CR LF ends", "Default Guest Additions ISO: /opt/a b/GA.iso \r\n", 0,
       "/opt/a b/GA.iso"},
      {"no line feed at the end", "Default Guest Additions ISO:/x.iso", 0, "/x.iso"},
      {"only blanks", "Default Guest Additions ISO:     \nLogging Level: all\n", kErrNotFound, ""},
      {"label missing", "API version: 7_0\n", kErrNotFound, "untouched"},
      {"empty output", "", kErrNotFound, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.rules.clear();
    vbox_.answer({"list", "systemproperties"}, {c.output});
    // Tells the two not-found outcomes apart: a missing label leaves this text in place, while a
    // label with only blanks after it empties the path.
    std::string path = "untouched";
    EXPECT_EQ(vm_.find_guest_additions_iso(path), c.result);
    EXPECT_EQ(path, c.path);
  }
  EXPECT_EQ(vbox_.calls.back(), VBM_ARGS({"list", "systemproperties"}));
}

// Both the pack's name and its VBoxVRDP module are needed; the second and third rows each lack one
// of them. The last row holds a complete listing plus an error code, so only the command's result
// can make it false.
TEST_F(DetectionTest, ExtensionPackNeedsThePackAndItsDesktopServer) {
  const std::string installed =
      "Extension Packs: 1\n"
      "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
      "Version:      7.0.10\n"
      "VRDE Module:  VBoxVRDP\n"
      "Usable:       true\n";
  struct Case {
    const char* name;
    std::string output;
    bool installed;
  };
  const Case cases[] = {
      {"installed", installed, true},
      {"pack without the desktop server",
       "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n", false},
      {"another pack with a server", "Pack no. 0:   Other Pack\nVRDE Module:  VBoxVRDP\n", false},
      {"none", "Extension Packs: 0\n", false},
      {"installed, but the command failed", installed + "error (0x80004005)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.rules.clear();
    // Calls are cleared for each case because the check below expects exactly one; a retry after
    // the failing row would raise the count.
    vbox_.calls.clear();
    vbox_.answer({"list", "extpacks"}, {c.output});
    messages_.messages.clear();
    EXPECT_EQ(vm_.has_extension_pack(), c.installed);
    // A failure counts as "not installed", silently and without retries.
    EXPECT_EQ(messages_.take(), "");
    EXPECT_EQ(vbox_.calls.size(), 1u);
  }
}

// Warnings add up in the order of the checks, while message holds only the last. For empty output
// that means two warnings and the shorter message; for a missing driver without a processor count,
// the general failure is printed first and the driver advice is kept.
TEST_F(DetectionTest, HostCheckWarnsForEachProblemAndKeepsTheLastReason) {
  const std::string host_info = "Host Information:\nProcessor count: 8\nMemory size: 16000 MByte\n";
  const std::string out_of_memory =
      "%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n";
  const std::string failed = "%s WARNING: Communication with VM Hypervisor failed.\n";
  const std::string vboxdrv =
      "%s WARNING: The vboxdrv kernel module is not loaded.\n"
      "%s WARNING: Please update/recompile VirtualBox kernel drivers.\n";
  struct Case {
    const char* name;
    std::string output;
    bool ready;
    std::string message;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"sane", host_info, true, "untouched", {}},
      {"empty output",
       "",
       false,
       "Communication with VM Hypervisor failed.",
       {out_of_memory, failed}},
      {"garbage",
       "\x01\x02 nothing useful",
       false,
       "Communication with VM Hypervisor failed.",
       {failed}},
      {"driver missing",
       "WARNING: The vboxdrv kernel module is not loaded.\n" + host_info,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {vboxdrv}},
      {"driver missing and no host facts",
       "WARNING: The vboxdrv kernel module is not loaded.\n",
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {failed, vboxdrv}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.rules.clear();
    vbox_.answer({"list", "hostinfo"}, {c.output});
    // In the sane case this text must come back, since the check writes a message only when it
    // finds a problem.
    std::string message = "untouched";
    messages_.messages.clear();
    EXPECT_EQ(vm_.check_host_ready(message), c.ready);
    const std::string printed = messages_.take();
    EXPECT_EQ(message, c.message);
    std::string expected;
    for (const std::string& warning : c.warnings) expected += warning;
    // The prefix holds a time and a process number that differ between runs, so the printed text
    // is compared with its prefixes replaced by "%s".
    EXPECT_EQ(with_prefix_marks(printed), expected);
  }
}

// The processor count is present and no driver warning appears, so none of the output checks
// fires. The failed command alone makes the host not ready, and message is left untouched.
TEST_F(DetectionTest, HostCheckFailsOnAFailedCommandEvenWithHostFacts) {
  vbox_.answer({"list", "hostinfo"}, {"Processor count: 2\nerror (0x80004005)\n"});
  std::string message = "untouched";
  messages_.messages.clear();
  EXPECT_FALSE(vm_.check_host_ready(message));
  messages_.take();
  EXPECT_EQ(message, "untouched");
}

class EnvironmentTest : public DetectionTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, because the lines below use its slot_ and vbox_.
    DetectionTest::SetUp();
    vbox_.answer({"--version"}, {"7.0.10r158379\n"});
    vbox_.answer({"list", "systemproperties"}, {"Default Guest Additions ISO: /usr/GA.iso\n"});
    project_ = slot_ + "/projects/example";
    ASSERT_EQ(mkdir((slot_ + "/projects").c_str(), 0755), 0);
    // The project directory has to exist: the system resolves "example/../virtualbox" through it,
    // so creating the virtualbox folder would fail without it.
    ASSERT_EQ(mkdir(project_.c_str(), 0755), 0);
  }
  std::string project_;
};

TEST_F(EnvironmentTest, ChoosesTheUserHomeAndFillsVersionAndAdditions) {
  struct Case {
    const char* name;
    // An empty optional means the variable is not set at all, which differs from one set to an
    // empty text.
    std::optional<std::string> vbox_user_home;
    std::optional<std::string> home;
    bool sandboxed;
    std::string user_home_dir;  // "P" stands for the project's virtualbox folder
    std::optional<std::string> env_after;
  };
  const Case cases[] = {
      {"VBOX_USER_HOME wins over HOME", "/a", "/h", false, "/a", "/a"},
      {"HOME default, environment untouched", std::nullopt, "/h", false, "/h/.VirtualBox",
       std::nullopt},
      {"neither set", std::nullopt, std::nullopt, false, "P", "P"},
      {"sandbox replaces VBOX_USER_HOME", "/a", "/h", true, "P", "P"},
      {"no HOME overrides VBOX_USER_HOME", "/a", std::nullopt, false, "P", "P"},
  };
  const std::string project_home = project_ + "/../virtualbox";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the folder a previous case created, so that the stat check below shows what this
    // case did. For the first case there is nothing to remove and the failure is ignored.
    rmdir((slot_ + "/projects/virtualbox").c_str());
    load_init_data(c.sandboxed, project_);
    environment_.variables.clear();
    if (c.vbox_user_home) environment_.variables["VBOX_USER_HOME"] = *c.vbox_user_home;
    if (c.home) environment_.variables["HOME"] = *c.home;
    // A fresh machine for each case keeps a home folder, version or image path from an earlier one
    // out of the results. It shares the context, and with it the init data just loaded.
    VBOX_MACHINE vm(vm_.context);

    EXPECT_EQ(vm.prepare_environment(), 0);

    const std::string expected_home = c.user_home_dir == "P" ? project_home : c.user_home_dir;
    EXPECT_EQ(vm.user_home_dir, expected_home);
    std::optional<std::string> expected_env = c.env_after;
    // Comparing an empty optional with "P" is false, so the case that expects no variable passes
    // through unchanged.
    if (expected_env == "P") expected_env = project_home;
    std::optional<std::string> env_after;
    std::string value;
    if (environment_.get("VBOX_USER_HOME", value)) env_after = value;
    EXPECT_EQ(env_after, expected_env);
    struct stat info;
    // The folder must exist exactly in the cases that choose it; the others must not create it as
    // a side effect.
    EXPECT_EQ(stat((slot_ + "/projects/virtualbox").c_str(), &info) == 0 && S_ISDIR(info.st_mode),
              c.user_home_dir == "P");
    EXPECT_EQ(vm.hypervisor_version, "7.0.10r158379");
    EXPECT_EQ(vm.guest_additions_iso, "/usr/GA.iso");
  }
}

TEST_F(EnvironmentTest, StopsAtTheFirstFailingQuery) {
  load_init_data(false, project_);
  environment_.variables["VBOX_USER_HOME"] = "/a";
  vbox_.rules.clear();
  vbox_.answer({"--version"}, {"VBoxManage: error: service (0x80004005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.prepare_environment(), static_cast<int>(0x80004005u));
  messages_.take();
  // No "list" command at all shows that the failed version query ended the preparation before the
  // additions image was asked for.
  EXPECT_TRUE(vbox_.calls_of("list").empty());

  vbox_.rules.clear();
  // Drops the calls of the failing run, so the count at the end covers the second run only: one
  // version query and one property listing. The missing label is found after the command has
  // succeeded, so it causes no retry.
  vbox_.calls.clear();
  vbox_.answer({"--version"}, {"7.0.10\n"});
  vbox_.answer({"list", "systemproperties"}, {"Logging Level: all\n"});
  EXPECT_EQ(vm_.prepare_environment(), 0) << "no additions image is no failure";
  EXPECT_EQ(vm_.guest_additions_iso, "");
  EXPECT_EQ(vm_.hypervisor_version, "7.0.10");
  EXPECT_EQ(vbox_.calls.size(), 2u);
}

}  // namespace
