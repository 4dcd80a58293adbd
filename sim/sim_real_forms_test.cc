// The forms real VirtualBox hosts print that the scenario switches on:
// warnings in front of the version, the packaged wrapper's driver warning,
// labels translated for the caller's language, the extension pack renamed
// in 7.1, settings locked while the VM is live, the state names of newer
// versions, a start's own error with and without a fresh VBox.log, the
// unreachable service, the missing guest additions image.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_harness.h"
#include "sim/sim_scenario.h"
#include "sim/sim_text.h"
#include "testsupport/scoped_env.h"

namespace {

// Drives the simulator through SIM_HARNESS and compares its output with the forms listed above. A
// test writes a scenario, runs commands with vbm, and inspects the exit status, the text left in
// `out`, and sometimes the log files. The two SimRealScenarioTest cases skip the harness and check
// the scenario parser and the version comparison directly. Most other tests loop over a table of
// cases within one slot, so each round has to clear away whatever machine or log the next round
// would trip over.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls `done` every 20 ms for up to 250 rounds, about 5 seconds plus the time the calls take,
// then asks one last time. The state changes it waits for happen in time, not in answer to a
// command.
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
  explicit SCOPED_LOCALE(const std::vector<std::pair<const char*, const char*>>& values) {
    // All four guards must exist before the first setenv, as they are what brings the earlier
    // values back. Each starts from nullopt, meaning no value, so that a variable the case does
    // not name cannot decide the language. A deque suits them because emplace_back does not move
    // the elements already in it.
    for (const char* name : kNames) saved_.emplace_back(name, std::nullopt);
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::deque<SCOPED_ENV> saved_;
};

class SimRealFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.enter_slot(); }
  // Each call replaces `out`, which is why a test can compare the whole text after several
  // commands.
  int vbm(const std::vector<std::string>& args) { return sim.run_vboxmanage(args, out); }
  // Writes the scenario first, then creates and starts the machine, as the start depends on the
  // scenario's switches. The ASSERT macros return from this helper and not from the test that
  // called it, so a failure here is recorded but the test goes on.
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
  // In these literals \\n reaches the parser as a backslash and an n, which it turns into a
  // newline within the text, while \n ends the scenario line. The first warning therefore ends in
  // a newline and the second, which has no escape at its end, does not.
  SIM_SCENARIO s = parse_scenario(
      "version_warning stderr WARNING: one\\n\n"
      "version_warning stdout two\\tthree\n"
      "vboxdrv_warning device\n"
      "outside_snapshot 2 3.5\n");
  // The message is evaluated only on failure, when errors holds at least one entry, so errors[0]
  // is not read from an empty vector.
  ASSERT_TRUE(s.errors.empty()) << s.errors[0];
  ASSERT_EQ(s.version_warnings.size(), 2u);
  EXPECT_TRUE(s.version_warnings[0].on_stderr);
  EXPECT_EQ(s.version_warnings[0].text, "WARNING: one\n");
  EXPECT_FALSE(s.version_warnings[1].on_stderr);
  EXPECT_EQ(s.version_warnings[1].text, "two\tthree");
  EXPECT_TRUE(s.vboxdrv_warning && s.vboxdrv_device);
  EXPECT_EQ(s.outside_snapshot_at, 2);
  EXPECT_EQ(s.outside_snapshot_seconds, 3.5);

  // Each line breaks one rule and must give exactly one error: an unknown stream, a warning
  // without text, an unknown driver form, a snapshot without a length, and a negative length.
  for (const char* bad :
       {"version_warning elsewhere text\n", "version_warning stderr\n", "vboxdrv_warning socket\n",
        "outside_snapshot 2\n", "outside_snapshot 2 -1\n"}) {
    EXPECT_EQ(parse_scenario(bad).errors.size(), 1u) << bad;
  }
  SIM_SCENARIO forms = parse_scenario(
      "start_log VMSetError: one\\ntwo\n"
      "fault fail form=own_log code=NS_ERROR_FAILURE startvm : text\n");
  ASSERT_TRUE(forms.errors.empty()) << forms.errors[0];
  EXPECT_EQ(forms.start_log, "VMSetError: one\ntwo");
  ASSERT_EQ(forms.faults.size(), 1u);
  EXPECT_EQ(forms.faults[0].form, "own_log");
  EXPECT_EQ(forms.faults[0].words, std::vector<std::string>{"startvm"});
  // Again one error each: an unknown form, a form given to a hang instead of a failure, and
  // start_log without text.
  for (const char* bad :
       {"fault fail form=loud startvm\n", "fault hang form=own startvm\n", "start_log\n"}) {
    EXPECT_EQ(parse_scenario(bad).errors.size(), 1u) << bad;
  }

  SIM_SCENARIO plain = parse_scenario("");
  EXPECT_EQ(plain.version, "7.1.4r165100") << "a current release unless the scenario names one";
  EXPECT_TRUE(plain.start_log.empty());
  EXPECT_TRUE(plain.version_warnings.empty());
  EXPECT_FALSE(plain.vboxdrv_device);
  // A negative time stands for no outside snapshot, so 0 remains usable as a real starting time.
  EXPECT_LT(plain.outside_snapshot_at, 0);
}

