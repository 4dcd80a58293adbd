/*
 * Checks how a failed VM start is classified and how the job then ends. The
 * ClassifyStartFailureTest and StartFailureEndTest cases fill in the text fields of a bare
 * VBOX_MACHINE and compare the returned structs, so they run no VM. The StartFailureTest cases go
 * through handle_start_failure or run_job against the simulated VirtualBox and pass the end to
 * carry_out, which ends the process. They therefore use EXPECT_EXIT, which runs its statement in a
 * child process: changes to `vm` and `state` made there are lost to the test, and the checks that
 * follow look at slot files and the simulator instead.
 */
#include "driver/start_failure.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "driver/end_job.h"
#include "driver/host_checks.h"
#include "driver/job_sim_testutil.h"
#include "driver/run_loop.h"
#include "driver/task_end.h"
#include "testsupport/fixture.h"

namespace {

// The cast makes this the negative int -2147467259. No code test in classify_start_failure matches
// it, so the markers in the texts decide, and row 10 is what remains when there are none.
constexpr int kGenericFailure = static_cast<int>(0x80004005);

std::string fixture(const std::string& name) { return read_fixture("driver/testdata/" + name); }

// What real hosts printed when a start failed (fixtures), or what
// VirtualBox prints for a host fault no fixture shows: the start's own
// output or its VM log, and the row and end it gives.
TEST(ClassifyStartFailureTest, RealHostTextsEndAsTheirRowSays) {
  // These are compared whole with EXPECT_STREQ, so they must equal the reasons in the host's
  // advice letter for letter, spelling included. A change of wording there has to be made here
  // too.
  const char* kInUse = "Forign VM Hypervisor locked hardware acceleration features.";
  const char* kMemory = "VM Hypervisor was unable to allocate enough memory to start VM.";
  const char* kDriver =
      "VirtualBox kernel driver unusable; rebuild the kernel modules (/sbin/vboxconfig) and "
      "reboot.";
  const char* kAccess =
      "VirtualBox kernel driver not accessible; add the user to the vboxusers group.";
  // `reason` also says which kind of end is expected: nullptr stands for a finish, any other value
  // for a temporary exit with that reason. An empty `advice` asks nothing of the text, because an
  // empty string is found in every string.
  struct CASE {
    const char* name;
    std::string text;
    bool from_startvm;  // else the VM log
    int code;
    int row;
    const char* reason;  // nullptr: a finish
    const char* advice;  // in the printed text
  } cases[] = {
      {"KVM holds VT-x (log)", fixture("start_vmx_root_mode_kvm.txt"), false, kGenericFailure, 7,
       kInUse, "another hypervisor has locked"},
      {"KVM holds AMD-V, 7.1.12", fixture("start_svm_in_use_7_1_12.txt"), true, kGenericFailure, 7,
       kInUse, "another hypervisor has locked"},
      {"AMD-V in use, 7.2.6", fixture("start_svm_in_use_7_2_6.txt"), true, kGenericFailure, 7,
       kInUse, "another hypervisor has locked"},
      {"VT-x in use, 7.2", fixture("start_vmx_root_mode_7_2.txt"), true, kGenericFailure, 7, kInUse,
       "another hypervisor has locked"},
      {"SVME bit off, startvm", fixture("startvm_svme_not_enabled_7_2_10.txt"), true,
       kGenericFailure, 7, kInUse, "another hypervisor has locked"},
      {"SVME bit off, VM log", fixture("vbox_log_svme_not_enabled_7_2_10.txt"), false,
       kGenericFailure, 7, kInUse, "another hypervisor has locked"},
      {"SVME text without its name",
       "VBoxManage: error: Host API has not enabled SVME bit in EFER "
       "MSR.\n",
       true, kGenericFailure, 7, kInUse, "another hypervisor has locked"},
      {"HM ring-0 init failed", fixture("startvm_hm_ring0_init_failed_7_2_2.txt"), true,
       kGenericFailure, 7, kInUse, "another hypervisor has locked"},
      {"VERR_NOT_AVAILABLE alone is no host marker",
       "VBoxManage: error: Something: VERR_NOT_AVAILABLE (VERR_NOT_AVAILABLE)\n", true,
       kGenericFailure, 10, nullptr, ""},
      {"kernel modules of another version", fixture("vm_process_driver_version_mismatch_6_1_6.txt"),
       true, kGenericFailure, 13, kDriver, "/sbin/vboxconfig"},
      {"VMMR0.r0 of another version", fixture("startvm_vmm_r0_version_mismatch_5_0_40.txt"), true,
       kGenericFailure, 13, kDriver, "/sbin/vboxconfig"},
      {"driver not installed", "Kernel driver not installed (rc=-1908)\n", true, kGenericFailure,
       13, kDriver, "/sbin/vboxconfig"},
      {"driver not loaded", "VERR_VM_DRIVER_LOAD_ERROR", false, kGenericFailure, 13, kDriver,
       "and reboot"},
      {"driver not opened", "VERR_VM_DRIVER_OPEN_ERROR", true, kGenericFailure, 13, kDriver,
       "and reboot"},
      {"driverless", "VBoxManage: error: Driverless mode (VERR_SUP_DRIVERLESS)\n", true,
       kGenericFailure, 13, kDriver, "and reboot"},
      {"driver not accessible",
       "The VirtualBox kernel driver is not accessible to the current user.\n", true,
       kGenericFailure, 14, kAccess, "vboxusers group"},
      {"driver not accessible, by name", "(VERR_VM_DRIVER_NOT_ACCESSIBLE)", false, kGenericFailure,
       14, kAccess, "vboxusers group"},
      {"no low memory", fixture("startvm_no_low_memory.txt"), true, kGenericFailure, 8, kMemory,
       "failed to allocate enough memory"},
      {"no physical memory", "VERR_NO_PHYS_MEMORY", false, kGenericFailure, 8, kMemory, "memory"},
      {"no contiguous memory", "VERR_NO_CONT_MEMORY", true, kGenericFailure, 8, kMemory, "memory"},
      {"no page memory", "VERR_NO_PAGE_MEMORY", true, kGenericFailure, 8, kMemory, "memory"},
      {"no VT-x is the job's", fixture("vbox_log_vmx_no_vmx_6_1.txt"), false, kGenericFailure, 6,
       nullptr, "improperly configured"},
      {"locked by another session", fixture("startvm_already_locked_xpcom.txt"), true,
       kVbmSessionLocked, 9, "VM environment needed to be cleaned up.", "session lock"},
      {"the VM process ended, nothing said", fixture("startvm_terminated_exit_1.txt"), true,
       kGenericFailure, 10, nullptr, ""},
  };
  // Only one of the two texts is filled for each case and the other stays empty, so the row can
  // come only from the source the case names or from the code.
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_MACHINE vm;
    (c.from_startvm ? vm.start_output : vm.vm_log_tail) = c.text;
    START_FAILURE failure = classify_start_failure(vm, c.code);
    EXPECT_EQ(failure.row, c.row);
    EXPECT_EQ(failure.finish, c.reason == nullptr);
    if (c.reason) {
      EXPECT_STREQ(failure.reason, c.reason);
    }
    EXPECT_NE(failure.text.find(c.advice), std::string::npos) << failure.text;
  }
}

