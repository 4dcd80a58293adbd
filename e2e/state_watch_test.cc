// The run loop asks VirtualBox for the VM's state when VirtualBox says it
// changed (the VM process ended, a state line in VBox.log, the loop's own
// command) and as a safety net, not on every pass: every change the suite
// provokes is still seen in the pass that polling every second sees it in,
// with the simulator writing VirtualBox's state lines and with a log
// without them (every pass asks then); a steady job asks far less.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;

struct CHANGE {
  const char* name;
  const char* scenario;  // the change, at 3 s after the start
  const char* new_state;
};

// A guest line of the moment of the change, written just before it (the
// simulator makes the two one step to VBoxManage): a pass that reads it and
// then asks VirtualBox sees the change, and prints the change before it.
// Had the change been seen a pass later, the marker would come first.
const char kMarker[] = "guest 3 log marker before the change\n";

const CHANGE kChanges[] = {
    {"GuestPowerOff", "poweroff_after 3\n", "poweroff"},
    {"Crash", "crash_after 3\n", "aborted"},
    {"SaveByAnotherProgram", "outside_save 3\n", "saved"},
    {"SnapshotByAnotherProgram", "outside_snapshot 3 2\n", "onlinesnapshotting"},
};

class StateWatchTest : public E2ETest,
                       public ::testing::WithParamInterface<std::tuple<CHANGE, const char*>> {};

TEST_P(StateWatchTest, AChangeIsSeenInThePassThatReadsItsMoment) {
  const CHANGE& change = std::get<0>(GetParam());
  write_job(job_xml(8));
  write_scenario(std::string(std::get<1>(GetParam())) + change.scenario + kMarker);
  JOB_RESULT result = run_job();
  std::string seen =
      std::string("VM state change detected. (old = 'running', new = '") + change.new_state + "')";
  size_t detected = result.log.find(seen);
  size_t marker = result.log.find(" Guest Log: marker before the change");
  ASSERT_NE(detected, std::string::npos) << result.log;
  // A pass later, the marker would have been printed by the pass before.
  // (A pass that read the log just before the moment and asked just after
  // it sees the change without the marker; a job it ends never prints it.)
  if (marker != std::string::npos) {
    EXPECT_LT(detected, marker) << result.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, StateWatchTest,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values("", "vm_log_states vmm\n",
                                                              "vm_log_states none\n")),
                         [](const ::testing::TestParamInfo<std::tuple<CHANGE, const char*>>& info) {
                           std::string form = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (form.empty()                            ? ""
                                   : form.find("vmm") != std::string::npos ? "_VmmLines"
                                                                           : "_NoLines");
                         });

// The showvminfo calls of the run loop: those after the first call that is
// neither showvminfo nor a start (the loop's set-up ends the start-up
// polls) and before the tear-down's power-off.
int loop_state_calls(const std::vector<std::vector<std::string>>& calls) {
  int count = 0;
  bool in_loop = false;
  for (const std::vector<std::string>& call : calls) {
    if (call.size() < 3) continue;
    const std::string& verb = call[2];
    if (verb == "controlvm" && call.size() > 4 && call[4] == "poweroff") break;
    if (in_loop && verb == "showvminfo") ++count;
    if (!in_loop && verb == "startvm") in_loop = true;
  }
  return count;
}

struct STEADY {
  const char* name;
  const char* scenario;
  int at_least, at_most;
};

class SteadyJobTest : public E2ETest, public ::testing::WithParamInterface<STEADY> {};

// 20 passes, paused from the 8th to the 10th second. Polling every pass
// asks about 23 times (start-up's two polls included); watching asks for the
// start-up, for the start's own lines (twice), the pause and the resume
// (twice each), and no safety net falls in 20 s.
TEST_P(SteadyJobTest, AsksOnlyAfterSigns) {
  const STEADY& c = GetParam();
  write_job(job_xml(20));
  write_scenario(c.scenario);
  JOB_RESULT result = run_job({"8 suspend", "10 resume"});
  EXPECT_EQ(result.exit_status, 0) << result.log;
  int polls = loop_state_calls(sim.calls());
  EXPECT_GE(polls, c.at_least);
  EXPECT_LE(polls, c.at_most);
  EXPECT_THAT(result.log, HasSubstr("VM state change detected. (old = 'running', new = 'paused')"));
  EXPECT_THAT(result.log, HasSubstr("VM state change detected. (old = 'paused', new = 'running')"));
}

INSTANTIATE_TEST_SUITE_P(Forms, SteadyJobTest,
                         ::testing::Values(STEADY{"StateLines", "", 6, 10},
                                           STEADY{"NoStateLines", "vm_log_states none\n", 20, 30}),
                         [](const ::testing::TestParamInfo<STEADY>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
