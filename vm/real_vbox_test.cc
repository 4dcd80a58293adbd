// What real VirtualBox hosts print where it differs from the plain forms:
// warnings in front of the version, the packaged wrapper's driver warning,
// the renamed extension pack, the start-up failure's two codes, the VT-x
// names of VirtualBox 5 and later and the newer VM states. The texts are
// fixtures in vm/testdata; the same forms from the simulated VirtualBox are
// in real_vbox_sim_test.cc.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/fixture.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/output_parsers.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

std::string fixture(const std::string& name) { return read_fixture("vm/testdata/" + name); }

// Taking the last such line skips warnings printed in front of the version. The fixtures cover a
// user warning, the driver warning, wrapper noise and CR LF line ends.
TEST(RealVersionTest, TheVersionIsTheLastLineThatStartsWithADigit) {
  struct Case {
    const char* file;
    const char* version;
    bool newer_than_4_3_0;
  };
  const Case cases[] = {
      {"version_logname_warning.txt", "7.0.18r162988", true},
      {"version_vboxdrv_device.txt", "4.1.2_Ubuntur38459", false},
      {"version_wrapper_grep.txt", "6.1.38_Ubuntur153438", true},
      {"version_crlf.txt", "7.0.10r158379", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(parse_version_output(fixture(c.file)), c.version);
    VBOX_MACHINE vm;
    // The parsed text goes straight into the comparison, which must cope with its suffixes:
    // 7.0.18r162988 counts as newer than 4.3.0, and 4.1.2_Ubuntur38459 does not.
    vm.hypervisor_version = parse_version_output(fixture(c.file));
    EXPECT_EQ(vm.hypervisor_newer_than(4, 3, 0), c.newer_than_4_3_0);
  }
}

// In the fallback the line ends are dropped and the lines joined without a space, which is why
// "something" and "else" become "somethingelse". The last case has a version line without a line
// feed, and it still counts.
TEST(RealVersionTest, WithoutAVersionLineTheWholeTextIsKept) {
  const struct {
    std::string output;
    std::string version;
  } cases[] = {
      {"", ""},
      {"WARNING: something\r\nelse\n", "WARNING: somethingelse"},
      // A digit later in a line does not make it the version line.
      {"WARNING: 7 things\n", "WARNING: 7 things"},
      {"WARNING: a\n7.1.4r165100", "7.1.4r165100"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_output(c.output), c.version) << c.output;
}

// The packaged wrapper and the plain tool word the warning differently. Other warnings do not
// match, and neither does a text that merely mentions /dev/vboxdrv, as the last line checks.
TEST(RealDetectionTest, KernelDriverMissingInEitherWording) {
  EXPECT_TRUE(reports_missing_kernel_driver(fixture("hostinfo_vboxdrv_device.txt")));
  EXPECT_TRUE(reports_missing_kernel_driver(fixture("version_vboxdrv_device.txt")));
  EXPECT_TRUE(reports_missing_kernel_driver("WARNING: The vboxdrv kernel module is not loaded.\n"));
  EXPECT_FALSE(reports_missing_kernel_driver(fixture("version_logname_warning.txt")));
  EXPECT_FALSE(reports_missing_kernel_driver("The character device /dev/vboxdrv exists.\n"));
}

// Two things are needed together: a known pack name and its desktop module. The last two checks
// each leave one out, first the module and then the name.
TEST(RealDetectionTest, ExtensionPackByEitherNameWithItsDesktopServer) {
  EXPECT_TRUE(lists_desktop_extension_pack(fixture("extpacks_7_1.txt")));
  EXPECT_TRUE(lists_desktop_extension_pack(fixture("extpacks_7_0.txt")));
  EXPECT_FALSE(lists_desktop_extension_pack(fixture("extpacks_7_1_no_vrde.txt")));
  EXPECT_FALSE(lists_desktop_extension_pack("Pack no. 0:   Other Pack\nVRDE Module:  VBoxVRDP\n"));
}

class RealHostCheckTest : public VmTest {};

TEST_F(RealHostCheckTest, PackagedWrapperWarningMakesTheHostUnready) {
  // Only the host query gets the warning, so the host is found unready from that answer.
  vbox_.answer({"list", "hostinfo"}, {fixture("hostinfo_vboxdrv_device.txt")});
  std::string message;
  messages_.messages.clear();
  EXPECT_FALSE(vm_.check_host_ready(message));
  const std::string printed = messages_.take();
  EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
  // The searched texts begin with a space because each message carries a prefix in front, which
  // the test leaves open.
  EXPECT_NE(printed.find(" WARNING: The vboxdrv kernel module is not loaded.\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(" WARNING: Please update/recompile VirtualBox kernel drivers.\n"),
            std::string::npos);
  EXPECT_EQ(printed.find("Communication with VM Hypervisor failed"), std::string::npos)
      << "the host facts follow the warning";
}

TEST_F(RealHostCheckTest, VersionQueryReadsPastTheWarnings) {
  vbox_.answer({"--version"}, {fixture("version_logname_warning.txt")});
  std::string version;
  EXPECT_EQ(vm_.query_version(version), 0);
  EXPECT_EQ(version, "7.0.18r162988");
}

// Pins the order in which a code is looked for. The name RPC_S_SERVER_UNAVAILABLE wins even over a
// Details line, then comes the first Details line that has a code, then the first "(0x" in the
// text. Without any of them the result is 0.
TEST(RealResultCodeTest, TheDetailsLineNamesTheResultCode) {
  // In the "error: x (0x1)" case the 0x1 comes first in the text but is passed over, because a
  // Details line further down gives 0x80bb0001. A code whose closing parenthesis is cut off is
  // still read.
  const struct {
    std::string output;
    unsigned code;
  } cases[] = {
      {fixture("startvm_terminated.txt"), 0x80004005u},
      {fixture("modifyvm_locked.txt"), 0x80bb0007u},
      // The service unreachable: "Code NAME (0x...)" without a Details line.
      {fixture("xpcom_factory_not_registered_6_1.txt"), 0x80040154u},
      {fixture("com_server_exec_failure_4_2_12.txt"), 0x80080005u},
      // The first Details line with a code wins over the ones after it.
      {"error: x (0x1)\nerror: Details: code A (0x80bb0001), c\nerror: Details: code B "
       "(0x80bb0002)\n",
       0x80bb0001u},
      // A Details line without a code: the first "(0x" anywhere.
      {"error: exit code 2 (0x2)\nerror: Details: code NS_ERROR_FAILURE, component X\n", 0x2u},
      {"error: Details: code NS_ERROR_FAILURE\nlater (0x80bb0007)\n", 0x80bb0007u},
      {"RPC_S_SERVER_UNAVAILABLE\nerror: Details: code X (0x80bb0007)\n", 0x800706BAu},
      {"Details: code X (0x80bb0005", 0x80bb0005u},
      {"nothing wrong\n", 0},
  };
  for (const auto& c : cases) {
    // The function returns an int, so codes such as 0x80004005 come back negative. The table keeps
    // them unsigned for reading and casts here.
    EXPECT_EQ(vbm_result_code(c.output), static_cast<int>(c.code)) << c.output;
  }
}

// The check works on the result code and not on the text. 0x80040154 and 0x80080005 both mean the
// service could not be reached, while the general failure 0x80004005 of a terminated VM must not.
TEST(RealResultCodeTest, UnreachableServiceInItsWindowsAndLinuxForms) {
  for (const char* name :
       {"xpcom_factory_not_registered_6_1.txt", "com_server_exec_failure_4_2_12.txt"}) {
    EXPECT_TRUE(vbm_service_unreachable(vbm_result_code(fixture(name)))) << name;
  }
  EXPECT_FALSE(vbm_service_unreachable(vbm_result_code(fixture("startvm_terminated.txt"))));
}

class RealAdditionsTest : public VmTest {};

// 7.x names a missing image with a blank value; the service log says why.
TEST_F(RealAdditionsTest, BlankImageIsNoneAndTheServiceLogSaysWhy) {
  vbox_.answer({"list", "systemproperties"},
               {fixture("systemproperties_no_additions_iso_7_1.txt")});
  std::string path;
  // A blank value has to give the not-found error. Returned as success, it would hand the caller
  // an empty path as if it were an image.
  EXPECT_EQ(vm_.find_guest_additions_iso(path), kErrNotFound);
  EXPECT_EQ(path, "");

  // The service log is looked up in this directory. write_file takes names relative to the slot,
  // so "home/VBoxSVC.log" lands in the same place.
  vm_.user_home_dir = slot_ + "/home";
  messages_.messages.clear();
  write_file("home/VBoxSVC.log", fixture("vboxsvc_log_no_additions_iso_5_2_42.txt"));
  EXPECT_EQ(vm_.missing_additions_reason(),
            "Cannot determine default Guest Additions ISO location. Most likely they are not "
            "available");
  // Replaces the log with one that has no line about the image. The reason is then empty, so an
  // unrelated line is never offered as an explanation.
  write_file("home/VBoxSVC.log", "00:00:00.125698 nspr-2   VD: VDInit finished\n");
  EXPECT_EQ(vm_.missing_additions_reason(), "");
  messages_.take();
}

// The table has three groups: states that count as live, the two crash states, and states that are
// neither. In the last group the VM is not running, yet nothing may report a crash.
TEST(RealVmStateTest, NewerStateNames) {
  struct Case {
    const char* state;
    bool live, crashed;
  };
  const Case cases[] = {
      {"onlinesnapshotting", true, false},
      {"livesnapshotting", true, false},
      {"teleporting", true, false},
      {"teleportingpausedvm", true, false},
      {"teleportingin", true, false},
      {"aborted-saved", false, true},
      {"aborted", false, true},
      {"teleported", false, false},
      {"snapshotting", false, false},
      {"restoringsnapshot", false, false},
      {"deletingsnapshot", false, false},
      {"settingup", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    VM_STATE_FLAGS flags = flags_for_vm_state(c.state);
    EXPECT_EQ(flags.is_live, c.live);
    EXPECT_EQ(flags.has_crashed, c.crashed);
    // None of these names sets the finer flags, not even teleportingpausedvm, which is live
    // without counting as paused.
    EXPECT_FALSE(flags.is_paused || flags.is_saving || flags.is_restoring);
  }
  std::string state;
  // The state is taken from the whole quoted value. Cut at the hyphen, "aborted-saved" would turn
  // into the other crash state.
  ASSERT_TRUE(parse_vm_state(fixture("showvminfo_aborted_saved.txt"), state));
  EXPECT_EQ(state, "aborted-saved");
  ASSERT_TRUE(parse_vm_state(fixture("showvminfo_onlinesnapshotting.txt"), state));
  EXPECT_EQ(state, "onlinesnapshotting");
}

// The newer log names must lead to one diagnosis only: disabled in the firmware. Unsupported
// hardware and hardware held by another program are different problems for the user, so both of
// those checks must stay false.
TEST(RealLogTest, VtxDisabledInTheFirmwareByItsNewerNames) {
  for (const char* file : {"vbox_log_vtx_all_disabled.txt", "vbox_log_vtx_some_disabled.txt"}) {
    SCOPED_TRACE(file);
    VBOX_MACHINE vm;
    vm.vm_log_tail = fixture(file);
    EXPECT_TRUE(vm.hw_virt_disabled_in_bios());
    EXPECT_FALSE(vm.hw_virt_unsupported());
    EXPECT_FALSE(vm.hw_virt_held_elsewhere());
  }
}

}  // namespace
