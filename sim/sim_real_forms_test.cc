// The forms real VirtualBox hosts print that the scenario switches on:
// warnings in front of the version, the packaged wrapper's driver warning,
// labels translated for the caller's language, the extension pack renamed
// in 7.1, settings locked while the VM is live, the state names of newer
// versions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_harness.h"
#include "sim/sim_scenario.h"

namespace {

// Checks the text and exit status of simulated VBoxManage commands whose output depends on the
// scenario. Two tests call the scenario parser and the version comparison directly; the others
// write a scenario file, run commands through the harness and inspect the joined output in out.
// Every command replaces out, so checks must come before the next vbm call. Rewriting the scenario
// affects the commands after it, which lets one test step through several versions.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls about every 20 ms for up to 250 rounds, roughly 5 seconds plus the time the checks take.
// The final call catches a condition that became true during the last sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

// Sets the locale variables for one scope and puts the old values back.
class SCOPED_LOCALE {
 public:
  // Clears all four variables before setting the wanted ones, so the locale of whoever runs the
  // tests cannot influence a case. The names passed in must be among kNames, since other variables
  // would not be restored.
  explicit SCOPED_LOCALE(const std::vector<std::pair<const char*, const char*>>& values) {
    for (const char* name : kNames) {
      const char* old = getenv(name);
      // The value is copied because the pointer from getenv may not survive the unsetenv below. An
      // unset variable is stored as nullopt, which keeps it distinct from one set to an empty
      // string.
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  ~SCOPED_LOCALE() {
    // Entries of saved_ and kNames correspond by index, because the constructor pushes one entry
    // for each name in order.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

// Googletest builds a new fixture for each test, so machines and scenarios do not carry over from
// one test to another.
class SimRealFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.enter_slot(); }
  int vbm(const std::vector<std::string>& args) { return sim.run_vboxmanage(args, out); }
  // Leaves "zoren_a" registered and running under the given scenario. The ASSERT macros return
  // from this helper only, so after a failure here the calling test still continues. The name must
  // be free, so a test that calls this twice has to unregister the machine in between.
  void start_vm(const std::string& scenario) {
    ASSERT_TRUE(sim.write_scenario(scenario));
    ASSERT_EQ(vbm({"createvm", "--name", "zoren_a", "--basefolder", sim.slot_dir, "--register"}), 0)
        << out;
    ASSERT_EQ(vbm({"startvm", "zoren_a", "--type", "headless"}), 0) << out;
  }

  SIM_HARNESS sim;
  std::string out;
};

TEST(SimRealScenarioTest, ReadsTheSwitchesOfTheRealForms) {
  // The doubled backslashes put a backslash and a letter into the scenario, which the parser turns
  // into a newline or a tab. The plain \n ends the scenario line and is not part of the text, so
  // only the first warning ends in a newline.
  SIM_SCENARIO s = parse_scenario(
      "version_warning stderr WARNING: one\\n\n"
      "version_warning stdout two\\tthree\n"
      "vboxdrv_warning device\n"
      "outside_snapshot 2 3.5\n");
  ASSERT_TRUE(s.errors.empty()) << s.errors[0];
  ASSERT_EQ(s.version_warnings.size(), 2u);
  EXPECT_TRUE(s.version_warnings[0].on_stderr);
  EXPECT_EQ(s.version_warnings[0].text, "WARNING: one\n");
  EXPECT_FALSE(s.version_warnings[1].on_stderr);
  EXPECT_EQ(s.version_warnings[1].text, "two\tthree");
  EXPECT_TRUE(s.vboxdrv_warning && s.vboxdrv_device);
  EXPECT_EQ(s.outside_snapshot_at, 2);
  EXPECT_EQ(s.outside_snapshot_seconds, 3.5);

  // The faults are, in order: an unknown stream, a missing text, an unknown driver form, a missing
  // duration and a negative duration. Each must give exactly one error.
  for (const char* bad :
       {"version_warning elsewhere text\n", "version_warning stderr\n", "vboxdrv_warning socket\n",
        "outside_snapshot 2\n", "outside_snapshot 2 -1\n"}) {
    EXPECT_EQ(parse_scenario(bad).errors.size(), 1u) << bad;
  }
  SIM_SCENARIO plain = parse_scenario("");
  EXPECT_TRUE(plain.version_warnings.empty());
  EXPECT_FALSE(plain.vboxdrv_device);
  // A negative time stands for no snapshot, which leaves 0 usable as a real time.
  EXPECT_LT(plain.outside_snapshot_at, 0);
}

TEST(SimRealScenarioTest, VersionsCompareByMajorAndMinor) {
  EXPECT_TRUE(version_at_least("7.1.4r165100", 7, 1));
  EXPECT_TRUE(version_at_least("7.0.18_Ubuntu", 7, 0));
  EXPECT_FALSE(version_at_least("7.0.18r162988", 7, 1));
  // Shows that the numbers are compared as numbers: as text, "10" would sort before "7".
  EXPECT_TRUE(version_at_least("10.0.0", 7, 1));
  EXPECT_FALSE(version_at_least("4.3.12r93733", 5, 0));
  // Even 0.0 is not reached, so text without a version is not treated as version zero.
  EXPECT_FALSE(version_at_least("garbage", 0, 0));
}

TEST_F(SimRealFormsTest, WarningsComeBeforeTheVersionOnTheirStreams) {
  ASSERT_TRUE(
      sim.write_scenario("version 7.0.18r162988\n"
                         "version_warning stderr WARNING: Environment variable LOGNAME or USER "
                         "does not correspond to effective user id.\\n\n"));
  ASSERT_EQ(vbm({"--version"}), 0);
  // The harness joins both streams, so the exact match also proves that the warning comes before
  // the version.
  EXPECT_EQ(out,
            "WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
            "id.\n7.0.18r162988\n");

  ASSERT_TRUE(sim.write_scenario("version 4.1.2_Ubuntur38459\nvboxdrv_warning device\n"));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"list", "hostinfo"}}) {
    ASSERT_EQ(vbm(command), 0);
    // Position 0 means that nothing precedes the warning, for either command.
    EXPECT_EQ(out.find("WARNING: The character device /dev/vboxdrv does not exist.\n"), 0u) << out;
    EXPECT_TRUE(
        contains(out, "\t You will not be able to start VMs until this problem is fixed.\n"))
        << out;
  }
  // Here out still holds the answer of the last command in the loop, the list of host facts.
  EXPECT_TRUE(contains(out, "Processor count: 4\n")) << "the host facts follow";
}