// What startvm printed decides before the VM log; a log without markers
// leaves it to the output, and the other way round.
TEST(ClassifyStartFailureTest, StartOutputComesBeforeTheVmLog) {
  // The first case has a host marker in the output and a firmware marker in the log. Within one
  // text the firmware is looked at first, which would give 5; the result is 7 because the output
  // is classified completely before the log is opened. In the third case the output has no marker,
  // so the log decides and gives 8.
  const struct {
    const char* output;
    const char* log;
    int row;
  } cases[] = {
      {"(VERR_SVM_IN_USE)", "VERR_VMX_MSR_LOCKED_OR_DISABLED", 7},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_NO_MEMORY", 5},
      {"exit code 1 (0x1)", "VERR_NO_LOW_MEMORY", 8},
      {"Kernel driver not installed (rc=-1908)", "", 13},
  };
  for (const auto& c : cases) {
    VBOX_MACHINE vm;
    vm.start_output = c.output;
    vm.vm_log_tail = c.log;
    EXPECT_EQ(classify_start_failure(vm, kGenericFailure).row, c.row) << c.output;
  }
}

// Several cases carry markers or codes that a later rule would also accept, so moving a rule in
// classify_start_failure changes a row here. For example, kErrStartTimeout with VERR_NO_MEMORY
// must stay 11 and not become 8, and kVbmSessionLocked gives 8 with a memory marker in the log but
// 9 with an empty one. Rows 13 and 14 are not in this table; the host texts above cover them. The
// literal -1000 also pins the value of kErrRegistrationProbeTimeout, the one code that leads to
// row 1.
TEST(ClassifyStartFailureTest, FirstMatchingRowDecides) {
  struct CASE {
    int code;
    const char* log;  // VM log text of the failed start
    int row;
    bool finish;
    int status;          // when finishing
    const char* reason;  // when exiting temporarily
    const char* text;    // start of the explanation; "" for none
  } cases[] = {
      {-1000, "VERR_VMX_MSR_LOCKED_OR_DISABLED", 1, false, 0,
       "VM environment needed to be cleaned up.",
       "    ZOREN will be notified that it needs to clean up the environment.\n    This is a"},
      {kErrRegistrationProbeFailed, "VERR_VMX_MSR_LOCKED_OR_DISABLED", 15, false, 0,
       "VirtualBox not answering",
       "   NOTE: VirtualBox could not say whether the VM is registered.\n"},
      {kErrStartTimeout, "VERR_NO_MEMORY", 11, false, 0,
       "VM Hypervisor failed to start the VM in a timely fashion.",
       "   NOTE: VirtualBox did not start the VM within the time limit.\n"},
      {kErrProcessNotExited, "", 2, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM was already running.\n"},
      {kErrInvalidParameter, "", 3, false, 0, "Please upgrade ZOREN to the latest version.", ""},
      {kVbmServiceUnavailable, "VERR_NO_MEMORY", 4, true, kExitHypervisorFailure, nullptr,
       "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
       "critical\n"},
      {kGenericFailure, "x VERR_SVM_DISABLED y VERR_VMX_NO_VMX", 5, true, kExitHypervisorFailure,
       nullptr, "   NOTE: ZOREN has detected that your computer's processor supports hardware"},
      {kGenericFailure, "VERR_VMX_NO_VMX VERR_SVM_IN_USE", 6, true, kGenericFailure, nullptr,
       "   NOTE: VirtualBox has reported an improperly configured virtual machine."},
      {kGenericFailure, "VERR_SVM_IN_USE VERR_NO_MEMORY", 7, false, 0,
       "Forign VM Hypervisor locked hardware acceleration features.",
       "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked"},
      {kVbmSessionLocked, "VERR_EM_NO_MEMORY", 8, false, 0,
       "VM Hypervisor was unable to allocate enough memory to start VM.",
       "   NOTE: VirtualBox has failed to allocate enough memory to start the configured"},
      {kVbmSessionLocked, "", 9, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM session lock error encountered.\n"},
      {kErrFopen, "", 10, true, kErrFopen, nullptr, ""},
      {kErrProcessIdNotFound, "VERR_NO_MEMORY", 12, false, 0,
       "VM Hypervisor started the VM, but its process could not be found.",
       "   NOTE: VirtualBox started the VM, but the VM log did not name its process.\n"},
  };
  for (const CASE& c : cases) {
    VBOX_MACHINE vm;
    vm.vm_log_tail = c.log;
    START_FAILURE failure = classify_start_failure(vm, c.code);
    EXPECT_EQ(failure.row, c.row) << c.row;
    EXPECT_EQ(failure.finish, c.finish) << c.row;
    // `status`, `tear_down` and `print_logs` have a meaning for a finish only, and `reason` for a
    // temporary exit only, so each kind is checked on its own fields.
    if (c.finish) {
      EXPECT_EQ(failure.status, c.status) << c.row;
      // Row 4, the crashed service, is the one finish that forbids the tear-down; row 10, the
      // unknown failure, is the one that asks for the logs.
      EXPECT_EQ(failure.tear_down, c.row != 4) << c.row;
      EXPECT_EQ(failure.print_logs, c.row == 10) << c.row;
    } else {
      EXPECT_STREQ(failure.reason, c.reason) << c.row;
    }
    // Searching backwards from position 0 can match only at 0, so this tests that the text starts
    // with `c.text`. An empty `c.text` matches any text, which is why the next check compares
    // emptiness separately.
    EXPECT_EQ(failure.text.rfind(c.text, 0), 0u) << c.row << ": " << failure.text;
    EXPECT_EQ(failure.text.empty(), *c.text == 0) << c.row;
    if (!failure.text.empty()) {
      EXPECT_EQ(failure.text.back(), '\n') << c.row;
    }
  }
}

// The expected ending is spelled out instead of built from kVirtualizationArticle, so a change to
// that constant fails here and has to be made on purpose.
TEST(ClassifyStartFailureTest, BiosTextNamesTheArticleAndTheErrorCode) {
  VBOX_MACHINE vm;
  vm.vm_log_tail = "VERR_VMX_MSR_LOCKED_OR_DISABLED";
  std::string text = classify_start_failure(vm, kGenericFailure).text;
  EXPECT_NE(text.find("    Intel calls it 'VT-x'\n    AMD calls it 'AMD-V'\n"), std::string::npos);
  const std::string ending =
      "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization"
      "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
  // Must stop the test when it fails: with a shorter text the subtraction below would wrap around
  // to a huge position and substr would throw.
  ASSERT_GE(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
}

// A classified failure and the end it gives.
TEST(StartFailureEndTest, EachKindOfFailureGivesItsEnd) {
  // The expected JOB_END fields of one failure. `reason` alone does not tell the ends apart: a
  // start that timed out (row 11) and an unknown failure (row 10) both give kJobEndStartFailed
  // here, because no build step is recorded in a bare VBOX_MACHINE, yet the first is a temporary
  // exit and the second a finish.
  struct CASE {
    const char* name;
    int code;
    const char* vm_log;
    int reason;
    int kind;
    int tear_down;
    bool refresh_first;
    int logs;
    bool save_progress;
    int pause_seconds;
  };
  const CASE cases[] = {
      {"clean-up", kErrRegistrationProbeTimeout, "", kJobEndEnvironmentCleanup,
       kJobEndKindTemporary, kTearDownNone, false, kEndLogsNone, false, 5},
      {"start timed out: powered off", kErrStartTimeout, "", kJobEndStartFailed,
       kJobEndKindTemporary, kTearDownPowerOff, true, kEndLogsNone, false, 5},
      {"no process id: powered off", kErrProcessIdNotFound, "", kJobEndProcessIdNotFound,
       kJobEndKindTemporary, kTearDownPowerOff, true, kEndLogsNone, false, 5},
      {"service crashed: not torn down", kVbmServiceUnavailable, "", kJobEndServiceCrashed,
       kJobEndKindFinish, kTearDownNone, false, kEndLogsNone, true, 0},
      {"BIOS: torn down", kGenericFailure, "VERR_VMX_MSR_LOCKED_OR_DISABLED", kJobEndVtDisabled,
       kJobEndKindFinish, kTearDownRemove, true, kEndLogsNone, true, 0},
      {"unknown: torn down, logs", kGenericFailure, "", kJobEndStartFailed, kJobEndKindFinish,
       kTearDownRemove, true, kEndLogsAll, true, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    VBOX_MACHINE vm;
    vm.vm_log_tail = c.vm_log;
    START_FAILURE failure = classify_start_failure(vm, c.code);
    JOB_END end = start_failure_end(failure, vm, c.code);
    EXPECT_TRUE(end.ends);
    EXPECT_EQ(end.reason, c.reason) << job_end_words(end.reason);
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.tear_down, c.tear_down);
    // Goes together with the tear-down: where the VM is to be powered off or removed, its state is
    // read again first, since the flags from before the start may call a running VM stopped.
    EXPECT_EQ(end.refresh_first, c.refresh_first);
    EXPECT_EQ(end.logs, c.logs);
    EXPECT_EQ(end.save_progress, c.save_progress);
    EXPECT_EQ(end.pause_seconds, c.pause_seconds);
    // The process id is reported on the way to a retry and not for a finish.
    EXPECT_EQ(end.report_process_id, c.kind == kJobEndKindTemporary);
    EXPECT_EQ(end.explanation, failure.text);
    if (c.kind == kJobEndKindFinish) {
      EXPECT_EQ(end.status, failure.status);
    } else {
      EXPECT_EQ(end.restart_reason, failure.reason);
      EXPECT_EQ(end.delay_seconds, kRetryLater);
    }
  }
}

// Adds only a suite name. The `vm`, `state`, `sim` and `init_data` used below come from
// JobSimTest.
class StartFailureTest : public JobSimTest {};

// Needs no VM, because the code is tested before any marker and decides alone. The text is looked
// for in the child's stderr; the file the child wrote in the slot directory outlives it and holds
// the delay, then the reason.
TEST_F(StartFailureTest, CleanUpEndsInATemporaryExit) {
  EXPECT_EXIT(carry_out(handle_start_failure(-1000, vm), &vm, &state), testing::ExitedWithCode(0),
              "This is a temporary problem");
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
            "86400\nVM environment needed to be cleaned up.\n");
}

// The VM is really started first, so that finding it still registered afterwards shows that
// nothing was torn down. The two times are set to values that can be recognised in the checkpoint,
// which shows that a finish saves the progress even without a tear-down.
TEST_F(StartFailureTest, UnavailableServiceFinishesWithoutTearingDown) {
  ASSERT_TRUE(start_vm());
  state.run_seconds = 720.5;
  state.cpu_seconds = 300.25;
  // A process exit status keeps only the low eight bits, so the expected code is masked in the
  // same way here and in the tests below.
  EXPECT_EXIT(carry_out(handle_start_failure(kVbmServiceUnavailable, vm), &vm, &state),
              testing::ExitedWithCode(kExitHypervisorFailure & 0xff), "VboxSvc crashed");
  std::vector<std::string> vms = sim.registered_vms();
  EXPECT_NE(std::find(vms.begin(), vms.end(), vm.names.machine_name), vms.end());
  EXPECT_EQ(read_slot_file("vbox_checkpoint.txt"), "720.500000 300.250000 0 0\n");
}

// The markers of a failed start are only in the log that start wrote, not in
// the tail the state poll read before it.
TEST_F(StartFailureTest, FailedStartIsClassifiedFromTheLogItWrote) {
  ASSERT_TRUE(sim.write_scenario("fault fail startvm : VERR_VMX_MSR_LOCKED_OR_DISABLED\n"));
  ASSERT_EQ(vm.prepare_environment(), 0);
  testing::internal::CaptureStderr();
  int code = vm.bring_up(false);
  // The capture has to end before EXPECT_EXIT, which captures stderr itself; gtest allows one
  // capture at a time.
  testing::internal::GetCapturedStderr();
  ASSERT_NE(code, 0);
  // Guards the meaning of the test: if the old tail already showed the marker, the exit below
  // could succeed without handle_start_failure reading the log again.
  EXPECT_FALSE(vm.hw_virt_disabled_in_bios()) << "the stale tail already had the marker";
  EXPECT_EXIT(carry_out(handle_start_failure(code, vm), &vm, &state),
              testing::ExitedWithCode(kExitHypervisorFailure & 0xff),
              "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED");
  // Row 5 finishes with kTearDownRemove, so the VM is gone from the registry, unlike after a
  // service crash.
  EXPECT_TRUE(sim.registered_vms().empty());
}

// A start whose VM process never got to its log leaves an earlier run's log
// in place: its markers say nothing about this start.
TEST_F(StartFailureTest, EarlierRunsLogIsNotReadForMarkers) {
  ASSERT_TRUE(start_vm());
  append_vm_log("00:00:09.000000 VMSetError: VERR_VMX_MSR_LOCKED_OR_DISABLED");
  testing::internal::CaptureStderr();
  // Brings the state flags up to date after the start, before the power-off that depends on them.
  // The marker is already in the log at this point, so the log of the first run holds it when the
  // second start fails.
  vm.refresh_state(false);
  ASSERT_EQ(vm.power_off(), 0);
  ASSERT_TRUE(sim.write_scenario("fault fail form=own startvm : something unusual went wrong\n"));
  int code = vm.bring_up(false);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, static_cast<int>(0x80004005u));
  // With the earlier log left out, no marker is found and row 10 finishes with the start's own
  // code, -2147467259, whose low byte gives exit status 5. Had the old marker counted, the end
  // would be row 5 with kExitHypervisorFailure.
  EXPECT_EXIT(carry_out(handle_start_failure(code, vm), &vm, &state),
              testing::ExitedWithCode(code & 0xff), "zoren_finish\\(-2147467259\\)");
}

// The service stays unreachable through every retry: wherever that happens,
// the task is retried later, "VirtualBox not answering".
TEST_F(StartFailureTest, UnreachableServiceEndsInATemporaryExitWhereverItHappens) {
  const struct {
    const char* name;
    const char* scenario;
  } cases[] = {
      {"the start-up checks",
       "fault fail form=no_object code=NS_ERROR_SOCKET_FAIL times=0 --version\n"},
      {"the registration probe",
       "fault fail form=no_object code=NS_ERROR_FACTORY_NOT_REGISTERED times=0 showvminfo\n"},
      {"the build", "fault fail form=no_object code=0x80080005 times=0 createvm\n"},
      {"the start",
       "fault fail form=no_object code=NS_ERROR_FACTORY_NOT_REGISTERED times=0 startvm\n"},
  };
  // Set before the loop so that the child of each case inherits it.
  vm.context.service_lost = end_service_lost;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.write_scenario(c.scenario));
    // Removes the file of the case before, whose contents would be the same and would satisfy the
    // check below even if this case wrote nothing. In the first round there may be no file, so the
    // result is ignored.
    remove((sim.slot_dir + "/zoren_temporary_exit").c_str());
    // Runs the steps in the order of a real job, and the process ends at whichever one meets the
    // fault. The checks come before there is a VM to act on, so their end is carried out with null
    // pointers.
    EXPECT_EXIT(
        {
          JOB_END checked = check_hypervisor_environment(vm, init_data, true);
          if (checked.ends) carry_out(checked, nullptr, nullptr);
          int code = vm.bring_up(false);
          carry_out(handle_start_failure(code, vm), &vm, &state);
        },
        testing::ExitedWithCode(0), "VirtualBox is not answering");
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\nVirtualBox not answering\n");
  }
}