TEST(SimRealScenarioTest, VersionsCompareByMajorAndMinor) {
  EXPECT_TRUE(version_at_least("7.1.4r165100", 7, 1));
  EXPECT_TRUE(version_at_least("7.0.18_Ubuntu", 7, 0));
  EXPECT_FALSE(version_at_least("7.0.18r162988", 7, 1));
  // The parts are compared as numbers; as text, "10" would sort before "7".
  EXPECT_TRUE(version_at_least("10.0.0", 7, 1));
  EXPECT_FALSE(version_at_least("4.3.12r93733", 5, 0));
  // A string with no version in it fails even against 0.0, so it is not treated as version 0.0.
  EXPECT_FALSE(version_at_least("garbage", 0, 0));
}

TEST_F(SimRealFormsTest, WarningsComeBeforeTheVersionOnTheirStreams) {
  ASSERT_TRUE(
      sim.write_scenario("version 7.0.18r162988\n"
                         "version_warning stderr WARNING: Environment variable LOGNAME or USER "
                         "does not correspond to effective user id.\\n\n"));
  ASSERT_EQ(vbm({"--version"}), 0);
  // The harness gathers both streams in `out`, so a warning sent to stderr is seen here in front
  // of the version.
  EXPECT_EQ(out,
            "WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
            "id.\n7.0.18r162988\n");

  ASSERT_TRUE(sim.write_scenario("version 4.1.2_Ubuntur38459\nvboxdrv_warning device\n"));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"list", "hostinfo"}}) {
    ASSERT_EQ(vbm(command), 0);
    // Position 0 shows that nothing comes before the warning, for either command.
    EXPECT_EQ(out.find("WARNING: The character device /dev/vboxdrv does not exist.\n"), 0u) << out;
    EXPECT_TRUE(
        contains(out, "\t You will not be able to start VMs until this problem is fixed.\n"))
        << out;
  }
  // `out` still holds the last round's output, that of "list hostinfo", so this shows that the
  // warning does not replace the answer.
  EXPECT_TRUE(contains(out, "Processor count: 4\n")) << "the host facts follow";
}

