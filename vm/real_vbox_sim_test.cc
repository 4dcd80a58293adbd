// The VM operations against the simulated VirtualBox printing what real
// hosts print: warnings around the detection queries, the renamed extension
// pack, the locked settings of a live VM, the start-up failure's codes and
// the state names of newer versions. Real VBoxManage runs, a real VM process,
// a simulated clock for the program's own waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/sim_harness.h"
#include "sys/clock.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

// An empty `part` is found in any text, so the callers pass the full wording they expect.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls `done` every 20 ms of real time, for at most `seconds`.
bool eventually(const std::function<bool()>& done, double seconds = 5) {
  // The bound is compared as a double, so fractions of a second work too. The default of 5 gives 5
  // * 50 = 250 polls of 20 ms. The wait is in real time because the VM process runs by itself and
  // does not follow the simulated clock.
  for (int i = 0; i < seconds * 50; ++i) {
    if (done()) return true;
    usleep(20000);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// Gives each test its own simulated host and a VBOX_MACHINE wired to a simulated clock and to kept
// messages. Tests act through vm_ and check the outcome through sim_, so a wrong belief of the
// machine object about its VM shows up as a difference between the two.
class RealVboxSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.enter_slot();
    // The disk image has to be there before a start. The tests that unregister the VM in a loop
    // make it again for the next case.
    sim_.make_slot_file("vm_image.vdi");
    vm_.context.clock = &clock_;
    vm_.context.messages = &messages_;
    vm_.names.machine_name = "zoren_0badc0de0badc0de";
    vm_.names.vm_description = "real forms";
    vm_.job.os_name = "Linux26";
    vm_.job.memory_size_mb = "256";
    vm_.names.disk_image_file = "vm_image.vdi";
    // Set by hand, since these tests start the VM without running the detection first. A test for
    // an older host overwrites it before start().
    vm_.hypervisor_version = "4.3.12r93733";
    vm_.user_home_dir = sim_.vbox_home;
  }

  // Builds and starts the VM; false (with a failure) when that failed.
  bool start() {
    // Emptied first, so the text shown on a failure comes from this start alone.
    messages_.messages.clear();
    int rc = vm_.bring_up(false);
    std::string err = messages_.take();
    // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    // Callers wrap the call in ASSERT_TRUE to stop there.
    EXPECT_EQ(rc, 0) << err;
    return rc == 0;
  }
  // Refreshes the machine's flags from the hypervisor and returns what was printed meanwhile.
  // Flags such as is_live and has_crashed are checked after this call.
  std::string poll() {
    messages_.messages.clear();
    vm_.refresh_state(true);
    return messages_.take();
  }
  // Runs `action` with standard error captured into `printed`.
  int quietly(const std::function<int()>& action, std::string* printed = nullptr) {
    messages_.messages.clear();
    int rc = action();
    std::string err = messages_.take();
    if (printed) *printed = err;
    return rc;
  }
  // Asks the simulator directly instead of trusting the fields of vm_. The result is "on", "off",
  // or empty when the listing has no such key.
  std::string link_state() {
    std::string out;
    sim_.run_vboxmanage({"showvminfo", vm_.names.machine_name, "--machinereadable"}, out);
    size_t at = out.find("cableconnected1=\"");
    // The searched key with its equals sign and opening quote is 17 characters long, so the value
    // starts at `at + 17` and runs to the next quote. For cableconnected1="off" that gives off.
    return at == std::string::npos ? "" : out.substr(at + 17, out.find('"', at + 17) - at - 17);
  }
  std::string sim_state() const { return sim_.vm_state(vm_.names.machine_name); }

  // vm_ holds pointers to clock_ and messages_. Members are destroyed in reverse order, so vm_ has
  // to stay declared after both.
  SIM_HARNESS sim_;
  SIMULATED_CLOCK clock_{1000.0};
  KEPT_MESSAGES messages_;
  VBOX_MACHINE vm_;
};

