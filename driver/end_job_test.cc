// The one place where the job ends, on the simulated VirtualBox: each kind
// of end and tear-down carried out. Carrying out exits, so these are death
// tests; the files and the VM they leave are looked at afterwards.
#include "driver/end_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "driver/job_sim_testutil.h"
#include "driver/task_end.h"

namespace {

struct CARRY_CASE {
  const char* name;
  JOB_END (*make)();
  bool with_vm;
  int exit_status;
  const char* output;  // extended regular expression over stderr
  const char* marker;  // zoren_temporary_exit afterwards
  bool registered;     // the VM afterwards
  const char* vm_state;
  const char* output_file;  // "output" afterwards
};

void PrintTo(const CARRY_CASE& c, std::ostream* os) { *os << c.name; }

JOB_END power_off_to_resume() {
  JOB_END end = temporary_end(kJobEndQuit, "", kRetryLater, nullptr);
  end.message = {"first line\n", "  second line\n"};
  end.message_after = {"after the tear-down\n"};
  end.restore_priority = true;
  end.tear_down = kTearDownPowerOff;
  return end;
}

JOB_END remove_and_finish() {
  JOB_END end = finish_end(kJobEndAborted, "", kExitAborted);
  end.tear_down = kTearDownRemove;
  end.logs = kEndLogsAll;
  return end;
}

JOB_END remove_with_output() {
  JOB_END end = finish_end(kJobEndComplete, "the job duration of 3 s was reached", kExitSuccess);
  end.tear_down = kTearDownRemove;
  end.write_output = true;
  return end;
}

JOB_END explained_finish() {
  JOB_END end = finish_end(kJobEndStartFailed, "start result 5", 5);
  end.explanation = "    explained\n    in two lines\n";
  return end;
}

JOB_END told_temporary_exit() {
  JOB_END end = temporary_end(kJobEndBadVersion, "4.2.6", kRetryLater,
                              "Incompatible version of VirtualBox detected; please upgrade.");
  end.notice = true;
  return end;
}

JOB_END returned() {
  return return_end(kJobEndAlreadyComplete, "run time 9 s is past the job duration of 3 s",
                    kExitAlreadyComplete);
}

class CarryOutTest : public JobSimTest, public ::testing::WithParamInterface<CARRY_CASE> {
 protected:
  bool registered() const {
    std::vector<std::string> vms = sim.registered_vms();
    return std::find(vms.begin(), vms.end(), vm.names.machine_name) != vms.end();
  }
};

TEST_P(CarryOutTest, CarriesOutTheEndAndLeaves) {
  const CARRY_CASE& c = GetParam();
  if (c.with_vm) {
    ASSERT_TRUE(start_vm());
    testing::internal::CaptureStderr();
    vm.refresh_state(false);  // as the loop's polls leave it: running
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(vm.is_live);
  }
  JOB_END end = c.make();
  EXPECT_EXIT(carry_out(end, c.with_vm ? &vm : nullptr, &state),
              testing::ExitedWithCode(c.exit_status), c.output);
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), c.marker);
  EXPECT_EQ(read_slot_file("output"), c.output_file);
  if (c.with_vm) {
    EXPECT_EQ(registered(), c.registered);
    if (c.registered) {
      EXPECT_EQ(sim.vm_state(vm.names.machine_name), c.vm_state);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CarryOutTest,
    ::testing::Values(
        // The messages come in one write before the tear-down, the later
        // ones after it; a power-off keeps the VM for the restart.
        CARRY_CASE{"PowerOffToResume", power_off_to_resume, true, 0,
                   "[0-9]+\\): first line\n[^\n]*\\):   second line\n.*Successfully powered off.*"
                   "\\): after the tear-down\n.*Job ended: quit by the client; restart in 86400 s",
                   "86400\n", true, "poweroff", "<missing>"},
        CARRY_CASE{"RemoveAndFinish", remove_and_finish, true, 194,
                   "Removing VM from VirtualBox.*Job ended: aborted by the client; exit status 194",
                   "<missing>", false, "", "<missing>"},
        CARRY_CASE{"RemoveWithOutput", remove_with_output, true, 0,
                   "Job ended: job complete \\(the job duration of 3 s was reached\\)", "<missing>",
                   false, "", "Work Unit completed!\n"},
        CARRY_CASE{"ExplainedFinish", explained_finish, false, 5,
                   "[0-9]+\\):\n    explained\n    in two lines\n.*Job ended: VM start failed",
                   "<missing>", false, "", "<missing>"},
        CARRY_CASE{"ToldTemporaryExit", told_temporary_exit, false, 0,
                   "Job ended: incompatible VirtualBox version \\(4.2.6\\); restart in 86400 s",
                   "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
                   false, "", "<missing>"},
        CARRY_CASE{"ReturnFromMain", returned, false, kExitAlreadyComplete,
                   "Job ended: job already complete \\(run time 9 s", "<missing>", false, "",
                   "<missing>"}),
    [](const testing::TestParamInfo<CARRY_CASE>& info) { return std::string(info.param.name); });

class CarryOutFallbackTest : public JobSimTest {};

// The API returns when it cannot write its marker file; the driver, whose
// VM has just been powered off, must not carry on running the job.
TEST_F(CarryOutFallbackTest, EndsEvenWhenTheTemporaryExitCannotBeRecorded) {
  ASSERT_EQ(mkdir("zoren_temporary_exit", 0755), 0);
  EXPECT_EXIT(carry_out(temporary_end(kJobEndQuit, "", kRetryLater, nullptr), nullptr, nullptr),
              testing::ExitedWithCode(0),
              "Could not record the temporary exit \\(-108\\); exiting anyway.");
}

// Without the runtime not even the marker may be writable: a failure
// status tells the client.
TEST_F(CarryOutFallbackTest, MissingRuntimeEndsWithAFailureStatusWhenUnrecorded) {
  EXPECT_EXIT(end_without_runtime(kErrFopen), testing::ExitedWithCode(0),
              "The client API runtime could not start \\(-108\\); the job does not run.");
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\nClient API runtime failed to start.\n");
  unlink("zoren_temporary_exit");
  ASSERT_EQ(mkdir("zoren_temporary_exit", 0755), 0);
  EXPECT_EXIT(end_without_runtime(kErrFopen), testing::ExitedWithCode(kErrFopen & 0xff),
              "The client API runtime could not start");
  EXPECT_EXIT(end_without_runtime(-256), testing::ExitedWithCode(kExitRuntimeFailed), "");
}

}  // namespace
