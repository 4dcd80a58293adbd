// Test fixture: the run loop brought to the edge of each of its ends (on the
// simulated VirtualBox and clock), and the end that follows.
#ifndef VMPILOT_DRIVER_LOOP_END_TESTUTIL_H_
#define VMPILOT_DRIVER_LOOP_END_TESTUTIL_H_

#include <string>

#include "codes/job_end.h"
#include "driver/job_sim_testutil.h"

enum END_SETUP {
  kQuit,
  kHeartbeatLost,
  kAbort,
  kDurationReached,
  kVmExited,
  kPrematureShutdown,
  kGuestOutOfMemory,
  kHostOutOfMemory,
  kCheckpointFailed,
  kPauseLocked,
  kResumeLocked,
  kQuitAfterCheckpoint,
  kCompletionTrigger,
  kNotOnline,
};

class LoopEndTest : public JobSimTest {
 protected:
  // Starts the VM and brings it online; false when that failed.
  bool online();
  // Runs `count` passes that must not end the job; returns what they printed.
  std::string quiet_passes(int count);
  // The VM powered off behind vmpilot's back.
  bool power_off();
  // Brings the job to the edge of its end; false when that failed.
  bool arrange(END_SETUP setup);
  // The end that follows: the first of the next passes (up to 10) that
  // ends the job, or for kNotOnline the wait for the VM, 300 seconds of
  // polls sped up. No end when none came.
  JOB_END end_after(END_SETUP setup);
};

#endif  // VMPILOT_DRIVER_LOOP_END_TESTUTIL_H_
