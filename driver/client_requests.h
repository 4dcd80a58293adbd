// One line in stderr.txt for each request of the client as the driver
// obeys it, so that an admin sees the request and not only its effect.
// The client's flags stay set while a request holds; a line is written
// when the driver first acts on a change.
#ifndef VMPILOT_DRIVER_CLIENT_REQUESTS_H_
#define VMPILOT_DRIVER_CLIENT_REQUESTS_H_

// The line for the task's suspension flag turning `suspended` (without the
// prefix), and the same for the network; nullptr when the flag did not
// change since the last call. Both start from "not suspended".
const char* suspension_change_line(bool suspended);
const char* network_change_line(bool suspended);

// Writes those lines with the log prefix when they are not null.
void announce_suspension(bool suspended);
void announce_network_suspension(bool suspended);
// A re-read of the preferences: the first is the driver's own (the host
// limits are applied before the first pass) and has no line; every later
// one is the client's.
void announce_preference_reread();
// Back to the start (for tests that run in one process).
void reset_client_request_lines();
// Quit, abort and a lost client, as end_if_client_stops acts on them.
void announce_quit();
void announce_abort();
void announce_client_lost();

#endif  // VMPILOT_DRIVER_CLIENT_REQUESTS_H_
