// Test fixture: the driver against the simulated VirtualBox on a simulated
// clock. The slot directory is the working directory, the client API runs
// standalone (no client), and the client's flags start cleared.
#ifndef VMPILOT_DRIVER_JOB_SIM_TESTUTIL_H_
#define VMPILOT_DRIVER_JOB_SIM_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "driver/driver_state.h"
#include "ipc/init_data.h"
#include "sim/sim_harness.h"
#include "sys/clock.h"
#include "vm/vbox_machine.h"

class JobSimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds and starts the VM (bring_up); false when that failed.
  bool start_vm();
  // Number of VBoxManage calls so far holding `words` (space separated)
  // in this order, not necessarily next to each other.
  int count_calls(const std::string& words) const { return sim.count_calls(words); }
  // Writes `content` to `name` in the slot directory.
  void write_slot_file(const std::string& name, const std::string& content) const;
  // The whole file of the slot directory, or "<missing>".
  std::string read_slot_file(const std::string& name) const;
  // Appends a line to the VM's execution log, as VirtualBox would.
  void append_vm_log(const std::string& line) const;

  SIM_HARNESS sim;
  SIMULATED_CLOCK clock{1.7e9};
  CLOCK* previous_clock = nullptr;
  VBOX_MACHINE vm;
  DRIVER_STATE state;
  TASK_INIT_DATA init_data;
};

// Resets what the client API keeps between tests of one binary: standalone,
// no client requests, no open critical section.
void reset_client_api();

#endif  // VMPILOT_DRIVER_JOB_SIM_TESTUTIL_H_
