// The simulated VBoxManage as a separate program: registry, media, faults.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/sim_harness.h"
#include "sim/sim_text.h"

namespace {

using ARGS = std::vector<std::string>;

// An empty `what` is found at position 0 of any text, so a table row whose text is "" checks the
// exit status alone.
bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// GoogleTest constructs a new fixture for each test, so `sim` and `out` are never carried from one
// test to the next. Steps within a test do build on each other, through the machines and media
// that earlier calls registered.
class SimVBoxManageTest : public ::testing::Test {
 protected:
  // Returns the command's exit status and leaves its output in `out`. The next call replaces that
  // text, so check `out` before running another command.
  int vbm(const ARGS& args) { return sim.run_vboxmanage(args, out); }
  std::string slot(const std::string& name) const { return sim.slot_dir + "/" + name; }
  // A registered VM with a SATA controller and the slot's disk attached.
  void build_vm(const std::string& name, const std::string& disk = "vm_image.vdi") {
    // The disk file has to exist before storageattach names it, since attaching a missing medium
    // is refused. A failing ASSERT in here ends only this helper; the calling test goes on.
    sim.make_slot_file(disk);
    ASSERT_EQ(vbm({"-q", "createvm", "--name", name, "--basefolder", sim.slot_dir, "--ostype",
                   "Linux26", "--register"}),
              0)
        << out;
    // Three ports means 0 to 2 are valid. ConfigurationCommandsCheckWhatTheyAreGiven relies on
    // that number: it expects port 3 to be out of range and port 2 to get as far as the missing
    // medium.
    ASSERT_EQ(vbm({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "sata",
                   "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"}),
              0)
        << out;
    ASSERT_EQ(vbm({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port",
                   "0", "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", slot(disk)}),
              0)
        << out;
  }