TEST_F(SimRealFormsTest, SevenTranslatesItsLabelsForTheCallersLanguage) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> locale;
    const char* version;
    bool english;
  };
  // The cases fix the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, where the first non-empty value
  // decides. C, POSIX and English keep the English labels, and so does a version before 7.0
  // whatever the locale.
  const Case cases[] = {
      {"LANG alone", {{"LANG", "de_DE.UTF-8"}}, "7.0.18r162988", false},
      {"LC_ALL over an English LANG",
       {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       "7.0.18r162988",
       false},
      {"LANGUAGE first", {{"LANGUAGE", "ru"}, {"LC_ALL", "C.UTF-8"}}, "7.1.4r165100", false},
      {"LC_MESSAGES before LANG",
       {{"LC_MESSAGES", "C"}, {"LANG", "de_DE.UTF-8"}},
       "7.0.18r162988",
       true},
      {"C.UTF-8", {{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "7.0.18r162988", true},
      {"POSIX", {{"LANG", "POSIX"}}, "7.0.18r162988", true},
      {"English", {{"LANG", "en_GB.UTF-8"}}, "7.0.18r162988", true},
      {"nothing set", {}, "7.0.18r162988", true},
      {"empty values are not set",
       {{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}},
       "7.0.18r162988",
       false},
      {"before 7.0", {{"LANG", "de_DE.UTF-8"}}, "6.1.50r161033", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.write_scenario(std::string("version ") + c.version + "\n"));
    // Must be set before the commands run so that they see this locale. It is undone at the end of
    // each round, before the next case saves the variables again.
    SCOPED_LOCALE locale(c.locale);
    ASSERT_EQ(vbm({"list", "hostinfo"}), 0);
    // Comparing with c.english tests both directions: the English label must be there in some
    // cases and must be missing in the others.
    EXPECT_EQ(contains(out, "Processor count: 4\n"), c.english) << out;
    ASSERT_EQ(vbm({"list", "systemproperties"}), 0);
    EXPECT_EQ(contains(out, "Default Guest Additions ISO:"), c.english) << out;
    EXPECT_TRUE(contains(out, "/sim/VBoxGuestAdditions.iso\n")) << "the value stays";
  }
}

TEST_F(SimRealFormsTest, ExtensionPackIsRenamedInSevenOne) {
  const struct {
    const char* version;
    const char* name;
  } cases[] = {{"7.1.4r165100", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
               {"7.0.18r162988", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sim.write_scenario(std::string("version ") + c.version + "\nextpack present\n"));
    ASSERT_EQ(vbm({"list", "extpacks"}), 0);
    EXPECT_TRUE(contains(out, c.name)) << out;
    EXPECT_TRUE(contains(out, "VBoxVRDP"));
  }
}

TEST_F(SimRealFormsTest, LiveVmRefusesEverySettingChange) {
  start_vm("");
  // The value "on" makes no sense for --memory, yet the same lock error is expected, so the lock
  // has to be checked before the value.
  for (const char* option : {"--cableconnected1", "--nicspeed1", "--memory"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(vbm({"modifyvm", "zoren_a", option, "on"}), 1);
    EXPECT_EQ(out,
              "VBoxManage: error: The machine 'zoren_a' is already locked for a session (or being "
              "unlocked)\n"
              "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), "
              "component Machine, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 621 "
              "of file VBoxManageModifyVM.cpp\n");
  }
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "pause"}), 0);
  EXPECT_EQ(vbm({"modifyvm", "zoren_a", "--cableconnected1", "off"}), 1) << "paused is locked too";
  // Unlike modifyvm, controlvm may change the link of a live machine, and showvminfo must then
  // report the new setting.
  EXPECT_EQ(vbm({"controlvm", "zoren_a", "setlinkstate1", "off"}), 0) << out;
  ASSERT_EQ(vbm({"showvminfo", "zoren_a", "--machinereadable"}), 0);
  EXPECT_TRUE(contains(out, "cableconnected1=\"off\"")) << out;
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
  EXPECT_EQ(vbm({"modifyvm", "zoren_a", "--cableconnected1", "on", "--nicspeed1", "512"}), 0)
      << out;
}

TEST_F(SimRealFormsTest, NewerVersionsNameTheLiveSnapshotOnline) {
  const struct {
    const char* version;
    const char* state;
  } cases[] = {{"5.0.0r101573", "onlinesnapshotting"}, {"4.3.40r110317", "livesnapshotting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The snapshot is set to start after 0.1 seconds and to last 0.4 seconds, long enough for the
    // 20 ms polling to see it.
    start_vm(std::string("version ") + c.version + "\noutside_snapshot 0.1 0.4\n");
    EXPECT_TRUE(eventually([&] { return sim.vm_state("zoren_a") == c.state; }));
    EXPECT_TRUE(eventually([&] { return sim.vm_state("zoren_a") == "running"; }))
        << "the snapshot ends";
    ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
    // The next round creates "zoren_a" again, so the machine has to be stopped and unregistered
    // first.
    ASSERT_EQ(vbm({"unregistervm", "zoren_a", "--delete"}), 0) << out;
  }
}

}  // namespace
