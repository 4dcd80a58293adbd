// One session of the test client: prepares the slot directory and the
// shared block, starts the application there, plays the client's side
// (heartbeats or a client process, scripted control messages, emptying the
// outgoing slots) and writes a time-stamped transcript of what happened.
#ifndef VMPILOT_TESTCLIENT_CLIENT_RUN_H_
#define VMPILOT_TESTCLIENT_CLIENT_RUN_H_

#include "testclient/client_script.h"

// The init values the session starts from: defaults for the shared block,
// client and task, overridden by the configuration's own values.
INIT_VALUES initial_init_values(const CLIENT_CONFIG& config, int shm_key, int client_pid);

// Runs the session. 0 when the application was started and its end
// recorded; 1 when the slot, the block or the transcript cannot be set up.
int run_client(const CLIENT_CONFIG& config);

#endif  // VMPILOT_TESTCLIENT_CLIENT_RUN_H_
