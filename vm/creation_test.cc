// Registration probes, the free-port probe, the floppy hand-over and the
// failure paths of build_vm, against scripted VBoxManage answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "floppyio/floppyio.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/vbox_machine.h"

namespace {

// As a signed int this is -2147467259, the number the error messages print. The code in
// parentheses in kFailureOutput is enough to make a scripted command fail with this value.
const int kFailure = static_cast<int>(0x80004005u);
const std::string kFailureOutput = "VBoxManage: error: Operation failed (0x80004005)\n";

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Each test drives the real vm_ against scripted answers in vbox_, whose recorded calls are then
// checked. Commands without a scripted answer succeed, so a test scripts only what it wants to
// differ.
class CreationTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    // The starting host offers vmx and has no extensions-disabled mark, so builds keep hardware
    // acceleration unless a test loads other data.
    load_init_data("fpu vmx sse2", 7, 4, 0, false);
    vm_.job.os_name = "Linux26";
    vm_.job.memory_size_mb = "512";
    vm_.names.vm_description = "result_42";
  }

  // Writes init_data.xml and has the API read it, as at start-up.
  void load_init_data(const std::string& features, int major, int minor, int release,
                      bool extensions_disabled) {
    write_file(
        "init_data.xml",
        "<app_init_data>\n<major_version>" + std::to_string(major) +
            "</major_version>\n<minor_version>" + std::to_string(minor) +
            "</minor_version>\n<release>" + std::to_string(release) +
            "</release>\n<slot>3</slot>\n" +
            (extensions_disabled ? "<vm_extensions_disabled>1</vm_extensions_disabled>\n" : "") +
            "<host_info>\n<p_features>" + features +
            "</p_features>\n</host_info>\n</app_init_data>\n");
    // Messages are emptied before the read and again after it, so what the reader prints cannot be
    // mistaken for output of the code under test.
    messages_.messages.clear();
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_EQ(read_init_data(in_slot("init_data.xml"), vm_.context.init_data), 0)
        << messages_.take();
    messages_.take();
  }

  // Runs build_vm with standard error captured into printed_.
  int build() {
    // Leftovers from earlier calls are dropped first, so printed_ holds the messages of this build
    // alone.
    messages_.messages.clear();
    const int result = vm_.build_vm();
    printed_ = messages_.take();
    return result;
  }

  // The modifyvm calls that carry `option`.
  std::vector<VBM_ARGS> modifications(const std::string& option) const {
    std::vector<VBM_ARGS> found;
    for (const VBM_ARGS& call : vbox_.calls_of("modifyvm")) {
      // Element 0 is the verb, 1 the VM and 2 the option. Each attempt is a call of its own, so
      // the size of the result also counts retries.
      if (call.size() > 2 && call[2] == option) found.push_back(call);
    }
    return found;
  }

  std::string printed_;
};