  SIM_HARNESS sim;
  std::string out;
};

TEST_F(SimVBoxManageTest, LogsEveryCallAsItsArgumentVector) {
  vbm({"-q", "--version"});
  // The quotes, the tab, the shell syntax and the empty last argument would each be lost or split
  // if the log stored a plain command line. The machine does not exist, which does not matter
  // here: the call is logged whatever its outcome.
  vbm({"-q", "modifyvm", "no such vm", "--description", "it's \"odd\"\tvalue;$(x)", "--x", ""});
  auto calls = sim.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ARGS{"VBoxManage", "-q", "--version"}));
  EXPECT_EQ(calls[1], (ARGS{"VBoxManage", "-q", "modifyvm", "no such vm", "--description",
                            "it's \"odd\"\tvalue;$(x)", "--x", ""}));
  sim.clear_calls();
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(SimVBoxManageTest, CreateRegisterUnregisterKeepTheMachineOnDisk) {
  build_vm("zoren_a");
  std::string settings = slot("zoren_a/zoren_a.vbox");
  EXPECT_EQ(sim.settings_file("zoren_a"), settings);
  EXPECT_TRUE(file_exists(settings));
  EXPECT_EQ(sim.registered_vms(), (ARGS{"zoren_a"}));

  EXPECT_NE(vbm({"createvm", "--name", "zoren_a", "--basefolder", sim.slot_dir, "--register"}), 0);
  EXPECT_TRUE(contains(out, "already exists (0x") || contains(out, "(0x80bb0004)")) << out;

  ASSERT_EQ(vbm({"unregistervm", "zoren_a"}), 0) << out;
  EXPECT_TRUE(sim.registered_vms().empty());
  // Without --delete the settings file stays, and the registervm call below needs it to bring the
  // machine back.
  EXPECT_TRUE(file_exists(settings));
  ASSERT_EQ(vbm({"showvminfo", "zoren_a", "--machinereadable"}), 1);
  EXPECT_TRUE(contains(out, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << out;

  ASSERT_EQ(vbm({"registervm", settings}), 0) << out;
  ASSERT_EQ(vbm({"showvminfo", "zoren_a", "--machinereadable"}), 0) << out;
  EXPECT_TRUE(contains(out, "name=\"zoren_a\"\n"));
  EXPECT_TRUE(contains(out, "VMState=\"poweroff\"\n"));
  // The key is controller name, port and device, so "-0-0" is port 0, device 0. Finding the disk
  // here shows that the attachment came back with the settings file.
  EXPECT_TRUE(contains(out, "\"Hard Disk Controller-0-0\"=\"" + slot("vm_image.vdi") + "\""));
  EXPECT_NE(vbm({"registervm", settings}), 0) << "registered twice";
}

TEST_F(SimVBoxManageTest, DeletingAMachineDeletesItsFolderAndAttachedDisks) {
  build_vm("zoren_a");
  sim.make_slot_file("cd.iso");
  ASSERT_EQ(vbm({"storageattach", "zoren_a", "--storagectl", "Hard Disk Controller", "--port", "1",
                 "--device", "0", "--type", "dvddrive", "--medium", slot("cd.iso")}),
            0)
      << out;
  // --delete takes the hard disk along but leaves the DVD image both on disk and registered, so
  // the image needs its own closemedium below.
  ASSERT_EQ(vbm({"unregistervm", "zoren_a", "--delete"}), 0) << out;
  EXPECT_FALSE(file_exists(slot("zoren_a")));
  EXPECT_FALSE(file_exists(slot("vm_image.vdi")));
  EXPECT_TRUE(file_exists(slot("cd.iso")));
  EXPECT_EQ(sim.registered_media(), (ARGS{slot("cd.iso")}));
  ASSERT_EQ(vbm({"closemedium", "dvd", slot("cd.iso"), "--delete"}), 0) << out;
  EXPECT_FALSE(file_exists(slot("cd.iso")));
  EXPECT_TRUE(sim.registered_media().empty());
}

TEST_F(SimVBoxManageTest, MediaInUseStayAndShowTheirMachine) {
  build_vm("zoren_a");
  std::string disk = slot("vm_image.vdi");
  ASSERT_EQ(vbm({"showhdinfo", disk}), 0) << out;
  std::string uuid_marker = "(UUID: ";
  ASSERT_TRUE(contains(out, "In use by VMs:  zoren_a (UUID: ")) << out;
  // The marker "(UUID: " is 7 characters long and a UUID in 8-4-4-4-12 form is 32 digits plus 4
  // dashes, hence 7 and 36. The first match is the machine's UUID, as showhdinfo prints this
  // marker only for a machine using the disk; the check after the detach depends on the same fact.
  std::string vm_uuid = out.substr(out.find(uuid_marker) + 7, 36);

  // The refusal has to come before any deletion: the file must still be there afterwards even
  // though --delete was given.
  EXPECT_EQ(vbm({"closemedium", "disk", disk, "--delete"}), 1);
  EXPECT_TRUE(contains(out, "(0x80bb000c)")) << out;
  EXPECT_TRUE(file_exists(disk));

  // A second machine cannot take the disk.
  ASSERT_EQ(vbm({"createvm", "--name", "zoren_b", "--basefolder", sim.slot_dir, "--register"}), 0);
  ASSERT_EQ(vbm({"storagectl", "zoren_b", "--name", "c", "--add", "ide"}), 0);
  EXPECT_EQ(vbm({"storageattach", "zoren_b", "--storagectl", "c", "--port", "0", "--device", "0",
                 "--type", "hdd", "--medium", disk}),
            1);
  EXPECT_TRUE(contains(out, "(0x80bb000c)")) << out;

  // Removing the controller detaches the disk; the machine is found by UUID.
  ASSERT_EQ(vbm({"storagectl", vm_uuid, "--name", "Hard Disk Controller", "--remove"}), 0) << out;
  ASSERT_EQ(vbm({"showhdinfo", disk}), 0) << out;
  EXPECT_FALSE(contains(out, "(UUID: "));
  // Once detached, the disk can be closed. Without --delete that only drops it from the registry
  // and keeps the file.
  ASSERT_EQ(vbm({"closemedium", "disk", disk}), 0) << out;
  EXPECT_TRUE(file_exists(disk));
  // The two failures differ: a file that exists but is no longer registered gives
  // VBOX_E_OBJECT_NOT_FOUND, while a path with no file behind it gives VBOX_E_FILE_ERROR.
  EXPECT_EQ(vbm({"showhdinfo", disk}), 1);
  EXPECT_TRUE(contains(out, "VBOX_E_OBJECT_NOT_FOUND")) << out;
  EXPECT_EQ(vbm({"showhdinfo", slot("missing.vdi")}), 1);
  EXPECT_TRUE(contains(out, "VBOX_E_FILE_ERROR")) << out;
}

// createvm looks the OS type up as VirtualBox does: one it does not know
// is refused with VBOX_E_OBJECT_NOT_FOUND and no machine is made.
TEST_F(SimVBoxManageTest, CreateRefusesAnOsTypeVirtualBoxDoesNotKnow) {
  // The lookup is exact, including case and underscore: "linux26" and "Ubuntu64" are refused where
  // "Linux26" and "Ubuntu_64" are accepted.
  struct {
    const char* ostype;
    int status;
    const char* text;
  } cases[] = {
      {"Plan9", 1, "'Plan9' is not a valid Guest OS type"},
      {"linux26", 1, "'linux26' is not a valid Guest OS type"},
      {"Ubuntu64", 1, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {"Linux26", 0, ""},
      {"Ubuntu_64", 0, ""},
  };
  int made = 0;
  for (const auto& c : cases) {
    // `made` grows only on success, so a refused name is tried again by the next case. The three
    // refusals and then Linux26 all use zoren_os0, Ubuntu_64 gets zoren_os1, and two machines are
    // expected at the end.
    std::string name = "zoren_os" + std::to_string(made);
    EXPECT_EQ(vbm({"createvm", "--name", name, "--basefolder", sim.slot_dir, "--ostype", c.ostype,
                   "--register"}),
              c.status)
        << c.ostype << out;
    EXPECT_TRUE(contains(out, c.text)) << c.ostype << out;
    if (c.status == 0) {
      ++made;
    } else {
      EXPECT_FALSE(file_exists(slot(name + "/" + name + ".vbox"))) << c.ostype;
    }
  }
  EXPECT_EQ(sim.registered_vms().size(), static_cast<size_t>(made));
}

TEST_F(SimVBoxManageTest, ConfigurationCommandsCheckWhatTheyAreGiven) {
  build_vm("zoren_a");
  // The rows run in order on one machine and some need earlier ones: the second NAT rule is
  // refused because the first already took host port 8080, and the second "shared" folder because
  // the name exists. Status 2 stands for a command line that cannot be parsed, status 1 for a
  // well-formed request that is refused.
  struct Case {
    ARGS args;
    int status;
    const char* text;
  } cases[] = {
      {{"modifyvm", "zoren_a", "--memory", "256", "--cpus", "2"}, 0, ""},
      {{"modifyvm", "zoren_a", "--memory", "lots"}, 2, "Syntax error"},
      {{"modifyvm", "zoren_a", "--memory", "1"}, 1, "(0x80070057)"},
      {{"modifyvm", "zoren_a", "--acpi", "maybe"}, 2, "Syntax error"},
      {{"modifyvm", "zoren_a", "--frobnicate", "on"}, 2, "Invalid parameter"},
      {{"modifyvm", "zoren_a", "--cpus"}, 2, "Missing argument"},
      {{"modifyvm", "zoren_a", "--natpf1", ",tcp,,8080,,80"}, 0, ""},
      {{"modifyvm", "zoren_a", "--natpf1", "other,tcp,,8080,,81"}, 1, "(0x80070057)"},
      {{"modifyvm", "zoren_a", "--natpf1", "bad rule"}, 2, "Invalid NAT rule"},
      {{"storagectl", "zoren_a", "--name", "Hard Disk Controller", "--add", "sata"},
       1,
       "(0x80bb000c)"},
      {{"storagectl", "zoren_a", "--name", "x", "--add", "ide", "--controller", "IntelAHCI"},
       1,
       "(0x80070057)"},
      {{"storageattach", "zoren_a", "--storagectl", "none", "--port", "0", "--medium", "x"},
       1,
       "VBOX_E_OBJECT_NOT_FOUND"},
      {{"storageattach", "zoren_a", "--storagectl", "Hard Disk Controller", "--port", "3",
        "--device", "0", "--type", "dvddrive", "--medium", "/nonexistent.iso"},
       1,
       "out of range"},
      {{"storageattach", "zoren_a", "--storagectl", "Hard Disk Controller", "--port", "2",
        "--device", "0", "--type", "dvddrive", "--medium", "/nonexistent.iso"},
       1,
       "VERR_FILE_NOT_FOUND"},
      {{"bandwidthctl", "zoren_a", "add", "zoren_a_net", "--type", "network", "--limit", "1024G"},
       0,
       ""},
      {{"bandwidthctl", "zoren_a", "set", "zoren_a_net", "--limit", "250K"}, 0, ""},
      {{"bandwidthctl", "zoren_a", "set", "zoren_a_net", "--limit", "fast"}, 2, "Syntax error"},
      {{"bandwidthctl", "zoren_a", "remove", "nope"}, 1, "VBOX_E_OBJECT_NOT_FOUND"},
      {{"sharedfolder", "add", "zoren_a", "--name", "shared", "--hostpath", "shared"}, 0, ""},
      {{"sharedfolder", "add", "zoren_a", "--name", "shared", "--hostpath", "x"},
       1,
       "(0x80bb000c)"},
      {{"createvm", "--name", "../escape", "--register"}, 1, "(0x80070057)"},
      {{"createvm", "--name", "..", "--register"}, 1, "(0x80070057)"},
      {{"frobnicate"}, 2, "Invalid command"},
      {{}, 2, "Syntax error"},
  };
  for (const Case& c : cases) {
    // With -q put in front, the empty row runs the program with no command at all.
    ARGS args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(vbm(args), c.status) << out;
    EXPECT_TRUE(contains(out, c.text)) << out;
  }
  ASSERT_EQ(vbm({"showvminfo", "zoren_a", "--machinereadable"}), 0);
  // The later attempts with "lots" and "1" failed, so memory must still be the 256 set by the
  // first row.
  EXPECT_TRUE(contains(out, "memory=256\ncpus=2\n")) << out;
  // The rule was given without a name, so it gets one made of protocol, host port and guest port:
  // ",tcp,,8080,,80" becomes "tcp_8080_80". The refused rules must not show up as further entries.
  EXPECT_TRUE(contains(out, "Forwarding(0)=\"tcp_8080_80,tcp,,8080,,80\"\n")) << out;
  // The relative host path "shared" is stored as an absolute one, here inside the slot directory.
  EXPECT_TRUE(contains(out, "SharedFolderPathMachineMapping1=\"" + slot("shared") + "\"")) << out;
  ASSERT_EQ(vbm({"bandwidthctl", "zoren_a", "list"}), 0);
  // The limit went from 1024G to 250K; the rejected "fast" must leave 250K in place.
  EXPECT_EQ(out, "Name: 'zoren_a_net', Type: network, Limit: 250K\n");
}

TEST_F(SimVBoxManageTest, ScriptedAnswersOfDetection) {
  ASSERT_EQ(vbm({"--version"}), 0);
  EXPECT_EQ(out, "7.1.4r165100\n");
  ASSERT_EQ(vbm({"list", "systemproperties"}), 0);
  EXPECT_TRUE(contains(
      out, "Default Guest Additions ISO:     " + sim.vbox_home + "/sim/VBoxGuestAdditions.iso\n"))
      << out;
  ASSERT_EQ(vbm({"list", "extpacks"}), 0);
  EXPECT_EQ(out, "Extension Packs: 0\n");
  ASSERT_EQ(vbm({"list", "hostinfo"}), 0);
  EXPECT_TRUE(contains(out, "Processor count: 4\n"));
  EXPECT_FALSE(contains(out, "vboxdrv"));

  ASSERT_TRUE(
      sim.write_scenario("version 4.2.0\nguest_additions blank\nextpack "
                         "present\nvboxdrv_warning\nprocessor_count 1\n"));
  vbm({"--version"});
  // Comparing the position with 0 demands that the warning opens the output; contains() would
  // accept it anywhere.
  EXPECT_EQ(out.find("WARNING: The vboxdrv kernel module is not loaded."), 0u) << out;
  // "\n4.2.0\n" is 7 characters, so this compares the very end of the output and requires the
  // version to stand on a line of its own after the warning.
  EXPECT_EQ(out.substr(out.size() - 7), "\n4.2.0\n") << "the wrapper warns first";
  vbm({"list", "systemproperties"});
  EXPECT_TRUE(contains(out, "Default Guest Additions ISO:     \n"));
  EXPECT_TRUE(contains(out, "API version:                     4_2\n")) << out;
  vbm({"list", "extpacks"});
  EXPECT_TRUE(contains(out, "Oracle VM VirtualBox Extension Pack") && contains(out, "VBoxVRDP"));
  vbm({"list", "hostinfo"});
  EXPECT_EQ(out.find("WARNING: The vboxdrv kernel module is not loaded."), 0u) << out;
  EXPECT_TRUE(contains(out, "Processor count: 1\n"));

  // A new scenario replaces the former one as a whole. With no version line the version is
  // 7.1.4r165100 again, which the pack shows split into version 7.1.4 and revision 165100.
  ASSERT_TRUE(sim.write_scenario("guest_additions none\nextpack no_vrdp\n"));
  vbm({"list", "systemproperties"});
  EXPECT_FALSE(contains(out, "Default Guest Additions ISO:"));
  vbm({"list", "extpacks"});
  EXPECT_TRUE(
      contains(out,
               "Oracle VirtualBox Extension Pack\nVersion:      7.1.4\nRevision:     165100\n") &&
      !contains(out, "VBoxVRDP"))
      << "the pack of the default version: " << out;

  std::vector<std::string> errors;
  EXPECT_FALSE(sim.write_scenario("extpack sometimes\n", &errors));
  EXPECT_EQ(errors, (ARGS{"line 1: extpack sometimes"}));
}

TEST_F(SimVBoxManageTest, FaultsHitTheNthMatchingCallForKCalls) {
  // at=2 times=2 hits the second and third matching call, so four calls return 0, 1, 1, 0. times=0
  // sets no limit, and a fault without times fires once. The patterns match with or without a
  // leading -q. The doubled backslashes pass the escapes on to the scenario parser, which turns
  // them into bytes.
  ASSERT_TRUE(
      sim.write_scenario("fault fail code=0x80bb0007 at=2 times=2 list hostinfo\n"
                         "fault fail code=RPC_S_SERVER_UNAVAILABLE times=0 list vms\n"
                         "fault silent --version\n"
                         "fault print list extpacks : garbage\\n\\x01\\xff (0x\n"));
  std::vector<int> statuses;
  std::vector<bool> locked;
  for (int i = 0; i < 4; ++i) {
    statuses.push_back(vbm({"-q", "list", "hostinfo"}));
    locked.push_back(contains(out, "(0x80bb0007)"));
    vbm({"-q", "list", "systemproperties"});  // other commands do not count
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(locked, (std::vector<bool>{false, true, true, false}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vbm({"list", "vms"}), 1);
    EXPECT_TRUE(contains(out, "RPC_S_SERVER_UNAVAILABLE")) << out;
  }
  // A silent fault still reports success; only the output is missing.
  EXPECT_EQ(vbm({"--version"}), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(vbm({"--version"}), 0);
  EXPECT_EQ(out, "7.1.4r165100\n") << "a fault fires once unless times says otherwise";
  vbm({"list", "extpacks"});
  EXPECT_EQ(out, "garbage\n\x01\xff (0x");
}

TEST_F(SimVBoxManageTest, HangingCallLeavesTheStateUnlocked) {
  ASSERT_TRUE(sim.write_scenario("fault hang seconds=30 showvminfo\n"));
  // The hanging call needs a process of its own, because vbm() returns only when its command has
  // ended.
  pid_t hung = fork();
  if (hung == 0) {
    execlp("VBoxManage", "VBoxManage", "-q", "showvminfo", "x", static_cast<char*>(nullptr));
    // _exit() keeps a child whose exec failed from running the test program's own cleanup.
    _exit(127);
  }
  // Other commands go on while one hangs.
  for (int i = 0; i < 200 && sim.calls().size() < 1; ++i) usleep(10000);
  EXPECT_EQ(vbm({"createvm", "--name", "zoren_a", "--basefolder", sim.slot_dir, "--register"}), 0)
      << out;
  int status;
  // With WNOHANG, waitpid() returns 0 while the child still runs. Had createvm waited for the 30
  // second hang to end, the child's pid would come back instead.
  EXPECT_EQ(waitpid(hung, &status, WNOHANG), 0) << "still hanging";
  kill(hung, SIGKILL);
  waitpid(hung, &status, 0);
}

TEST_F(SimVBoxManageTest, ConcurrentCallsDoNotLoseMachines) {
  const int n = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    // All children are started before any is waited for, so that their runs overlap. Each adds a
    // machine to the same registry; without a lock around reading and writing it, one call could
    // overwrite another's entry.
    pid_t pid = fork();
    if (pid == 0) {
      std::string name = "vm" + std::to_string(i);
      execlp("VBoxManage", "VBoxManage", "createvm", "--name", name.c_str(), "--basefolder",
             sim.slot_dir.c_str(), "--register", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    // This also catches an exec that failed, since that child exits with 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sim.registered_vms().size(), static_cast<size_t>(n));
  EXPECT_EQ(sim.calls().size(), static_cast<size_t>(n));
}

}  // namespace