TEST_F(StartFailureTest, RegisterOnlyTearsDownAndFinishesWithItsCode) {
  vm.names.register_only = true;
  ASSERT_EQ(vm.prepare_environment(), 0);
  testing::internal::CaptureStderr();
  int code = vm.bring_up(false);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, kErrFopen);
  // The VM has to be registered here, or the empty list at the end would say nothing about the
  // tear-down.
  EXPECT_EQ(sim.registered_vms().size(), 1u);
  // kErrFopen matches no earlier rule and there is no marker, so row 10 finishes with the code
  // itself: -108, seen by the parent as 148.
  EXPECT_EXIT(carry_out(handle_start_failure(code, vm), &vm, &state),
              testing::ExitedWithCode(kErrFopen & 0xff), "zoren_finish\\(-108\\)");
  EXPECT_TRUE(sim.registered_vms().empty());
}

// The VM runs but its log never names its process: the VM is powered off
// (the flags of the poll before the start said it was off) and kept for the
// next try, which a temporary exit asks for.
TEST_F(StartFailureTest, ProcessIdNeverFoundPowersTheVmOffAndIsRetriedLater) {
  ASSERT_TRUE(sim.write_scenario("no_pid_line\n"));
  ASSERT_EQ(vm.prepare_environment(), 0);
  // The pattern also fixes the order: the power-off is reported before the closing line.
  EXPECT_EXIT(carry_out(run_job(state, vm, init_data), &vm, &state), testing::ExitedWithCode(0),
              "Successfully powered off VM.*Job ended: VM process id not found \\(start result");
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
            "86400\nVM Hypervisor started the VM, but its process could not be found.\n");
  // Row 12 asks for kTearDownPowerOff and not kTearDownRemove: one power-off is sent, nothing is
  // unregistered, and the same VM is still there for the retry.
  EXPECT_EQ(sim.vm_state(vm.names.machine_name), "poweroff");
  EXPECT_EQ(count_calls("controlvm poweroff"), 1);
  EXPECT_EQ(count_calls("unregistervm"), 0);
  EXPECT_EQ(sim.registered_vms(), std::vector<std::string>{vm.names.machine_name});
}

