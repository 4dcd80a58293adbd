// Each way a VM start fails, driven by the simulated VirtualBox, and how the
// task then ends; also "--register_only".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "codes/error_codes.h"
#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;

// Expected reason for the endings that leave a VM environment to clean up. It is shared by the
// SessionLocked row, the hung registration probe and the VM that will not power off. The marker
// file is compared whole, so a change of one character in vmpilot's wording fails all three.
const char kCleanUp[] = "VM environment needed to be cleaned up.";

class StartFailureTest : public E2ETest {
 protected:
  // Checks a task that is put off rather than ended: the process exits with 0 and the delay and
  // reason sit in the marker file. That file must hold exactly the delay, a newline, the reason
  // and a newline, so an extra line or another delay fails. The finish marker must be absent,
  // since a task may end in one of the two ways but not both.
  void expect_temporary_exit(const JOB_RESULT& result, const std::string& reason) {
    EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\n" + reason + "\n") << result.log;
    EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>");
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
  }
  // A process exit status carries just the low 8 bits, so the full code has to be looked for in
  // the log. For 0x80004005 the exit status is 5, while the log must show
  // zoren_finish(-2147467259), the same bits read as a signed int.
  void expect_finish(const JOB_RESULT& result, int status) {
    EXPECT_EQ(result.exit_status, status & 0xff) << result.transcript << result.log;
    EXPECT_THAT(result.log, HasSubstr("called zoren_finish(" + std::to_string(status) + ")"));
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "<missing>");
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
  }
};