TEST_F(SimRealFormsTest, SevenTranslatesItsLabelsForTheCallersLanguage) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> locale;
    const char* version;
    bool english;
  };
  // The table fixes the order in which the variables are asked: LANGUAGE, LC_ALL, LC_MESSAGES,
  // LANG, with an empty value passed over. For example, LC_MESSAGES=C beats LANG=de_DE.UTF-8 and
  // gives English, but an empty LC_ALL lets that same LANG through. C, POSIX and English locales
  // keep the labels as they are, and so does a version before 7.0 in any language.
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
    // Declared inside the loop, so its destructor restores the environment before the next case
    // sets its own.
    SCOPED_LOCALE locale(c.locale);
    ASSERT_EQ(vbm({"list", "hostinfo"}), 0);
    // "Processor core count: 4" is printed in English in all cases but does not contain this text,
    // so the check really follows the translated label.
    EXPECT_EQ(contains(out, "Processor count: 4\n"), c.english) << out;
    ASSERT_EQ(vbm({"list", "systemproperties"}), 0);
    EXPECT_EQ(contains(out, "Default Guest Additions ISO:"), c.english) << out;
    // Only the label may change: the path after it is the same in every language.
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
  for (const char* option : {"--cableconnected1", "--nicspeed1", "--memory"}) {
    SCOPED_TRACE(option);
    // "on" is no sensible value for --nicspeed1 or --memory, yet the error is the lock's, which
    // shows that the lock is reported ahead of any complaint about the value.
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
  // controlvm still works on the locked machine, and showvminfo then reports the new link state
  // through the same setting modifyvm was refused.
  EXPECT_EQ(vbm({"controlvm", "zoren_a", "setlinkstate1", "off"}), 0) << out;
  ASSERT_EQ(vbm({"showvminfo", "zoren_a", "--machinereadable"}), 0);
  EXPECT_TRUE(contains(out, "cableconnected1=\"off\"")) << out;
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
  // With the machine powered off the lock is gone, and two options go through in one call.
  EXPECT_EQ(vbm({"modifyvm", "zoren_a", "--cableconnected1", "on", "--nicspeed1", "512"}), 0)
      << out;
}

TEST_F(SimRealFormsTest, FailedStartPrintsItsOwnErrorWithOrWithoutAFreshLog) {
  const std::string svme =
      "VBoxManage: error: Host API has not enabled SVME bit in EFER MSR. "
      "(VERR_SVM_HOST_SVME_NOT_ENABLED)\n"
      "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
      "interface IConsole\n";
  const std::string earlier = "00:00:00.000001 an earlier run's log\n";
  // Three ways for a start to fail. Without a form, the process seems to have died and a new log
  // is left behind; "own" prints the start's own error and leaves the old log alone; "own_log"
  // prints that error and writes a new log too.
  const struct {
    const char* name;
    const char* form;
    bool terminated;     // the "terminated unexpectedly" form instead of the start's own
    bool fresh_log;      // a new VBox.log, the earlier one kept as VBox.log.1
    const char* logged;  // what the fresh log holds
  } cases[] = {
      {"the VM process died", "", true, true, "VMSetError: Host API has not"},
      {"own error, no log", "form=own ", false, false, ""},
      {"own error and its log", "form=own_log ", false, true, "VMSetError: Host API has not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        sim.write_scenario("start_log VMSetError: Host API has not enabled SVME bit in EFER MSR.\n"
                           "fault fail " +
                           std::string(c.form) +
                           "startvm : Host API has not enabled SVME bit in EFER MSR. "
                           "(VERR_SVM_HOST_SVME_NOT_ENABLED)\n"));
    ASSERT_EQ(vbm({"createvm", "--name", "zoren_a", "--basefolder", sim.slot_dir, "--register"}), 0)
        << out;
    const std::string log = sim.vm_log_path("zoren_a");
    // No start has run yet, so the log folder has to be made before the earlier log can be planted
    // in it.
    ASSERT_EQ(system(("mkdir -p '" + log.substr(0, log.rfind('/')) + "'").c_str()), 0);
    ASSERT_TRUE(write_file_atomic(log, earlier));

    EXPECT_EQ(vbm({"startvm", "zoren_a", "--type", "headless"}), 1);
    EXPECT_EQ(out.find("Waiting for VM \"zoren_a\" to power on...\n"), 0u) << out;
    EXPECT_EQ(contains(out, "has terminated unexpectedly during startup"), c.terminated) << out;
    if (!c.terminated) {
      // Everything after the first line, the "Waiting for VM" one, must equal the error exactly,
      // with nothing added.
      EXPECT_EQ(out.substr(out.find('\n') + 1), svme);
    }
    std::string now, kept;
    ASSERT_TRUE(read_file(log, now));
    // An untouched VBox.log still holds the planted text; a fresh one differs. The next check
    // passes trivially for the case that expects no log, since an empty string is found in any
    // text.
    EXPECT_EQ(now == earlier, !c.fresh_log) << now;
    EXPECT_TRUE(contains(now, c.logged)) << now;
    // When no new log is written there is no VBox.log.1, read_file fails, and the left side is
    // false as expected.
    EXPECT_EQ(read_file(log + ".1", kept) && kept == earlier, c.fresh_log);
    ASSERT_EQ(vbm({"unregistervm", "zoren_a", "--delete"}), 0) << out;
    // The next case reuses the name and the paths. A VBox.log.1 left from the first case would
    // make the second one, which expects none, fail.
    remove_tree(sim.slot_dir + "/zoren_a");
  }
}

