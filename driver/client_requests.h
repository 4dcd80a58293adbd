// The client's requests as the driver takes them: read once at the top of
// each pass of the loop into a CLIENT_REQUESTS that the steps and the
// deciders of the pass take (the API's timer thread keeps them in
// client_status, api/zoren_api.h). And one line in stderr.txt for each
// request as the driver obeys it, so that an admin sees the request and not
// only its effect. The client's flags stay set while a request holds; a
// line is written when the driver first acts on a change.
#ifndef VMPILOT_DRIVER_CLIENT_REQUESTS_H_
#define VMPILOT_DRIVER_CLIENT_REQUESTS_H_

struct CLIENT_REQUESTS {
  bool suspend = false;          // the task is suspended (false: resumed)
  bool suspend_network = false;  // the VM's network is to be cut
  bool quit = false;
  bool abort = false;
  bool client_lost = false;  // no heartbeat, or the client's process is gone
  // Re-reads of the preferences the client asked for so far: a count that
  // only the timer thread moves, so that none is lost while the driver
  // acts on an earlier one.
  unsigned preference_rereads = 0;
  int stop_signal = 0;  // a stop signal received (SIGTERM, SIGINT, SIGHUP); 0: none
};

// The requests as they stand now.
CLIENT_REQUESTS read_client_requests();
// True when `requests` holds a re-read of the preferences beyond the
// `taken` ones the driver has acted on; `taken` then counts it.
bool take_preference_reread(const CLIENT_REQUESTS& requests, unsigned& taken);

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
// The lines of a quit, an abort and a lost client (printed by their ends).
constexpr const char kQuitLine[] = "Client asked to quit.";
constexpr const char kAbortLine[] = "Client asked to abort the task.";
constexpr const char kClientLostLine[] =
    "Client lost (no heartbeat, or its process is gone): ending this run.";

#endif  // VMPILOT_DRIVER_CLIENT_REQUESTS_H_
