// vmpilot killed with SIGKILL at random moments of a job, then started
// again in the same slot: every restart must reach a clean end (it resumes,
// rebuilds, or cleans up and is started once more), never leave an
// unusable slot or two VMs for the task.
//
// The moments come from a seeded generator; E2E_CRASH_SEED sets the seed,
// which every test prints so that a failure can be replayed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <thread>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;

constexpr int kMoments = 20;

unsigned crash_seed() {
  const char* text = getenv("E2E_CRASH_SEED");
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 20261222u;
}

// The phases of a job, each entered when its marker appears; the kill
// comes a random delay after that.
struct PHASE {
  const char* name;
  const char* marker;  // in stderr.txt; nullptr: a snapshot call in the call log
  double max_delay;
  bool before_online;  // the job starts fresh; else it resumes from a checkpoint
};
const PHASE kPhases[] = {
    {"start-up", "vmpilot (7.5.26103): starting", 0.3, true},
    {"build", "Create VM.", 0.3, true},
    {"loop", "Preference change detected", 4.0, false},
    {"snapshot", nullptr, 0.2, false},
    {"teardown", "Powering off VM.", 0.6, false},
};

class CrashRestartTest : public E2ETest, public ::testing::WithParamInterface<int> {
 protected:
  bool phase_reached(const PHASE& phase) {
    if (phase.marker) return read_slot_file("stderr.txt").find(phase.marker) != std::string::npos;
    return count_calls("snapshot take") > 0;
  }
};

TEST_P(CrashRestartTest, RestartReachesACleanEnd) {
  const int moment = GetParam();
  std::mt19937 generator(crash_seed() + static_cast<unsigned>(moment));
  const PHASE& phase = kPhases[moment % 5];
  double delay = std::uniform_real_distribution<double>(0, phase.max_delay)(generator);
  std::printf("seed %u moment %d: SIGKILL %.3f s into the %s\n", crash_seed(), moment, delay,
              phase.name);
  RecordProperty("crash_seed", static_cast<int>(crash_seed()));

  client_options = {"--init", "checkpoint_period=1"};
  if (phase.before_online) {
    // Killed before the job ran: the restart starts it from the beginning.
    write_job(job_xml(11, "", 1));
  } else {
    // 600 of 611 s behind it, with the snapshot to go on from: a checkpoint
    // in every pass.
    ASSERT_TRUE(prepare_snapshotted_vm(job_xml(611, "", 1), 600));
  }
  write_scenario("cpu_burn 0.2\n");

  pid_t session = start_session();
  ASSERT_TRUE(wait_until([&] { return phase_reached(phase); }, 60)) << phase.name;
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  pid_t app = vmpilot_pid();
  ASSERT_GT(app, 0);
  kill(app, SIGKILL);
  JOB_RESULT crashed = wait_session(session);
  EXPECT_LE(registered_vms().size(), 1u);
  // It may have ended by itself just before the kill.
  bool ended_before = crashed.exit_signal != SIGKILL;

  // Up to two more runs: a clean-up and reschedule may take one of them.
  bool finished = ended_before && crashed.exit_status == 0 &&
                  read_slot_file("zoren_finish_called") != "<missing>";
  bool past_duration = false;
  for (int run = 0; run < 2 && !finished && !past_duration; ++run) {
    clear_markers();
    JOB_RESULT restarted = run_job({}, {}, 200);
    SCOPED_TRACE("restart " + std::to_string(run + 1));
    EXPECT_FALSE(restarted.killed_on_timeout) << restarted.log;
    EXPECT_LE(registered_vms().size(), 1u) << "two VMs for one task";
    if (restarted.exit_status == 197) {
      // The last checkpoint already passed the duration and the run was
      // killed before it recorded its end (the tear-down records it first):
      // vmpilot ends at once and leaves VirtualBox alone.
      past_duration = true;
      continue;
    }
    EXPECT_THAT(restarted.transcript, HasSubstr("zoren_lockfile released")) << restarted.log;
    if (restarted.exit_status == 0 && read_slot_file("zoren_finish_called") != "<missing>") {
      finished = true;
    } else {
      // Anything else must be a temporary exit that a later run can follow.
      ASSERT_EQ(restarted.exit_status, 0) << restarted.transcript << restarted.log;
      ASSERT_NE(read_slot_file("zoren_temporary_exit"), "<missing>") << restarted.log;
    }
  }
  EXPECT_TRUE(finished || past_duration) << "the slot never finished its job";
  if (finished) {
    EXPECT_TRUE(registered_vms().empty());
  }
}

// The final pass saves a checkpoint past the job duration and then tears
// the VM down. Killed during that tear-down, the restart must not take the
// saved run time for a job that never ran (197, the VM left registered for
// good): the end was recorded before the tear-down, so the restart finishes
// the tear-down and the job.
TEST_F(CrashRestartTest, KilledInTheTearDownLeavesNoVmBehind) {
  client_options = {"--init", "checkpoint_period=1"};
  ASSERT_TRUE(prepare_snapshotted_vm(job_xml(603, "", 1), 600));
  write_scenario("fault hang seconds=10 times=1 controlvm poweroff\n");
  pid_t session = start_session();
  // Killed once the power-off hangs: the hung command dies with vmpilot,
  // and the fault has fired (a call killed before it counts would leave the
  // restart's power-off to hang instead).
  ASSERT_TRUE(wait_until([&] { return fault_counted("controlvm poweroff"); }, 60));
  kill(vmpilot_pid(), SIGKILL);
  wait_session(session);
  ASSERT_EQ(registered_vms().size(), 1u);
  clear_markers();
  JOB_RESULT restarted = run_job();
  EXPECT_EQ(restarted.exit_status, 0) << restarted.log;
  EXPECT_THAT(restarted.transcript, HasSubstr("zoren_finish_called present"));
  EXPECT_TRUE(registered_vms().empty()) << "the finished task's VM is left in VirtualBox";
  EXPECT_TRUE(sim.registered_media().empty());
  EXPECT_THAT(restarted.transcript, HasSubstr("zoren_lockfile released"));
}

// The tear-down at the end of a job deletes the disk image before the
// finish is recorded, and the last checkpoint saved a run time equal to the
// duration, which does not count as complete. Killed in between, the
// restart must not build the VM again without its disk and fail a job that
// ran to its end: it finishes the recorded end.
TEST_F(CrashRestartTest, KilledAfterTheDiskWasRemovedStillSucceeds) {
  client_options = {"--init", "checkpoint_period=1"};
  ASSERT_TRUE(prepare_snapshotted_vm(job_xml(603, "", 1), 600));
  pid_t session = start_session();
  ASSERT_TRUE(wait_until([&] { return count_calls("closemedium") > 0; }, 60));
  kill(vmpilot_pid(), SIGKILL);
  wait_session(session);
  // The last checkpoint came in the pass that reached the duration exactly
  // (the client agrees to a checkpoint only once a second).
  write_slot_file("vbox_checkpoint.txt", "603.000000 0.000000 0 0\n");
  clear_markers();
  JOB_RESULT restarted = run_job();
  EXPECT_EQ(restarted.exit_status, 0) << restarted.log;
  EXPECT_THAT(restarted.transcript, HasSubstr("zoren_finish_called present"));
  EXPECT_TRUE(registered_vms().empty());
  EXPECT_EQ(count_calls("startvm"), 1) << "the finished job was started again";
}

INSTANTIATE_TEST_SUITE_P(Moments, CrashRestartTest, ::testing::Range(0, kMoments));

}  // namespace