TEST_F(SimRealFormsTest, UnreachableServiceNamesItsCode) {
  const struct {
    const char* code;
    const char* line;
  } cases[] = {
      {"0x80040154", "Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not registered"},
      {"NS_ERROR_SOCKET_FAIL", "Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error"},
      {"0x80080005", "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(
        sim.write_scenario(std::string("fault fail form=no_object code=") + c.code + " list\n"));
    EXPECT_EQ(vbm({"list", "vms"}), 1);
    EXPECT_EQ(out, std::string("VBoxManage: error: Failed to create the VirtualBox object!\n"
                               "VBoxManage: error: ") +
                       c.line +
                       " (extended info not available)\n"
                       "VBoxManage: error: Most likely, the VirtualBox COM server is not running "
                       "or failed to start.\n");
  }
}

TEST_F(SimRealFormsTest, MissingAdditionsImageIsLoggedByTheService) {
  const std::string reason =
      "aComponent={SystemPropertiesWrap} aText={Cannot determine default Guest Additions ISO "
      "location. Most likely they are not available}";
  const struct {
    const char* scenario;
    const char* label;  // the line systemproperties prints ("": none)
    bool logged;
  } cases[] = {
      {"guest_additions blank\n", "Default Guest Additions ISO:     \n", true},
      {"guest_additions none\n", "", true},
      {"", "/sim/VBoxGuestAdditions.iso\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The service log is appended to, so lines from the first two cases would otherwise make the
    // last one look logged.
    remove((sim.vbox_home + "/VBoxSVC.log").c_str());
    ASSERT_TRUE(sim.write_scenario(c.scenario));
    ASSERT_EQ(vbm({"list", "systemproperties"}), 0);
    EXPECT_TRUE(contains(out, "API version:                     7_1\n")) << out;
    // An empty label in the table means the line must be missing altogether, which differs from
    // "blank", where the label is there without a path.
    EXPECT_EQ(contains(out, "Default Guest Additions ISO:"), *c.label != '\0') << out;
    if (*c.label) {
      EXPECT_TRUE(contains(out, c.label)) << out;
    }
    std::string service;
    // The result is ignored on purpose of the last case: if the log does not exist, `service`
    // stays empty and contains() is false, as that case expects.
    read_file(sim.vbox_home + "/VBoxSVC.log", service);
    EXPECT_EQ(contains(service, reason), c.logged) << service;
  }
}

TEST_F(SimRealFormsTest, NewerVersionsNameTheLiveSnapshotOnline) {
  const struct {
    const char* version;
    const char* state;
  } cases[] = {{"5.0.0r101573", "onlinesnapshotting"}, {"4.3.40r110317", "livesnapshotting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The snapshot begins 0.1 after the start and lasts 0.4 seconds. Polling every 20 ms leaves
    // room for several looks at the state before it ends.
    start_vm(std::string("version ") + c.version + "\noutside_snapshot 0.1 0.4\n");
    EXPECT_TRUE(eventually([&] { return sim.vm_state("zoren_a") == c.state; }));
    EXPECT_TRUE(eventually([&] { return sim.vm_state("zoren_a") == "running"; }))
        << "the snapshot ends";
    ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
    // Both rounds create a machine with the same name in the same slot, so the first has to be
    // removed completely.
    ASSERT_EQ(vbm({"unregistervm", "zoren_a", "--delete"}), 0) << out;
  }
}

}  // namespace