TEST_F(CreationTest, RegistrationProbeReadsTheMachineReadableListing) {
  const std::string listing = "name=\"zoren_0123456789abcdef\"\nVMState=\"poweroff\"\n";
  struct Case {
    const char* name;
    std::string output;
    int result;
    bool reported;
  };
  // The listing of the "_old" VM begins with the wanted name and is told apart only by the closing
  // quote. It and the empty output come from commands that succeeded, so the probe has to supply
  // kErrCommandFailed itself.
  const Case cases[] = {
      {"registered", listing, 0, false},
      {"unknown VM",
       "VBoxManage: error: Could not find a registered machine named 'zoren_0123456789abcdef'\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
       kErrNotFound, false},
      // An answer without the machine is no registration.
      {"another VM's listing", "name=\"zoren_0123456789abcdef_old\"\n", kErrCommandFailed, true},
      {"empty output", "", kErrCommandFailed, true},
      {"failure", kFailureOutput, kFailure, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and calls are both reset, so that each case sees only its own answer and the count of
    // one call holds.
    vbox_.rules.clear();
    vbox_.calls.clear();
    vbox_.answer({"showvminfo"}, {c.output});
    messages_.messages.clear();
    EXPECT_EQ(vm_.is_vm_registered(), c.result);
    const std::string printed = messages_.take();
    ASSERT_EQ(vbox_.calls.size(), 1u);  // never retried
    EXPECT_EQ(vbox_.calls[0],
              VBM_ARGS({"showvminfo", "zoren_0123456789abcdef", "--machinereadable"}));
    // Compared with the flag rather than just expected, so the silent cases also prove that no
    // report was printed.
    EXPECT_EQ(contains(printed, " Error in registration for VM: " + std::to_string(c.result) +
                                    "\nArguments:\nVBoxManage -q showvminfo "
                                    "zoren_0123456789abcdef --machinereadable\nOutput:\n" +
                                    c.output + "\n"),
              c.reported)
        << printed;
  }
}

// The output is empty here too, but the nonzero result takes precedence over kErrCommandFailed.
TEST_F(CreationTest, RegistrationProbeTimeOutIsPassedOn) {
  vbox_.answer({"showvminfo"}, {""}, kErrTimeout);
  messages_.messages.clear();
  EXPECT_EQ(vm_.is_vm_registered(), kErrTimeout);
  messages_.take();
}

TEST_F(CreationTest, DiskProbeAcceptsOnlyAnUnremarkableListing) {
  struct Case {
    const char* name;
    std::string output;
    int run_result;
    bool registered;
  };
  // Three answers are turned down by their text although the run returned 0. "failure printing
  // nothing else" has none of those texts, so it is the error code in its output that makes the
  // command fail. The timed-out probe has harmless text and fails on its result alone.
  const Case cases[] = {
      {"known disk", "UUID: 1234\nLocation: /slot/vm_image.vdi\n", 0, true},
      {"file error", "VBoxManage: error: VBOX_E_FILE_ERROR\n", 0, false},
      {"not found", "error: VBOX_E_OBJECT_NOT_FOUND\n", 0, false},
      {"uuid mismatch", "UUID {a} of the medium does not match the value {b}\n", 0, false},
      {"failure printing nothing else", "UUID: 1234\n(0x80004005)\n", 0, false},
      {"probe timed out", "UUID: 1234\n", kErrTimeout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.rules.clear();
    vbox_.calls.clear();
    vbox_.answer({"showhdinfo"}, {c.output}, c.run_result);
    messages_.messages.clear();
    EXPECT_EQ(vm_.is_disk_registered(), c.registered);
    EXPECT_EQ(messages_.take(), "");  // never reported
    ASSERT_EQ(vbox_.calls.size(), 1u);
    EXPECT_EQ(vbox_.calls[0], VBM_ARGS({"showhdinfo", slot_ + "/vm_image.vdi"}));
  }
}

// Whose a registered VM is goes by where its settings file lies.
TEST_F(CreationTest, OnlyASettingsFileBelowTheSlotIsThisSlots) {
  // The path with "1" after the slot starts with the same characters but names a sibling
  // directory. The one with "/../" passes the prefix test and then leaves the slot again. The slot
  // itself, with or without its slash, is a directory and not a settings file.
  struct CASE {
    std::string path;
    bool in_slot;
  } cases[] = {
      {slot_ + "/zoren_0123456789abcdef/zoren_0123456789abcdef.vbox", true},
      {slot_ + "/x.vbox", true},
      {slot_ + "1/zoren_0123456789abcdef/zoren_0123456789abcdef.vbox", false},
      {slot_ + "/../other/x/x.vbox", false},
      {slot_ + "/", false},
      {slot_, false},
      {"/home/user/VirtualBox VMs/x/x.vbox", false},
      {"", false},
  };
  for (const CASE& c : cases) EXPECT_EQ(vm_.settings_file_in_slot(c.path), c.in_slot) << c.path;
  // The probe keeps the file its answer names.
  vbox_.answer({"showvminfo"}, {"name=\"zoren_0123456789abcdef\"\nCfgFile=\"/a/b.vbox\"\n"});
  EXPECT_EQ(vm_.is_vm_registered(), 0);
  // This path lies outside the slot and is kept all the same: the registration probe records the
  // file and does not judge whose it is.
  EXPECT_EQ(vm_.registered_settings_file, "/a/b.vbox");
}

// The folder and another .vbox file in it are not enough; the file must carry the machine's name.
TEST_F(CreationTest, SettingsFileIsLookedForInTheVmFolder) {
  EXPECT_FALSE(vm_.has_settings_file());
  write_file("zoren_0123456789abcdef/other.vbox", "<VirtualBox/>");
  EXPECT_FALSE(vm_.has_settings_file());
  write_file("zoren_0123456789abcdef/zoren_0123456789abcdef.vbox", "<VirtualBox/>");
  EXPECT_TRUE(vm_.has_settings_file());
}

TEST_F(CreationTest, RegisterExistingVmRegistersTheSettingsFile) {
  // A leftover reference has to be replaced before the settings path is built, or the command
  // would name a file that does not exist.
  vm_.machine_ref = "{stale-uuid}";
  // The answers are used in turn: the first attempt fails and the second succeeds, which gives the
  // two calls counted below.
  vbox_.answer({"registervm"}, {kFailureOutput, ""});
  messages_.messages.clear();
  EXPECT_EQ(vm_.register_existing_vm(), 0);
  const std::string printed = messages_.take();
  EXPECT_EQ(vm_.machine_ref, vm_.names.machine_name);
  EXPECT_TRUE(contains(printed, " Register VM. (zoren_0123456789abcdef, slot#3) \n")) << printed;
  ASSERT_EQ(vbox_.calls.size(), 2u);  // retried after the failure
  EXPECT_EQ(
      vbox_.calls[1],
      VBM_ARGS({"registervm", slot_ + "/zoren_0123456789abcdef/zoren_0123456789abcdef.vbox"}));
}

TEST(FreePortTest, ReportsAPortThatCanThenBeBound) {
  for (bool is_remote : {false, true}) {
    SCOPED_TRACE(is_remote ? "every interface" : "loopback");
    int port = 0;
    ASSERT_EQ(VBOX_MACHINE::find_free_port(is_remote, port), 0);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Loopback serves both rounds, since a port that is free on every interface is free there as
    // well.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "the probe's socket was not released";
    close(fd);
  }
}

TEST(FreePortTest, LeaksNoDescriptor) {
  // dup returns the lowest unused descriptor. If one of the 50 probes kept its socket open, the
  // number after the loop would be higher than before it.
  const int before = dup(0);
  close(before);
  int port = 0;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(VBOX_MACHINE::find_free_port(false, port), 0);
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}

TEST_F(CreationTest, SendToFloppyNeedsTheFlagAndAChannel) {
  EXPECT_EQ(vm_.send_to_floppy("context"), 1);
  vm_.job.enable_floppyio = true;
  EXPECT_EQ(vm_.send_to_floppy("context"), 1);  // no channel built yet

  // The channel comes into being only in the floppy step of build_vm, so a full build has to run
  // before text can be sent.
  vm_.names.floppy_image_file = "floppy.img";
  ASSERT_EQ(build(), 0) << printed_;
  ASSERT_NE(vm_.floppy, nullptr);
  EXPECT_EQ(vm_.send_to_floppy("user=alice\n"), 0);
  const std::string image = read_file("floppy.img");
  ASSERT_EQ(image.size(), 28672u);
  // The text is 11 characters long, so 12 bytes take in the zero that follows it. The explicit
  // length is needed because a plain literal would end at that zero.
  EXPECT_EQ(image.substr(0, 12), std::string("user=alice\n\0", 12));
  EXPECT_EQ(image[28670], 1);

  // The channel still exists at this point, so the refusal comes from the flag alone.
  vm_.job.enable_floppyio = false;
  EXPECT_EQ(vm_.send_to_floppy("ignored"), 1);
}

TEST_F(CreationTest, FailingCreateStopsTheBuild) {
  vbox_.answer({"createvm"}, {kFailureOutput});
  EXPECT_EQ(build(), kFailure);
  // All six calls are createvm, one attempt and five retries, so no other command ran before or
  // after it.
  EXPECT_EQ(vbox_.calls.size(), 6u);  // reported and retried
  EXPECT_EQ(vbox_.calls_of("createvm").size(), 6u);
  EXPECT_TRUE(contains(printed_, " Error in create for VM: -2147467259\n")) << printed_;
}

TEST_F(CreationTest, RequiredStepsStopTheBuildAndOptionalOnesDoNot) {
  struct Case {
    const char* option;  // the modifyvm option (or verb) that fails
    bool required;
  };
  // A required option must end the build with its own failure after six attempts. An optional one
  // is tried once, silently, and the build still returns 0.
  const Case cases[] = {
      {"--description", false}, {"--usb", false},       {"--uart1", false},       {"--lpt1", false},
      {"--audio", false},       {"--clipboard", false}, {"--draganddrop", false}, {"--cpus", true},
      {"--memory", true},       {"--acpi", true},       {"--boot1", true},        {"--nic1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    vbox_.rules.clear();
    vbox_.calls.clear();
    // The rule names verb, VM and option, so the other modifyvm calls of the same build still
    // succeed.
    vbox_.answer({"modifyvm", vm_.names.machine_name, c.option}, {kFailureOutput});
    const int result = build();
    const size_t attempts = modifications(c.option).size();
    if (c.required) {
      EXPECT_EQ(result, kFailure);
      EXPECT_EQ(attempts, 6u);
      EXPECT_EQ(vbox_.calls.back()[2], c.option);  // nothing ran after it
      // The storage controller is added after all of these options, so its absence confirms that
      // the build ended early.
      EXPECT_TRUE(vbox_.calls_of("storagectl").empty());
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(attempts, 1u);                       // neither retried
      EXPECT_FALSE(contains(printed_, "Error in"));  // nor reported
      // The disk being attached shows that the build went on past the failed option.
      EXPECT_EQ(vbox_.calls_of("storageattach").size(), 1u);
    }
  }
}

TEST_F(CreationTest, SixtyFourBitGuestWithoutAccelerationIsRefused) {
  // Without vmx or svm among the features, the host cannot give a 64-bit guest the acceleration it
  // needs.
  load_init_data("fpu sse2", 7, 4, 0, false);
  vm_.job.os_name = "Ubuntu_64";
  EXPECT_EQ(build(), kErrInvalidParameter);
  // The refusal runs no command of its own, so the last call is the optional setting planned just
  // before it.
  EXPECT_EQ(vbox_.calls.back(),
            VBM_ARGS({"modifyvm", vm_.names.machine_name, "--draganddrop", "disabled"}));
  EXPECT_TRUE(modifications("--hwvirtex").empty());
  EXPECT_TRUE(contains(printed_,
                       " ERROR: Invalid configuration.  VM type requires acceleration but the "
                       "current configuration cannot support it.\n"))
      << printed_;
}

TEST_F(CreationTest, ThirtyTwoBitGuestRunsWithoutAcceleration) {
  struct Case {
    const char* name;
    std::string features;
    int client[3];
    bool extensions_disabled;
    std::string cpus;
    bool disabled;
  };
  // The legacy pair shares host and client, and only the CPU count differs: at 7.2.16 one CPU
  // turns acceleration off and two keep it. One release later, at 7.2.17, the extensions-disabled
  // mark turns it off even with two CPUs. The build returns 0 in every case, as a 32-bit guest can
  // do without.
  const Case cases[] = {
      {"usable extensions", "vmx", {7, 4, 0}, false, "1", false},
      {"no extensions", "sse2", {7, 4, 0}, false, "1", true},
      {"under a hypervisor", "svm hypervisor", {7, 4, 0}, false, "2", true},
      {"failed before", "vmx", {7, 2, 17}, true, "2", true},
      {"legacy client, one cpu", "vmx", {7, 2, 16}, false, "1", true},
      {"legacy client, two cpus", "vmx", {7, 2, 16}, false, "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_init_data(c.features, c.client[0], c.client[1], c.client[2], c.extensions_disabled);
    // Calls pile up across builds, so without this the count of one --hwvirtex call would include
    // earlier cases.
    vbox_.calls.clear();
    vm_.names.cpu_count_text = c.cpus;
    EXPECT_EQ(build(), 0) << printed_;
    const std::vector<VBM_ARGS> hwvirtex = modifications("--hwvirtex");
    if (!c.disabled) {
      EXPECT_TRUE(hwvirtex.empty());
      continue;
    }
    ASSERT_EQ(hwvirtex.size(), 1u);
    EXPECT_EQ(hwvirtex[0], VBM_ARGS({"modifyvm", vm_.names.machine_name, "--hwvirtex", "off"}));
    // Right after the last optional setting, before the controller.
    size_t at = 0;
    while (vbox_.calls[at] != hwvirtex[0]) ++at;
    EXPECT_EQ(vbox_.calls[at - 1][2], "--draganddrop");
    EXPECT_EQ(vbox_.calls[at + 1][0], "storagectl");
    EXPECT_TRUE(
        contains(printed_, " Disabling hardware acceleration support for virtualization.\n"));
  }
}

TEST_F(CreationTest, UncreatableFloppyImageFailsWithTheChannelsError) {
  vm_.job.enable_floppyio = true;
  vm_.names.floppy_image_file = "floppy.img";
  // A directory already holding the image's name makes creating the file fail.
  ASSERT_EQ(mkdir(in_slot("floppy.img").c_str(), 0755), 0);  // fails to open even for the superuser
  EXPECT_EQ(build(), kErrFwrite);
  ASSERT_NE(vm_.floppy, nullptr);  // kept for its error report
  EXPECT_FALSE(vm_.floppy->is_usable());
  EXPECT_TRUE(contains(printed_, " Creating virtual floppy image failed.\n")) << printed_;
  EXPECT_TRUE(contains(printed_,
                       " Error Code '-3' Error Message 'Error while creating floppy "
                       "I/O file!'\n"))
      << printed_;
  // The floppy controller was added, but no floppy disk attached.
  EXPECT_EQ(vbox_.calls_of("storagectl").size(), 2u);
  // The single attachment is the fixed disk's; the two controllers counted above are the disk's
  // and the floppy's.
  EXPECT_EQ(vbox_.calls_of("storageattach").size(), 1u);
  EXPECT_EQ(vbox_.calls.back()[0], "bandwidthctl");
}

TEST_F(CreationTest, ReadOnlySlotDirectoryFailsTheFloppyChannel) {
  vm_.job.enable_floppyio = true;
  vm_.names.floppy_image_file = "floppy.img";
  // Mode 0555 still lets the build read and enter the slot but not create a file in it.
  ASSERT_EQ(chmod(slot_.c_str(), 0555), 0);
  // The build runs in a child without the superuser's privileges, which
  // would write into a read-only directory all the same.
  int pipe_fds[2];
  // The child's copy of vm_ and messages_ is lost when it exits, so its outcome travels back as
  // text through this pipe.
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The group is given up first, because setgid is no longer allowed once the superuser's user
    // ID is gone. Exit code 77 tells the parent to skip the test.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    const int result = vm_.build_vm();
    fprintf(stderr, "%s\nresult=%d\n", messages_.text().c_str(), result);
    // _exit leaves without running destructors or exit handlers, so the child neither tears down
    // the fixture nor goes on as a second test run.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the data.
  close(pipe_fds[1]);
  std::string printed;
  char buffer[4096];
  // Reading to the end comes before waitpid; a child with more output than the pipe holds would
  // otherwise block while the parent waits for it.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Write permission comes back before the checks that may leave the test early, so the slot does
  // not stay read-only.
  chmod(slot_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges";
  // -105 is kErrFwrite, the code the floppy step returns for an unusable channel.
  EXPECT_TRUE(contains(printed, "\nresult=-105\n")) << printed;
  EXPECT_TRUE(contains(printed, " Creating virtual floppy image failed.\n")) << printed;
  EXPECT_TRUE(contains(printed,
                       " Error Code '-3' Error Message 'Error while creating floppy "
                       "I/O file!'\n"))
      << printed;
  EXPECT_FALSE(exists("floppy.img"));
}

TEST_F(CreationTest, SharedFolderResultIsTheBuildsResult) {
  JOB_DESCRIPTION job = vm_.job;
  job.enable_shared_directory = true;
  // The changed copy goes in through take_job, because build_vm reads the share directory from
  // effective_shared_directory and not from the job.
  vm_.take_job(job);
  vbox_.answer({"sharedfolder"}, {kFailureOutput});
  EXPECT_EQ(build(), kFailure);
  EXPECT_EQ(vbox_.calls_of("sharedfolder").size(), 6u);
  EXPECT_TRUE(contains(printed_, " Error in enable shared dir for VM: -2147467259\n"));
}

TEST_F(CreationTest, ChosenWebPortIsKeptAndAddedAfterTheJobsForwards) {
  vm_.job.enable_network = true;
  // pf_host_port stays 0, which makes the build look for a free host port itself.
  vm_.job.pf_guest_port = 80;
  JOB_DESCRIPTION job = vm_.job;
  job.port_mappings.push_back(PORT_MAPPING{8080, 8000, true});
  vm_.take_job(job);
  EXPECT_EQ(build(), 0) << printed_;
  ASSERT_GT(vm_.effective_pf_host_port, 0);
  // take_job has already put the job's own forward at index 0; the build appends the web forward
  // behind it.
  ASSERT_EQ(vm_.effective_port_mappings.size(), 2u);
  EXPECT_EQ(vm_.effective_port_mappings[1].host_port, vm_.effective_pf_host_port);
  EXPECT_EQ(vm_.effective_port_mappings[1].guest_port, 80);
  EXPECT_FALSE(vm_.effective_port_mappings[1].is_remote);
  // The job keeps what it asked for.
  EXPECT_EQ(vm_.job.pf_host_port, 0);
  EXPECT_EQ(vm_.job.port_mappings.size(), 1u);
  const std::vector<VBM_ARGS> rules = modifications("--natpf1");
  ASSERT_EQ(rules.size(), 2u);
  // The fields of a rule are name, protocol, host address, host port, guest address and guest
  // port. A remote forward leaves the host address empty, while the web forward, which is not
  // remote, is bound to 127.0.0.1.
  EXPECT_EQ(rules[0][3], ",tcp,,8080,,8000");
  EXPECT_EQ(rules[1][3], ",tcp,127.0.0.1," + std::to_string(vm_.effective_pf_host_port) + ",,80");
  EXPECT_TRUE(contains(printed_, " forwarding host port 8080 to guest port 8000\n"));
  EXPECT_EQ(modifications("--cableconnected1").size(), 1u);
}

TEST_F(CreationTest, NetworkOffMeansNoCableAndNoForwards) {
  vm_.job.pf_guest_port = 80;
  JOB_DESCRIPTION job = vm_.job;
  job.port_mappings.push_back(PORT_MAPPING{8080, 80, false});
  vm_.take_job(job);
  EXPECT_EQ(build(), 0);
  EXPECT_TRUE(modifications("--natpf1").empty());
  EXPECT_TRUE(modifications("--cableconnected1").empty());
  // With the network off no port is looked for either, and the one mapping counted next is the
  // job's own.
  EXPECT_EQ(vm_.effective_pf_host_port, 0);
  EXPECT_EQ(vm_.effective_port_mappings.size(), 1u);
}

TEST_F(CreationTest, RemoteDesktopWithoutExtensionPackIsSkipped) {
  vm_.job.enable_remotedesktop = true;
  JOB_DESCRIPTION job = vm_.job;
  job.enable_shared_directory = true;
  vm_.take_job(job);
  // The build asks for the pack list first. With none found, the new plan has neither a desktop
  // port search nor a --vrde call, so desktop_port stays 0.
  vbox_.answer({"list", "extpacks"}, {"Extension Packs: 0\n"});
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(vm_.desktop_port, 0);
  EXPECT_TRUE(modifications("--vrde").empty());
  EXPECT_TRUE(contains(printed_, " Enabling remote desktop for VM.\n"));
  EXPECT_TRUE(
      contains(printed_, " Required extension pack not installed, remote desktop not enabled.\n"));
  EXPECT_EQ(vbox_.calls.back()[0], "sharedfolder");  // the build went on
}

// The runner stops at the first failing step that ends the build and names
// it for the closing line; a failure that does not end the build names
// nothing, and the steps after it still run.
TEST_F(CreationTest, FailingStepEndsTheBuildAndIsNamed) {
  // A listing with a usable VRDE module, so that the plan includes the remote desktop step that
  // one of the cases makes fail.
  const std::string pack =
      "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
      "VRDE Module:  VBoxVRDP\n";
  struct Case {
    // An empty second element stands for the VM's name, which is filled in below before the rule
    // is set.
    VBM_ARGS fails;  // the command that fails (empty: none)
    bool host_without_acceleration;
    bool floppy_uncreatable;
    int result;
    const char* failed_build_step;
    const char* last_verb;  // of the last call
  };
  // The cases that stop the build follow it from createvm to the shared folder. The refusal and
  // the floppy image fail without a command, so their last verb belongs to the step before them.
  const Case cases[] = {
      {{"createvm"}, false, false, kFailure, "createvm (create)", "createvm"},
      {{"modifyvm", "", "--cpus"},
       false,
       false,
       kFailure,
       "modifyvm --cpus (modifycpu)",
       "modifyvm"},
      {{"storagectl"},
       false,
       false,
       kFailure,
       "storagectl (add storage controller (fixed disk))",
       "storagectl"},
      {{"modifyvm", "", "--natpf1"},
       false,
       false,
       kFailure,
       "modifyvm --natpf1 (add updated port forwarding rule)",
       "modifyvm"},
      {{"modifyvm", "", "--vrde"},
       false,
       false,
       kFailure,
       "modifyvm --vrde (remote desktop)",
       "modifyvm"},
      {{"sharedfolder"},
       false,
       false,
       kFailure,
       "sharedfolder (enable shared dir)",
       "sharedfolder"},
      {{},
       true,
       false,
       kErrInvalidParameter,
       "64-bit guest without hardware acceleration",
       "modifyvm"},
      {{}, false, true, kErrFwrite, "floppy image", "bandwidthctl"},
      // Failures that do not end the build.
      {{"modifyvm", "", "--description"}, false, false, 0, "", "sharedfolder"},
      {{"modifyvm", "", "--cableconnected1", "on"}, false, false, 0, "", "sharedfolder"},
      {{"list", "extpacks"}, false, false, 0, "", "sharedfolder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fails) + " " + c.failed_build_step);
    vbox_.rules.clear();
    vbox_.calls.clear();
    // An image left by an earlier case would make the mkdir below fail.
    remove(in_slot("floppy.img").c_str());
    // A marker value: it must survive a build that returns 0, which shows that the name is written
    // only when a step ends the build.
    vm_.failed_build_step = "left from before";
    JOB_DESCRIPTION job = vm_.job;
    // Assigned rather than appended, since the job is copied from the last case and its forwards
    // would otherwise add up.
    job.port_mappings = {PORT_MAPPING{8080, 80, false}};
    job.os_name = c.host_without_acceleration ? "Ubuntu_64" : "Linux26";
    job.enable_network = true;
    job.enable_remotedesktop = true;
    job.enable_shared_directory = true;
    job.enable_floppyio = true;
    vm_.take_job(job);
    vm_.names.floppy_image_file = "floppy.img";
    load_init_data(c.host_without_acceleration ? "fpu sse2" : "fpu vmx sse2", 7, 4, 0, false);
    if (c.floppy_uncreatable) {
      ASSERT_EQ(mkdir(in_slot("floppy.img").c_str(), 0755), 0);
    }
    VBM_ARGS fails = c.fails;
    if (fails.size() > 1) fails[1] = vm_.names.machine_name;
    if (!fails.empty()) vbox_.answer(fails, {kFailureOutput});
    vbox_.answer({"list", "extpacks"}, {pack});

    EXPECT_EQ(build(), c.result) << printed_;
    EXPECT_EQ(vm_.failed_build_step, c.result ? c.failed_build_step : "left from before");
    ASSERT_FALSE(vbox_.calls.empty());
    EXPECT_EQ(vbox_.calls.back()[0], c.last_verb);
    // Only these cases fail through a command. The last call may carry more arguments than the
    // rule, so just its leading part is compared, for example verb, VM and --natpf1 without the
    // rule text.
    if (c.result == kFailure) {
      const VBM_ARGS& last = vbox_.calls.back();
      EXPECT_EQ(VBM_ARGS(last.begin(), last.begin() + fails.size()), fails);
    }
    if (c.floppy_uncreatable) rmdir("floppy.img");
  }
}

}  // namespace
