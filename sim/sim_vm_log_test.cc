/*
 * Checks the choice of log form and the exact lines of state changes, without starting a VM or
 * touching a file. Each case is a scenario text that goes through parse_scenario(), so the
 * parser's defaults and its handling of `vm_log_states` are tested along with the functions
 * themselves.
 */
#include "sim/sim_vm_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_scenario.h"

namespace {

// Ends every line with a line feed, so a missing or extra line shows in the comparison and an
// empty list gives "".
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(SimVmLogTest, TheVersionChoosesTheFormAndTheScenarioOverrides) {
  // The empty scenario gets "full" from the default version. In the fourth row the version alone
  // would give "vmm", but the explicit setting wins.
  struct Case {
    const char* scenario;
    const char* form;
  } cases[] = {
      {"", "full"},
      {"version 5.0.40r115130\n", "full"},
      {"version 4.3.12r93733\n", "vmm"},
      {"version 4.3.12r93733\nvm_log_states full\n", "full"},
      {"vm_log_states vmm\n", "vmm"},
      {"vm_log_states none\n", "none"},
  };
  for (const Case& c : cases) {
    SIM_SCENARIO s = parse_scenario(c.scenario);
    EXPECT_TRUE(s.errors.empty()) << c.scenario;
    EXPECT_EQ(state_line_form(s), c.form) << c.scenario;
  }
  // An unknown form is reported as an error when the scenario is parsed.
  EXPECT_EQ(parse_scenario("vm_log_states some\n").errors.size(), 1u);
}

TEST(SimVmLogTest, LinesOfEachForm) {
  // The expected texts fix the order of console and VMM lines as well as their wording. Two
  // details are easy to break: "vmm" lines end with a full stop, and version 4.3 with "full" says
  // LiveSnapshotting where the default version says OnlineSnapshotting. The paused power-off
  // starts from SUSPENDED, not RUNNING.
  struct Case {
    const char* scenario;
    const char* change;
    bool paused;
    const char* lines;
  } cases[] = {
      {"", "pause", false,
       "Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
       "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
       "Console: Machine state changed to 'Paused'\n"},
      {"version 4.3.12r93733\n", "pause", false,
       "Changing the VM state from 'RUNNING' to 'SUSPENDING'.\n"
       "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'.\n"},
      {"vm_log_states none\n", "pause", false, ""},
      {"", "poweroff", true,
       "Console: Machine state changed to 'Stopping'\n"
       "Changing the VM state from 'SUSPENDED' to 'POWERING_OFF'\n"
       "Changing the VM state from 'POWERING_OFF' to 'OFF'\n"
       "Console: Machine state changed to 'PoweredOff'\n"
       "Changing the VM state from 'OFF' to 'DESTROYING'\n"
       "Changing the VM state from 'DESTROYING' to 'TERMINATED'\n"},
      {"", "save", false,
       "Console: Machine state changed to 'Saving'\n"
       "Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
       "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
       "Changing the VM state from 'SUSPENDED' to 'SAVING'\n"
       "Changing the VM state from 'SAVING' to 'SUSPENDED'\n"
       "Changing the VM state from 'SUSPENDED' to 'POWERING_OFF'\n"
       "Changing the VM state from 'POWERING_OFF' to 'OFF'\n"
       "Console: Machine state changed to 'Saved'\n"
       "Changing the VM state from 'OFF' to 'DESTROYING'\n"
       "Changing the VM state from 'DESTROYING' to 'TERMINATED'\n"},
      {"", "snapshot_begin", false,
       "Console: Machine state changed to 'OnlineSnapshotting'\n"
       "Changing the VM state from 'RUNNING' to 'RUNNING_LS'\n"},
      {"version 4.3.12r93733\nvm_log_states full\n", "snapshot_begin", false,
       "Console: Machine state changed to 'LiveSnapshotting'\n"
       "Changing the VM state from 'RUNNING' to 'RUNNING_LS'\n"},
      {"", "guru", false,
       "Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'\n"
       "Console: Machine state changed to 'Stuck'\n"},
      {"", "crash", false, ""},  // a process that dies writes nothing
  };
  for (const Case& c : cases) {
    SIM_SCENARIO s = parse_scenario(c.scenario);
    EXPECT_EQ(joined(state_change_lines(s, c.change, c.paused)), c.lines) << c.scenario << c.change;
  }
}

}  // namespace
