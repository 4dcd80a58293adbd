// build_vm and detection against the simulated VirtualBox: the exact
// argument vectors VBoxManage receives, in order, for each kind of job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "sim/sim_harness.h"
#include "sys/clock.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

using ARGS = std::vector<std::string>;
using CALLS = std::vector<ARGS>;

// The name SetUp gives the VM. Tests that build more than one VM add a suffix to it, because the
// simulated VirtualBox keeps the earlier ones registered.
const std::string R = "zoren_00c0ffee00c0ffee";

// Runs a real VBOX_MACHINE against the simulated VirtualBox in a slot directory of its own. A test
// edits vm_.job and vm_.names, calls detect_and_build and compares calls() with a list put
// together from the helpers below. The helpers read slot_ and vm_.job, so they are called after
// the job is set.
class BuildSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits between retries go through this clock, so they pass in simulated time, and a test can
    // read from it how long they were.
    vm_.context.clock = &clock_;
    // The slot must be entered first: slot_ is read from the working directory, and init_data.xml
    // is written and read by its relative name.
    sim_.enter_slot();
    // Given a null buffer, glibc's getcwd allocates one of the right size, which has to be freed
    // after the copy.
    char* cwd = getcwd(nullptr, 0);
    slot_ = cwd;
    free(cwd);
    // The vmx feature lets the default job build with hardware acceleration, so nat_opening() is
    // followed directly by the storage controller.
    write_init_data("fpu vmx sse2", "7.4.0");
    vm_.names.machine_name = R;
    vm_.names.vm_description = "result_7";
    vm_.job.os_name = "Linux26";
    vm_.job.memory_size_mb = "256";
    vm_.names.disk_image_file = "vm_image.vdi";
    sim_.make_slot_file("vm_image.vdi");
  }

  // Writes the client's version, the slot number 7 and the processor features, then reads them
  // back through the driver's own parser. Tests call it again to change the host's features. It
  // returns void because ASSERT_EQ needs that; a failed assertion leaves only this function, not
  // the test.
  void write_init_data(const std::string& features, const std::string& client) {
    int major = 0, minor = 0, release = 0;
    // "7.4.0" becomes major 7, minor 4 and release 0. Parts that are absent from the text keep
    // their 0.
    sscanf(client.c_str(), "%d.%d.%d", &major, &minor, &release);
    std::ofstream("init_data.xml")
        << "<app_init_data>\n<major_version>" << major << "</major_version>\n<minor_version>"
        << minor << "</minor_version>\n<release>" << release << "</release>\n<slot>7</slot>\n"
        << "<host_info>\n<p_features>" << features << "</p_features>\n</host_info>\n"
        << "</app_init_data>\n";
    testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so each must be closed before the next
    // starts. If the read fails, the failure message closes it and shows what was printed;
    // otherwise the call further down does.
    ASSERT_EQ(read_init_data("init_data.xml", init_data_), 0)
        << testing::internal::GetCapturedStderr();
    vm_.context.init_data = init_data_;
    testing::internal::GetCapturedStderr();
  }

  // Detection as the driver runs it, then the build; returns build_vm's code.
  int detect_and_build(const std::string& scenario = "") {
    if (!scenario.empty()) {
      std::vector<std::string> errors;
      EXPECT_TRUE(sim_.write_scenario(scenario, &errors)) << testing::PrintToString(errors);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm_.prepare_environment(), 0);
    // Detection runs VBoxManage too. Its commands are dropped here, so that calls() holds those of
    // build_vm alone.
    sim_.clear_calls();
    const int result = vm_.build_vm();
    printed_ = testing::internal::GetCapturedStderr();
    return result;
  }

  // The simulator's call log without the leading "VBoxManage" "-q".
  CALLS calls() const {
    CALLS found;
    for (ARGS call : sim_.calls()) {
      EXPECT_GE(call.size(), 2u);
      EXPECT_EQ(call[0], "VBoxManage");
      EXPECT_EQ(call[1], "-q");
      call.erase(call.begin(), call.begin() + 2);
      found.push_back(call);
    }
    return found;
  }

  // The commands every build starts with, up to the storage controller.
  CALLS opening(const ARGS& network) const {
    // Thirteen commands, so the first one after them has index 13, a number several tests use. The
    // OS type and memory size come from vm_.job; the CPU count is 1 because SetUp leaves it at its
    // default.
    CALLS expected = {
        {"createvm", "--name", R, "--basefolder", slot_, "--ostype", vm_.job.os_name, "--register"},
        {"modifyvm", R, "--description", "result_7"},
        {"modifyvm", R, "--cpus", "1"},
        {"modifyvm", R, "--memory", vm_.job.memory_size_mb},
        {"modifyvm", R, "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", R, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
    };
    // The adapter's setup is the seventh command and the one that differs between NAT and bridged
    // jobs, so the caller supplies it.
    expected.push_back(network);
    const CALLS rest = {
        {"modifyvm", R, "--usb", "off"},
        {"modifyvm", R, "--uart1", "off", "--uart2", "off"},
        {"modifyvm", R, "--lpt1", "off", "--lpt2", "off"},
        {"modifyvm", R, "--audio", "none"},
        {"modifyvm", R, "--clipboard", "disabled"},
        {"modifyvm", R, "--draganddrop", "disabled"},
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    return expected;
  }
  CALLS nat_opening() const {
    return opening(
        {"modifyvm", R, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
  }
  // This and the next helpers are methods and not constants like those in build_plan_test.cc,
  // because the slot directory is known only once SetUp has run.
  ARGS ide_controller() const {
    return {"storagectl",    R,     "--name",       "Hard Disk Controller",
            "--add",         "ide", "--controller", "PIIX4",
            "--hostiocache", "off"};
  }
  ARGS disk_attachment() const {
    return {"storageattach", R,
            "--storagectl",  "Hard Disk Controller",
            "--port",        "0",
            "--device",      "0",
            "--type",        "hdd",
            "--setuuid",     "",
            "--medium",      slot_ + "/vm_image.vdi"};
  }
  ARGS bandwidth_group() const {
    return {"bandwidthctl", R, "add", R + "_net", "--type", "network", "--limit", "1024G"};
  }

  static void append(CALLS& calls, const CALLS& more) {
    calls.insert(calls.end(), more.begin(), more.end());
  }

  // vm_ keeps a pointer to this clock. Members are destroyed in reverse order, so the clock has to
  // be declared before vm_ to outlive it.
  SIMULATED_CLOCK clock_;
  TASK_INIT_DATA init_data_;
  SIM_HARNESS sim_;
  std::string slot_;
  VBOX_MACHINE vm_;
  // What detection and the build printed to stderr in the last detect_and_build, for checks on
  // messages and as the explanation when an assertion fails.
  std::string printed_;
};

TEST_F(BuildSequenceTest, PlainDisk) {
  ASSERT_EQ(detect_and_build(), 0) << printed_;
  CALLS expected = nat_opening();
  append(expected, {ide_controller(), disk_attachment(), bandwidth_group()});
  EXPECT_EQ(calls(), expected);
  // The name becomes the reference by which the driver addresses the VM from now on.
  EXPECT_EQ(vm_.machine_ref, R);
  EXPECT_NE(printed_.find(" Create VM. (" + R + ", slot#7) \n"), std::string::npos);

  // What the simulated VirtualBox made of it: a registered VM whose
  // settings file lies in the slot directory.
  EXPECT_EQ(sim_.registered_vms(), std::vector<std::string>({R}));
  EXPECT_TRUE(vm_.has_settings_file());
  // Here 0 means that the VM is registered, in agreement with the list checked above.
  EXPECT_EQ(vm_.is_vm_registered(), 0);
}

// Each variant has its own simulator, slot and VM, so the fixture's calls() and detect_and_build
// do not apply, and the steps they take are written out here.
TEST_F(BuildSequenceTest, IsoContextualizationWithAndWithoutCacheDisk) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "with cache disk" : "without cache disk");
    SIM_HARNESS sim;  // a fresh VirtualBox for each variant
    sim.enter_slot();
    char* cwd = getcwd(nullptr, 0);
    slot_ = cwd;
    free(cwd);
    // The working directory is now the new slot, so init_data.xml has to be written again there.
    // The call also refreshes init_data_, which the local VM copies.
    write_init_data("vmx", "7.4.0");
    VBOX_MACHINE vm;
    vm.context.clock = &clock_;
    vm.context.init_data = init_data_;
    vm.names.machine_name = R;
    vm.names.vm_description = "result_7";
    vm.job.os_name = "Linux26";
    vm.job.memory_size_mb = "256";
    vm.names.disk_image_file = "vm_image.vdi";
    vm.job.enable_isocontextualization = true;
    vm.names.context_iso_file = "vm_isocontext.iso";
    vm.job.enable_cache_disk = cache;
    vm.names.cache_disk_file = "vm_cache.vdi";
    sim.make_slot_file("vm_isocontext.iso");
    // The cache image exists in both variants, so whether it is attached depends on the job's flag
    // and not on the file.
    sim.make_slot_file("vm_cache.vdi");

    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.prepare_environment(), 0);
    sim.clear_calls();
    ASSERT_EQ(vm.build_vm(), 0);
    const std::string printed = testing::internal::GetCapturedStderr();

    // The job asks for the default IDE PIIX4 controller. The ISO makes the driver build with SATA,
    // and it records that in the effective fields.
    EXPECT_EQ(vm.effective_controller_type, "sata");
    EXPECT_EQ(vm.effective_controller_model, "IntelAHCI");
    // The job stays as it was read.
    EXPECT_EQ(vm.job.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.job.vm_disk_controller_model, "PIIX4");
    EXPECT_NE(printed.find(" Updating drive controller type and model for desired "
                           "configuration.\n"),
              std::string::npos);
    // opening() reads the fixture's vm_.job, not the local VM's, so both must have the same OS
    // type and memory size.
    CALLS expected = opening(
        {"modifyvm", R, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
    expected.push_back({"storagectl", R, "--name", "Hard Disk Controller", "--add", "sata",
                        "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"});
    expected.push_back({"storageattach", R, "--storagectl", "Hard Disk Controller", "--port", "0",
                        "--device", "0", "--type", "dvddrive", "--medium",
                        slot_ + "/vm_isocontext.iso"});
    expected.push_back({"storageattach", R, "--storagectl", "Hard Disk Controller", "--port", "2",
                        "--device", "0", "--type", "dvddrive", "--medium", vm.guest_additions_iso});
    // The cache disk is attached last but on port 1, between the two DVD images. Without it the
    // port stays empty and the port count is still 3.
    if (cache) {
      expected.push_back({"storageattach", R, "--storagectl", "Hard Disk Controller", "--port", "1",
                          "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                          slot_ + "/vm_cache.vdi"});
    }
    expected.push_back(bandwidth_group());
    CALLS actual;
    for (ARGS call : sim.calls()) actual.push_back(ARGS(call.begin() + 2, call.end()));
    EXPECT_EQ(actual, expected);
    // The expected command took this path from the VM itself, so an empty path would match on both
    // sides. This check makes sure that detection found one.
    EXPECT_FALSE(vm.guest_additions_iso.empty());
  }
}

TEST_F(BuildSequenceTest, ControllerOptionsFollowTypeAndVersion) {
  struct Case {
    const char* version;
    const char* type;
    const char* model;
    // Empty for a controller that is not SATA.
    ARGS port_option;
    bool bandwidth_group;
  };
  // The versions lie on both sides of two boundaries: the port option is --sataportcount on 4.3.0
  // and --portcount on 4.3.1, and the bandwidth group is left out on 4.2.0 and made on 4.2.1.
  // Types and models reach VBoxManage spelled as the job has them.
  const Case cases[] = {
      {"4.3.1", "sata", "IntelAHCI", {"--portcount", "3"}, true},
      {"4.3.0", "SATA", "IntelAhci", {"--sataportcount", "3"}, true},
      {"4.2.1", "ide", "PIIX4", {}, true},
      {"4.2.0", "ide", "ICH6", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.type);
    ASSERT_TRUE(sim_.write_scenario(std::string("version ") + c.version + "\n"));
    JOB_DESCRIPTION job = vm_.job;
    job.vm_disk_controller_type = c.type;
    job.vm_disk_controller_model = c.model;
    vm_.take_job(job);
    // Each VM gets a disk of its own: an attached disk is not attached twice.
    vm_.names.machine_name = R + "_" + std::to_string(&c - cases);
    vm_.names.disk_image_file = vm_.names.machine_name + ".vdi";
    sim_.make_slot_file(vm_.names.disk_image_file);
    testing::internal::CaptureStderr();
    // The simulator's version changes with each case, and prepare_environment is not run here, so
    // the VM has to ask for the version again before it plans the build.
    ASSERT_EQ(vm_.query_version(vm_.hypervisor_version), 0);
    sim_.clear_calls();
    const int result = vm_.build_vm();
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0) << printed;
    const CALLS made = calls();
    // Guards the access to index 13 below. The shortest build has 15 commands: the 13 of the
    // opening, the controller and the disk.
    ASSERT_GE(made.size(), 15u);
    ARGS controller = {
        "storagectl", vm_.names.machine_name, "--name", "Hard Disk Controller", "--add",
        c.type,       "--controller",         c.model,  "--hostiocache",        "off"};
    controller.insert(controller.end(), c.port_option.begin(), c.port_option.end());
    EXPECT_EQ(made[13], controller);
    // The bandwidth group comes last when there is one, as the sixteenth command; otherwise the
    // build ends with the disk's attachment.
    EXPECT_EQ(made.back()[0], c.bandwidth_group ? "bandwidthctl" : "storageattach");
    EXPECT_EQ(made.size(), c.bandwidth_group ? 16u : 15u);
  }
}

TEST_F(BuildSequenceTest, FloppyChannel) {
  vm_.job.enable_floppyio = true;
  vm_.names.floppy_image_file = "floppy_7.img";
  ASSERT_EQ(detect_and_build(), 0) << printed_;
  CALLS expected = nat_opening();
  append(expected, {ide_controller(),
                    {"storagectl", R, "--name", "Floppy Controller", "--add", "floppy"},
                    disk_attachment(),
                    bandwidth_group(),
                    {"storageattach", R, "--storagectl", "Floppy Controller", "--port", "0",
                     "--device", "0", "--medium", slot_ + "/floppy_7.img"}});
  EXPECT_EQ(calls(), expected);

  struct stat info;
  // Creating the image is a step of the driver's own and no VBoxManage command, so it does not
  // show in calls(). The file is checked instead, by its relative name, since the test runs in the
  // slot directory.
  ASSERT_EQ(stat("floppy_7.img", &info), 0);
  EXPECT_EQ(info.st_size, 28672);
  // The build leaves the channel open: the host can write to it at once, without another setup
  // call.
  EXPECT_EQ(vm_.send_to_floppy("hello guest"), 0);
}

// The job does not enable the network, so the cable is not connected afterwards, and the two modes
// differ in the adapter's command alone.
TEST_F(BuildSequenceTest, BridgedNetwork) {
  vm_.job.network_bridged_mode = true;
  ASSERT_EQ(detect_and_build(), 0) << printed_;
  CALLS expected = opening({"modifyvm", R, "--nic1", "bridged", "--cableconnected1", "off"});
  append(expected, {ide_controller(), disk_attachment(), bandwidth_group()});
  EXPECT_EQ(calls(), expected);
  EXPECT_NE(printed_.find(" Setting Network Configuration for Bridged Mode.\n"), std::string::npos);
}

TEST_F(BuildSequenceTest, NetworkWithPortForwardsAndWebPort) {
  vm_.job.enable_network = true;
  vm_.job.pf_guest_port = 80;
  JOB_DESCRIPTION job = vm_.job;
  job.port_mappings = {{2222, 22, false}, {8080, 8000, true}};
  vm_.take_job(job);
  ASSERT_EQ(detect_and_build(), 0) << printed_;
  // The web port is whichever one was free on this machine, so the test reads it from the VM and
  // builds the expected rule from it.
  ASSERT_GT(vm_.effective_pf_host_port, 0);
  // The chosen port is kept beside the job; the job's own field still says that none was given.
  EXPECT_EQ(vm_.job.pf_host_port, 0);
  const std::string web_port = std::to_string(vm_.effective_pf_host_port);

  CALLS expected = nat_opening();
  append(expected, {ide_controller(),
                    disk_attachment(),
                    bandwidth_group(),
                    {"modifyvm", R, "--cableconnected1", "on"},
                    {"modifyvm", R, "--natpf1", ",tcp,127.0.0.1,2222,,22"},
                    {"modifyvm", R, "--natpf1", ",tcp,,8080,,8000"},
                    {"modifyvm", R, "--natpf1", ",tcp,127.0.0.1," + web_port + ",,80"}});
  EXPECT_EQ(calls(), expected);
  EXPECT_NE(printed_.find(" forwarding host port " + web_port + " to guest port 80\n"),
            std::string::npos);
}

TEST_F(BuildSequenceTest, GivenWebPortIsUsedAsIs) {
  vm_.job.enable_network = true;
  vm_.job.pf_guest_port = 80;
  vm_.effective_pf_host_port = 54321;  // kept from an earlier run
  ASSERT_EQ(detect_and_build(), 0) << printed_;
  // A port that is already set is not replaced by a free one, in contrast to the test before,
  // where it started unset.
  EXPECT_EQ(vm_.effective_pf_host_port, 54321);
  EXPECT_EQ(calls().back(), ARGS({"modifyvm", R, "--natpf1", ",tcp,127.0.0.1,54321,,80"}));
}

TEST_F(BuildSequenceTest, RemoteDesktopWithExtensionPack) {
  vm_.job.enable_remotedesktop = true;
  JOB_DESCRIPTION job = vm_.job;
  job.enable_shared_directory = true;
  vm_.take_job(job);
  ASSERT_EQ(detect_and_build("extpack present\n"), 0) << printed_;
  // The port is chosen during the build, so the expected --vrdeport value is taken from the VM;
  // the check makes sure that one was chosen at all.
  ASSERT_GT(vm_.desktop_port, 0);
  CALLS expected = nat_opening();
  append(expected,
         {ide_controller(),
          disk_attachment(),
          bandwidth_group(),
          {"list", "extpacks"},
          {"modifyvm", R, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
           "default", "--vrdeauthtype", "null", "--vrdeaddress", "127.0.0.1", "--vrdeport",
           std::to_string(vm_.desktop_port)},
          {"sharedfolder", "add", R, "--name", "shared", "--hostpath", slot_ + "/shared"}});
  EXPECT_EQ(calls(), expected);
}

TEST_F(BuildSequenceTest, RemoteDesktopWithoutExtensionPack) {
  // A pack that is installed but has no desktop server counts the same as no pack.
  for (const char* scenario : {"extpack absent\n", "extpack no_vrdp\n"}) {
    SCOPED_TRACE(scenario);
    vm_.job.enable_remotedesktop = true;
    // std::to_string turns the character into its code, so the two VMs get different names: 'a' of
    // "absent" gives the suffix 97 and 'n' of "no_vrdp" gives 110.
    vm_.names.machine_name = R + std::to_string(scenario[8]);
    vm_.names.disk_image_file = vm_.names.machine_name + ".vdi";
    sim_.make_slot_file(vm_.names.disk_image_file);
    ASSERT_EQ(detect_and_build(scenario), 0) << printed_;
    EXPECT_EQ(vm_.desktop_port, 0);
    const CALLS made = calls();
    // The listing is the last command, so no modifyvm --vrde follows, and the build still
    // succeeds.
    EXPECT_EQ(made.back(), ARGS({"list", "extpacks"}));
    EXPECT_NE(printed_.find(" Required extension pack not installed, remote desktop not "
                            "enabled.\n"),
              std::string::npos);
  }
}

TEST_F(BuildSequenceTest, SixtyFourBitGuestWithoutAcceleration) {
  // The features now lack vmx and include hypervisor, which is what makes the driver give up
  // hardware acceleration with the message checked below.
  write_init_data("fpu sse2 hypervisor", "7.4.0");
  vm_.job.os_name = "Ubuntu_64";
  EXPECT_EQ(detect_and_build(), kErrInvalidParameter);
  EXPECT_EQ(calls(), nat_opening());  // nothing after the last optional setting
  EXPECT_NE(printed_.find(" Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                          "support.\n"),
            std::string::npos);

  // The same host with a 32-bit guest turns acceleration off and goes on.
  vm_.job.os_name = "Ubuntu";
  // The refused build had already registered a VM under the first name, since the refusal comes
  // after createvm, so this one needs a new name.
  vm_.names.machine_name = R + "_32";
  vm_.names.disk_image_file = "vm_image_32.vdi";
  sim_.make_slot_file(vm_.names.disk_image_file);
  ASSERT_EQ(detect_and_build(), 0) << printed_;
  const std::string r32 = vm_.names.machine_name;
  const CALLS made = calls();
  // The 13 commands of the opening, --hwvirtex off, the controller, the disk and the bandwidth
  // group.
  ASSERT_EQ(made.size(), 17u);
  EXPECT_EQ(made[13], ARGS({"modifyvm", r32, "--hwvirtex", "off"}));
  EXPECT_EQ(made[14][0], "storagectl");
}

// Job values full of quotes, semicolons, backticks and $() must reach VBoxManage unsplit and
// unchanged, each as a single argument. If a shell interpreted one of the touch commands in them,
// the marker file would appear in the slot.
TEST_F(BuildSequenceTest, HostileJobValuesStayOneArgumentEach) {
  const std::string marker = slot_ + "/pwned";
  vm_.job.os_name = "Linux26\"; touch " + marker + "; echo \"";
  vm_.names.vm_description = "it's a \"job\" ; rm -rf /";
  JOB_DESCRIPTION job = vm_.job;
  job.vm_disk_controller_type = "ide; touch " + marker;
  vm_.take_job(job);
  testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.prepare_environment(), 0);
  // VirtualBox refuses an OS type it does not know, so the hostile one
  // ends the build at createvm, after it reached VBoxManage whole.
  sim_.clear_calls();
  EXPECT_NE(vm_.build_vm(), 0);
  const CALLS created = calls();
  ASSERT_GE(created.size(), 1u);
  // Element 6 of createvm is the value after --ostype.
  EXPECT_EQ(created[0][6], vm_.job.os_name);

  vm_.job.os_name = "Linux26";
  vm_.names.machine_name = R + "_typed";
  sim_.clear_calls();
  // The result is left unchecked on purpose of this test: what counts is that the description and
  // the controller type arrived whole, whatever VirtualBox makes of them.
  vm_.build_vm();
  const CALLS made = calls();
  // Command 13 is the storagectl with the controller type as element 5, so at least 14 commands
  // must have been made.
  ASSERT_GE(made.size(), 14u);
  EXPECT_EQ(made[1], ARGS({"modifyvm", R + "_typed", "--description", vm_.names.vm_description}));
  EXPECT_EQ(made[13][5], vm_.job.vm_disk_controller_type);

  // A memory size that is no number is refused (VBoxManage exits with a
  // syntax error and no code), which ends the build, but only after it
  // reached VBoxManage whole.
  vm_.job.memory_size_mb = "256 $(touch " + marker + ") `touch " + marker + "`";
  vm_.names.machine_name = R + "_memory";
  sim_.clear_calls();
  EXPECT_NE(vm_.build_vm(), 0);
  testing::internal::GetCapturedStderr();
  const CALLS refused = calls();
  ASSERT_GE(refused.size(), 4u);
  EXPECT_EQ(refused[3], ARGS({"modifyvm", R + "_memory", "--memory", vm_.job.memory_size_mb}));
  // access returns 0 for a file that exists, so a nonzero result means that none of the touch
  // commands ran.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a job-file value ran as a command";
}

TEST_F(BuildSequenceTest, DetectionReadsTheSimulatorsAnswers) {
  // The version the simulator reports when a scenario does not set one.
  const std::string v = "7.1.4r165100";
  const std::string failed = "Communication with VM Hypervisor failed.";
  // What detection should find for a scenario. environment_result is the code of
  // prepare_environment, while ready and message come from check_host_ready: the two are separate,
  // so a host can pass the first and still not be ready, as with the unloaded driver.
  struct Case {
    const char* name;
    std::string scenario;
    int environment_result;
    std::string version;
    bool additions_found;
    bool ready;
    std::string message;
    bool extension_pack;
  };
  const Case cases[] = {
      {"healthy", "", 0, v, true, true, "", false},
      {"new version with pack", "version 7.0.10r158379\nextpack present\n", 0, "7.0.10r158379",
       true, true, "", true},
      {"pack without desktop server", "extpack no_vrdp\n", 0, v, true, true, "", false},
      // Only a job that attaches the image needs it: no failure here.
      {"no guest additions", "guest_additions none\n", 0, v, false, true, "", false},
      {"blank guest additions", "guest_additions blank\n", 0, v, false, true, "", false},
      {"driver not loaded", "vboxdrv_warning\n", 0, v, true, false,
       "Please update/recompile VirtualBox kernel drivers.", false},
      {"host query prints nothing", "fault silent times=0 list hostinfo\n", 0, v, true, false,
       failed, false},
      {"host query prints garbage", "fault print times=0 list hostinfo : \\x01\\x02garbage\n", 0, v,
       true, false, failed, false},
      // A failed listing fails the detection with its code.
      {"service gone", "fault fail code=RPC_S_SERVER_UNAVAILABLE times=0 list\n",
       kVbmServiceUnavailable, v, false, false, failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    ASSERT_TRUE(sim_.write_scenario(c.scenario, &errors)) << testing::PrintToString(errors);
    // A new VM for each case, so nothing detected in one can carry over to the next.
    VBOX_MACHINE vm;
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.prepare_environment(), c.environment_result);
    const bool ready = vm.check_host_ready(message);
    const bool pack = vm.has_extension_pack();
    testing::internal::GetCapturedStderr();
    // The home directory is expected in each case, including the one where prepare_environment
    // fails, so it must not depend on the listing that fails there.
    EXPECT_EQ(vm.user_home_dir, sim_.vbox_home);
    EXPECT_EQ(vm.hypervisor_version, c.version);
    EXPECT_EQ(!vm.guest_additions_iso.empty(), c.additions_found);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(pack, c.extension_pack);
  }
}

TEST_F(BuildSequenceTest, LockedSessionIsWaitedOutWithDoublingWaits) {
  const double start = clock_.now();
  // The fault hits createvm three times and lets the fourth attempt through. Detection runs no
  // createvm, so it cannot use up any of the three.
  ASSERT_TRUE(sim_.write_scenario("fault fail code=0x80bb0007 times=3 createvm\n"));
  testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.prepare_environment(), 0);
  sim_.clear_calls();
  EXPECT_EQ(vm_.build_vm(), 0);
  testing::internal::GetCapturedStderr();
  const CALLS made = calls();
  ASSERT_GE(made.size(), 4u);
  // Three failed attempts and the one that succeeds; the build then goes on with its next command
  // and does not start over.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(made[i][0], "createvm");
  EXPECT_EQ(made[4][0], "modifyvm");
  // The waits after the three failures double from one second, 7 seconds in all on the simulated
  // clock. Detection must not advance that clock, because start was read before it.
  EXPECT_DOUBLE_EQ(clock_.now() - start, 1 + 2 + 4);
  // The repeated createvm leaves a single VM behind.
  EXPECT_EQ(sim_.registered_vms(), std::vector<std::string>({R}));
}

}  // namespace