// Rows whose start fails with a marker in the log the start wrote.
struct MARKER_ROW {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters and digits.
  const char* name;
  const char* scenario;
  // Chooses the check: true compares status through expect_finish, false compares reason through
  // expect_temporary_exit. The field for the other ending is not read, and the rows fill it with 0
  // or an empty string.
  bool finish;
  int status;          // finish
  const char* reason;  // temporary exit
  // Looked for in the log whichever way the row ends. It has to match as one unbroken piece,
  // leading spaces and newlines included.
  const char* text;    // part of the explanation
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MARKER_ROW. Without it a failing row would be printed as the raw bytes of its pointers.
void PrintTo(const MARKER_ROW& row, std::ostream* out) { *out << row.name; }

class StartFailureRowTest : public StartFailureTest,
                            public ::testing::WithParamInterface<MARKER_ROW> {};

TEST_P(StartFailureRowTest, EndsAsItsRowSays) {
  const MARKER_ROW& row = GetParam();
  write_job(job_xml(600));
  write_scenario(row.scenario);
  JOB_RESULT result = run_job({}, {}, 150);
  EXPECT_THAT(result.log, HasSubstr(row.text));
  // Both endings follow a failed start, but the state they leave differs: a finish must also have
  // unregistered the VM, while for a temporary exit the registration is left unchecked here.
  if (row.finish) {
    expect_finish(result, row.status);
    EXPECT_TRUE(registered_vms().empty()) << "a finish tears the VM down";
  } else {
    expect_temporary_exit(result, row.reason);
  }
  // Holds for both endings: a start that failed has no VM process to report.
  EXPECT_EQ(result.log.find("Reporting VM Process ID"), std::string::npos);
}

// Rows with different fault texts may share an ending: HeldElsewhere and SvmeNotEnabled expect the
// same reason, as do HostMemory and LowMemory. The Other row covers a text that matches no marker:
// the task finishes with the result code and the text itself must reach the log. The casts are
// needed because 0x80004005 does not fit an int, and brace initialization rejects such a
// narrowing.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailureRowTest,
    ::testing::Values(
        MARKER_ROW{"BiosDisabled", "fault fail startvm : VERR_VMX_MSR_LOCKED_OR_DISABLED\n", true,
                   kExitHypervisorFailure, "",
                   "    More information can be found here: "
                   "https://en.wikipedia.org/wiki/X86_virtualization\n"
                   "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"},
        MARKER_ROW{"Unsupported", "fault fail startvm : VERR_VMX_NO_VMX\n", true,
                   static_cast<int>(0x80004005), "",
                   "   NOTE: VirtualBox has reported an improperly configured virtual machine."},
        MARKER_ROW{"HeldElsewhere", "fault fail startvm : VERR_SVM_IN_USE\n", false, 0,
                   "Forign VM Hypervisor locked hardware acceleration features.",
                   "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked"},
        MARKER_ROW{"HostMemory", "fault fail startvm : VERR_EM_NO_MEMORY\n", false, 0,
                   "VM Hypervisor was unable to allocate enough memory to start VM.",
                   "   NOTE: VirtualBox has failed to allocate enough memory to start the"},
        // The host's faults as the start itself reports them: 7.2.10 with
        // KVM loaded (its own error and its log), a driver that is not
        // installed or not for this user, and low memory (no VBox.log).
        MARKER_ROW{"SvmeNotEnabled",
                   "start_log VMSetError: Host API has not enabled SVME bit in EFER MSR.\n"
                   "fault fail form=own_log startvm : Host API has not enabled SVME bit in EFER "
                   "MSR. (VERR_SVM_HOST_SVME_NOT_ENABLED)\n",
                   false, 0, "Forign VM Hypervisor locked hardware acceleration features.",
                   "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked"},
        MARKER_ROW{"DriverNotInstalled",
                   "fault fail form=own startvm : Kernel driver not installed (rc=-1908)\n", false,
                   0,
                   "VirtualBox kernel driver unusable; rebuild the kernel modules "
                   "(/sbin/vboxconfig) and reboot.",
                   "    Please rebuild the VirtualBox kernel modules (sudo /sbin/vboxconfig) and "
                   "reboot.\n"},
        MARKER_ROW{"DriverNotAccessible",
                   "fault fail form=own startvm : The VirtualBox kernel driver is not accessible "
                   "to the current user. (VERR_VM_DRIVER_NOT_ACCESSIBLE)\n",
                   false, 0,
                   "VirtualBox kernel driver not accessible; add the user to the vboxusers group.",
                   "    Please add that user to the vboxusers group"},
        MARKER_ROW{"LowMemory",
                   "fault fail form=own startvm : Out of memory condition when allocating memory "
                   "with low physical backing. (VERR_NO_LOW_MEMORY)\n",
                   false, 0, "VM Hypervisor was unable to allocate enough memory to start VM.",
                   "   NOTE: VirtualBox has failed to allocate enough memory to start the"},
        MARKER_ROW{"SessionLocked", "fault fail code=0x80bb0007 times=0 startvm\n", false, 0,
                   kCleanUp, "   NOTE: VM session lock error encountered.\n"},
        MARKER_ROW{"Other", "fault fail startvm : something else went wrong\n", true,
                   static_cast<int>(0x80004005), "", "something else went wrong"}),
    [](const ::testing::TestParamInfo<MARKER_ROW>& info) { return std::string(info.param.name); });

// A probe that hangs and one that fails end differently: the hang asks for a clean-up, the failure
// in the next test reports VirtualBox as not answering. Both put the task off before any start.
TEST_F(StartFailureTest, RegistrationProbeTimingOutIsCleanedUpLater) {
  write_job(job_xml(600));
  write_scenario("fault hang at=1 showvminfo\n");
  JOB_RESULT result = run_job({}, {}, 200);
  EXPECT_THAT(result.log, HasSubstr("    ZOREN will be notified that it needs to clean up the "
                                    "environment.\n    This is a temporary problem"));
  expect_temporary_exit(result, kCleanUp);
  EXPECT_EQ(count_calls("startvm"), 0);
}

// A probe that fails is no registration: the VM is neither built nor
// started against a machine that may not exist.
TEST_F(StartFailureTest, FailedRegistrationProbeIsRetriedLater) {
  write_job(job_xml(600));
  write_scenario("fault fail at=1 showvminfo : the service is busy\n");
  JOB_RESULT result = run_job({}, {}, 200);
  EXPECT_THAT(result.log, HasSubstr("   NOTE: VirtualBox could not say whether the VM is "
                                    "registered.\n"));
  expect_temporary_exit(result, "VirtualBox not answering");
  EXPECT_EQ(count_calls("createvm"), 0);
  EXPECT_EQ(count_calls("startvm"), 0);
}