// The closing line tells a build that failed from a start that failed, and
// names the command; the status is the command's result code either way.
TEST_F(StartFailureTest, FailedBuildEndsAsABuildFailureNamingTheStep) {
  // `closing` is a regular expression, so the parentheses of the message are escaped. The words
  // "VM build failed" and the step's name appear because row 10 finds `failed_build_step` set;
  // without it the line would speak of a start result.
  struct CASE {
    const char* scenario;
    const char* closing;
  } cases[] = {
      {"fault fail code=0x80070057 times=0 modifyvm --memory\n",
       "Job ended: VM build failed \\(modifyvm --memory \\(modifymem\\) failed with result "
       "-2147024809"},
      {"fault fail code=0x80070057 times=0 storagectl\n",
       "Job ended: VM build failed \\(storagectl \\(add storage controller \\(fixed disk\\)\\) "
       "failed"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(sim.write_scenario(c.scenario));
    ASSERT_EQ(vm.prepare_environment(), 0);
    // 0x80070057 read as a signed int is the -2147024809 in the closing line, and its low byte
    // 0x57 is the exit status.
    EXPECT_EXIT(carry_out(run_job(state, vm, init_data), &vm, &state),
                testing::ExitedWithCode(0x57), c.closing);
    // A failed build step must end the job before the VM is ever started.
    EXPECT_EQ(count_calls("startvm"), 0);
  }
}

// A 64-bit guest on a host without VT-x/AMD-V is retried later as it always
// was, under words that say what it is.
TEST_F(StartFailureTest, SixtyFourBitGuestWithoutAccelerationIsNamedForWhatItIs) {
  vm.job.os_name = "Linux26_64";
  ASSERT_EQ(vm.prepare_environment(), 0);
  EXPECT_EXIT(carry_out(run_job(state, vm, init_data), &vm, &state), testing::ExitedWithCode(0),
              "Job ended: 64-bit guest without hardware acceleration \\(start result -178");
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
            "86400\nPlease upgrade ZOREN to the latest version.\n");
  // The failure is found before startvm is reached, so the row comes from the code and not from
  // anything a start printed.
  EXPECT_EQ(count_calls("startvm"), 0);
}

}  // namespace