TEST_F(RealVboxSimTest, DetectionReadsWhatRealHostsPrint) {
  const std::string kernel = "Please update/recompile VirtualBox kernel drivers.";
  struct Case {
    const char* name;
    const char* scenario;
    std::string version;
    bool newer_than_4_3_0;
    bool ready;
    std::string message;
    bool extension_pack;
  };
  // In the scenarios a plain line feed ends a directive, while the doubled backslash puts a
  // literal \n inside one. That keeps a warning and its own line break on a single scenario line.
  const Case cases[] = {
      {"user warning on standard error",
       "version 7.0.18r162988\nversion_warning stderr WARNING: Environment variable LOGNAME or "
       "USER does not correspond to effective user id.\\n\n",
       "7.0.18r162988", true, true, "", false},
      {"wrapper noise on both streams",
       "version 6.1.38_Ubuntur153438\nversion_warning stdout \\n\nversion_warning stderr grep: "
       "/etc/vbox/vbox.cfg: No such file or directory\\n\n",
       "6.1.38_Ubuntur153438", true, true, "", false},
      {"packaged wrapper without the driver",
       "version 4.1.2_Ubuntur38459\nvboxdrv_warning device\n", "4.1.2_Ubuntur38459", false, false,
       kernel, false},
      {"module not loaded", "version 5.2.44r139111\nvboxdrv_warning\n", "5.2.44r139111", true,
       false, kernel, false},
      {"7.1 pack", "version 7.1.4r165100\nextpack present\n", "7.1.4r165100", true, true, "", true},
      {"7.1 pack without the desktop server", "version 7.1.4r165100\nextpack no_vrdp\n",
       "7.1.4r165100", true, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    ASSERT_TRUE(sim_.write_scenario(c.scenario, &errors)) << testing::PrintToString(errors);
    // A new machine for each case, so nothing detected in an earlier case can carry over.
    VBOX_MACHINE vm;
    vm.context.messages = &messages_;
    std::string message;
    messages_.messages.clear();
    // Preparing succeeds in the driver cases too. The missing driver is reported only by
    // check_host_ready, through its result and `message`.
    EXPECT_EQ(vm.prepare_environment(), 0);
    const bool ready = vm.check_host_ready(message);
    const bool pack = vm.has_extension_pack();
    messages_.take();
    EXPECT_EQ(vm.hypervisor_version, c.version);
    EXPECT_EQ(vm.hypervisor_newer_than(4, 3, 0), c.newer_than_4_3_0);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(pack, c.extension_pack);
  }
}

TEST_F(RealVboxSimTest, LiveVmSwitchesItsLinkWhileItsSettingsAreLocked) {
  vm_.job.enable_network = true;
  ASSERT_TRUE(start());
  poll();
  ASSERT_TRUE(vm_.is_live);

  // The settings of the running VM are locked, as on a real host.
  std::string out;
  // Shows that the simulator really refuses the settings change. The successful switches below
  // therefore cannot have come from modifyvm.
  EXPECT_EQ(
      sim_.run_vboxmanage({"modifyvm", vm_.names.machine_name, "--cableconnected1", "off"}, out),
      1);
  EXPECT_TRUE(contains(out, "is already locked for a session (or being unlocked)")) << out;
  EXPECT_TRUE(contains(out, "LockMachine(a->session, LockType_Write)")) << out;

  // Drops the calls of the start-up and the refused modifyvm above, so the counts below cover only
  // what the machine does from here on.
  sim_.clear_calls();
  EXPECT_EQ(quietly([&] { return vm_.set_network_enabled(false); }), 0);
  EXPECT_EQ(link_state(), "off");
  EXPECT_TRUE(vm_.network_cut_off);
  EXPECT_EQ(quietly([&] { return vm_.suspend_vm(); }), 0);
  poll();
  EXPECT_EQ(quietly([&] { return vm_.set_network_enabled(true); }), 0) << "paused is live too";
  EXPECT_EQ(link_state(), "on");
  // One call switched the link off while running and one switched it on while paused.
  EXPECT_EQ(sim_.count_calls("controlvm setlinkstate1"), 2);
  EXPECT_EQ(sim_.count_calls("modifyvm"), 0) << "one attempt each, no lock retries";

  // A VM that is off changes its settings.
  EXPECT_EQ(quietly([&] { return vm_.power_off(); }), 0);
  // There is no poll after power_off, so power_off itself must leave the flags that make this call
  // choose modifyvm over controlvm.
  EXPECT_EQ(quietly([&] { return vm_.set_network_enabled(false); }), 0);
  EXPECT_EQ(sim_.count_calls("modifyvm --cableconnected1 off"), 1);
  EXPECT_EQ(link_state(), "off");
}

TEST_F(RealVboxSimTest, OldAdapterSpeedLimitWaitsForAVmThatIsOff) {
  // Has to be set before the start and the limit call, because the version decides how the limit
  // can be applied.
  vm_.hypervisor_version = "4.2.0";
  ASSERT_TRUE(start());
  poll();
  sim_.clear_calls();
  std::string printed;
  // A limit that cannot be applied yet is no failure: the result is 0 and only the message tells
  // the user.
  EXPECT_EQ(quietly([&] { return vm_.set_bandwidth_limit(512); }, &printed), 0);
  EXPECT_TRUE(contains(printed,
                       " Network throttle not applied: VirtualBox 4.2.0 sets it only "
                       "while the VM is off.\n"))
      << printed;
  EXPECT_EQ(sim_.count_calls("modifyvm"), 0);

  EXPECT_EQ(quietly([&] { return vm_.power_off(); }), 0);
  // The same call goes through once the VM is off, with the value 512 handed on unchanged.
  EXPECT_EQ(quietly([&] { return vm_.set_bandwidth_limit(512); }, &printed), 0) << printed;
  EXPECT_EQ(sim_.count_calls("modifyvm --nicspeed1 512"), 1);
}

TEST_F(RealVboxSimTest, FailedStartGivesTheResultCodeNotTheProcessExitCode) {
  ASSERT_TRUE(sim_.write_scenario(
      "fault fail times=0 startvm : VT-x is disabled in the BIOS for all CPU modes "
      "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n"));
  std::string printed;
  // The code has its top bit set, so as an int it is negative: 0x80004005 becomes -2147467259. The
  // expected value needs the same cast to compare equal.
  EXPECT_EQ(quietly([&] { return vm_.bring_up(false); }, &printed), static_cast<int>(0x80004005u));
  EXPECT_TRUE(contains(printed, "with exit code 1 (0x1)")) << printed;
  std::string log;
  ASSERT_EQ(quietly([&] { return vm_.read_vm_log(log, true); }), 0);
  // The diagnosis reads vm_log_tail and does not fetch the log, so the test stores the text there
  // first.
  vm_.vm_log_tail = log;
  EXPECT_TRUE(vm_.hw_virt_disabled_in_bios()) << log;
}

TEST_F(RealVboxSimTest, CrashOfAVmStartedFromASavedStateIsACrash) {
  // The two versions name the same event differently, and both names must set has_crashed.
  const struct {
    const char* version;
    const char* state;
  } cases[] = {{"7.0.18r162988", "aborted-saved"}, {"6.1.50r161033", "aborted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(sim_.write_scenario(std::string("version ") + c.version + "\n"));
    ASSERT_TRUE(start());
    poll();
    // Snapshot the running VM, power it off, then restore: this is how the VM gets into the
    // "saved" state the next start resumes from.
    ASSERT_EQ(quietly([&] { return vm_.take_snapshot(600); }), 0);
    ASSERT_EQ(quietly([&] { return vm_.power_off(); }), 0);
    ASSERT_EQ(quietly([&] { return vm_.revert_to_snapshot(); }), 0);
    ASSERT_EQ(sim_state(), "saved");

    // The crash is added only now, since it would otherwise hit the first start and the snapshot.
    // The version line is repeated so that the case keeps its version.
    ASSERT_TRUE(sim_.write_scenario(std::string("version ") + c.version + "\ncrash_after 0.3\n"));
    ASSERT_EQ(quietly([&] { return vm_.launch_vm(); }), 0);
    // Waits for the process to die before polling. A poll made too early would still see a running
    // VM.
    ASSERT_TRUE(eventually([&] { return sim_state() == c.state; })) << sim_state();
    std::string printed = poll();
    EXPECT_TRUE(vm_.has_crashed) << printed;
    EXPECT_FALSE(vm_.is_live);
    EXPECT_EQ(vm_.last_vm_state, c.state);
    // The next case builds a VM of the same name, so this one has to be gone and its disk image
    // made anew.
    ASSERT_EQ(quietly([&] { return vm_.unregister_vm(true); }), 0);
    sim_.make_slot_file("vm_image.vdi");
  }
}

TEST_F(RealVboxSimTest, VmSnapshottedByAnotherManagerStaysLive) {
  // Each version has its own name for a snapshot taken while the VM runs. Neither may be read as
  // the VM having stopped.
  const struct {
    const char* version;
    const char* state;
  } cases[] = {{"5.0.40r115130", "onlinesnapshotting"}, {"4.3.40r110317", "livesnapshotting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(
        sim_.write_scenario(std::string("version ") + c.version + "\noutside_snapshot 0.2 30\n"));
    ASSERT_TRUE(start());
    // The snapshot is started by the simulator and not by vm_, so the test waits until the state
    // shows before it polls.
    ASSERT_TRUE(eventually([&] { return sim_state() == c.state; })) << sim_state();
    std::string printed = poll();
    EXPECT_TRUE(vm_.is_live);
    EXPECT_FALSE(vm_.has_crashed);
    // This message would mean that the state was taken for the end of the run.
    EXPECT_FALSE(contains(printed, "no longer is a running state")) << printed;
    ASSERT_EQ(quietly([&] { return vm_.power_off(); }), 0);
    ASSERT_EQ(quietly([&] { return vm_.unregister_vm(true); }), 0);
    sim_.make_slot_file("vm_image.vdi");
  }
}

}  // namespace