// Only a job that attaches the guest additions image needs one.
TEST_F(StartFailureTest, MissingAdditionsImageEndsOnlyTheJobThatAttachesIt) {
  write_scenario("guest_additions blank\n");
  write_job(job_xml(600, "  <enable_isocontextualization/>\n"));
  // The job's own context image is supplied, so that the guest additions image is the one thing
  // lacking.
  write_slot_file("vm_isocontext.iso", "context\n");
  JOB_RESULT result = run_job({}, {}, 200);
  expect_temporary_exit(result,
                        "VirtualBox has no guest additions image (VBoxGuestAdditions.iso): Cannot "
                        "determine default Guest Additions ISO location. Most likely they are not "
                        "available.");
  EXPECT_THAT(result.log, HasSubstr("Detected: VirtualBox names no guest additions image"));
  // The image is missed before anything is built, so there is no half-made VM to remove.
  EXPECT_EQ(count_calls("createvm"), 0);

  // The first run left its temporary exit marker in the slot, which would fail the check for a
  // missing one below. The scenario is not written again, as the second job is meant to meet the
  // same VirtualBox.
  clear_markers();
  write_job(job_xml(3));
  result = run_job({}, {}, 200);
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "<missing>") << result.log;
  EXPECT_EQ(count_calls("startvm"), 1) << "a job without the image runs";
}

TEST_F(StartFailureTest, VmStillRunningThatWillNotStopIsCleanedUpLater) {
  ASSERT_TRUE(prepare_running_vm(job_xml(600)));
  write_scenario("fault fail times=0 controlvm poweroff\n");
  JOB_RESULT result = run_job({}, {}, 200);
  EXPECT_THAT(result.log, HasSubstr("   NOTE: VM was already running.\n"));
  expect_temporary_exit(result, kCleanUp);
  // The VM that would not power off stays registered, and no second one is built beside it.
  EXPECT_EQ(registered_vms().size(), 1u);
}

TEST_F(StartFailureTest, SixtyFourBitGuestWithoutAccelerationAsksForAnUpgrade) {
  write_job(
      "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>"
      "<job_duration>600</job_duration></vbox_job>\n");
  JOB_RESULT result = run_job();
  expect_temporary_exit(result, "Please upgrade ZOREN to the latest version.");
  EXPECT_EQ(count_calls("startvm"), 0);
}

// Unlike the finishing rows above, this finish must leave the VM registered and the checkpoint
// file as it was, byte for byte. The failed restore must not be followed by a start either, which
// would run the VM from a state other than its snapshot.
TEST_F(StartFailureTest, ServiceUnavailableDuringRestoreFinishesWithoutTearingDown) {
  ASSERT_TRUE(prepare_checkpointed_vm(1710));
  // The values are run time, CPU time and two port numbers, so the job resumes from 1705 seconds.
  write_slot_file("vbox_checkpoint.txt", "1705.000000 12.000000 0 0\n");
  write_scenario("fault fail code=RPC_S_SERVER_UNAVAILABLE times=0 snapshot restorecurrent\n");
  JOB_RESULT result = run_job({}, {}, 150);
  EXPECT_THAT(result.log,
              HasSubstr("    VboxSvc crashed while attempting to restore the current snapshot."));
  expect_finish(result, kExitHypervisorFailure);
  EXPECT_EQ(registered_vms().size(), 1u) << "kept for a look at what went wrong";
  EXPECT_EQ(count_calls("startvm"), 0);
  EXPECT_EQ(read_slot_file("vbox_checkpoint.txt"), "1705.000000 12.000000 0 0\n");
}

// The run ends with kErrFopen although the build succeeded, so a non-zero status is the expected
// result here. SlotFaultTest uses the same mode to learn the VM's name from the log.
TEST_F(StartFailureTest, RegisterOnlyBuildsTheVmThenRemovesItAndFinishes) {
  write_job(job_xml(600));
  JOB_RESULT result = run_job({}, {"--register_only"});
  expect_finish(result, kErrFopen);
  EXPECT_EQ(count_calls("createvm"), 1);
  EXPECT_EQ(count_calls("startvm"), 0);
  EXPECT_TRUE(registered_vms().empty());
}

}  // namespace
