// The test client's configuration: command-line options and the timed
// event script (see README.md for the syntax). Parsing is pure, so every
// rule can be tested without processes.
#ifndef VMPILOT_TESTCLIENT_CLIENT_SCRIPT_H_
#define VMPILOT_TESTCLIENT_CLIENT_SCRIPT_H_

#include <string>
#include <utility>
#include <vector>

// Ordered NAME=VALUE elements; setting an existing name replaces its value.
struct ELEMENT_LIST {
  std::vector<std::pair<std::string, std::string>> items;
  void set(const std::string& name, const std::string& value);
  const std::string* find(const std::string& name) const;
};

// The values init_data.xml is written from.
struct INIT_VALUES {
  ELEMENT_LIST top;                 // elements of app_init_data
  ELEMENT_LIST host_info;           // inside host_info
  ELEMENT_LIST global_preferences;  // inside global_preferences
  ELEMENT_LIST proxy_info;          // inside proxy_info
  // Applies "NAME=VALUE" or "SECTION.NAME=VALUE" (SECTION one of host,
  // prefs, proxy). False when the text has no '=' or an unknown section.
  bool apply(const std::string& assignment);
};

// The init_data.xml text for `values`, written verbatim (no escaping).
std::string build_init_data(const INIT_VALUES& values);

enum class EVENT_KIND {
  kControl,     // text: posted to control_in as it is
  kReread,      // assignments applied, init_data.xml rewritten, then <reread_app_info/>
  kNetwork,     // flag: heartbeats carry suspend_network
  kHeartbeats,  // flag: heartbeats are sent
  kWss,         // number
  kMaxWss,      // number
  kHold,        // text: slot no longer emptied
  kDrain,       // text: slot emptied again
  kDie,         // the process standing for the client ends
  kKillOn,      // text: the moment at which the application is killed (SIGKILL)
  kExitClient,  // the test client exits at once, leaving the application
};

struct SCRIPT_EVENT {
  double at = 0;  // seconds after the application started
  EVENT_KIND kind = EVENT_KIND::kControl;
  std::string text;
  std::vector<std::string> assignments;
  bool flag = false;
  double number = 0;
};

// Parses one script line ("TIME ACTION ARGS"). Returns true with `event`
// filled, true with `is_event` false for a blank or comment line, or false
// with `error` describing the fault.
bool parse_script_line(const std::string& line, SCRIPT_EVENT& event, bool& is_event,
                       std::string& error);

enum class SHM_MODE { kMappedFile, kSystemV };

struct CLIENT_CONFIG {
  std::string slot_dir;
  INIT_VALUES init;
  std::string init_file;  // when set, copied verbatim instead of building one
  std::vector<std::string> job_files;
  SHM_MODE shm_mode = SHM_MODE::kMappedFile;
  // 0: heartbeats; -1: a helper process stands for the client; else the pid.
  int client_pid = 0;
  double heartbeat_period = 1;
  bool has_wss = false;
  double wss = 0;
  bool has_max_wss = false;
  double max_wss = 0;
  std::vector<SCRIPT_EVENT> events;  // sorted by time, stable
  std::string transcript = "-";      // "-": standard output
  double timeout = 120;
  double poll_interval = 0.05;
  std::vector<std::string> program;  // path and arguments
  // Signals the application inherits ignored, and blocked.
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
};

// Parses the command line (argv[0] excluded). Reads --script files. False
// with `error` on a usage fault.
bool parse_client_args(const std::vector<std::string>& args, CLIENT_CONFIG& config,
                       std::string& error);

// "\n", "\t" and "\\" in script texts become the characters they name.
std::string unescape_text(const std::string& text);
// The reverse for transcripts: one line per event, control characters and
// bytes of 128 or more as escapes.
std::string escape_text(const std::string& text);

#endif  // VMPILOT_TESTCLIENT_CLIENT_SCRIPT_H_
