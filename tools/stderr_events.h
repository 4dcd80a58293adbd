// Reading vmpilot's stderr.txt one line at a time: which phase or event a
// line marks, and how each run of the task ended.
//
// A slot's stderr.txt is appended to by every run of the task, so one file
// may hold several runs; a run starts at vmpilot's banner (or at the first
// line of a new process id). The closing "Job ended:" line, where present,
// says how the run ended; files written before it existed are classified
// from the lines the ends have always printed, and a run whose end cannot
// be told is "unknown" with the lines that could not be placed.
//
// RUN_READER keeps only what a run needs (its events, bounded), so it
// serves one story and thousands of files alike.
#ifndef VMPILOT_TOOLS_STDERR_EVENTS_H_
#define VMPILOT_TOOLS_STDERR_EVENTS_H_

#include <string>
#include <string_view>
#include <vector>

enum LINE_KIND {
  kLineOther = 0,     // a prefixed line of no interest for the story
  kLineContinuation,  // no prefix: part of a dump, a note, a stack trace
  kLineBanner,        // "vmpilot (...): starting"
  kLineVersion,       // "Detected: VirtualBox X"
  kLineHostFact,      // another "Detected:" line, or a host warning
  kLineBuild,         // "Create VM." / "Register VM."
  kLineRestore,       // "Restore from previously saved snapshot."
  kLineStart,         // "Starting VM."
  kLineStarted,       // "Successfully started VM."
  kLineOnline,        // the VM entered the running state for the first time
  kLineCheckpoint,    // "Checkpoint completed."
  kLineSuspend,       // the VM paused / the client asked to suspend
  kLineResume,
  kLineNetworkOff,
  kLineNetworkOn,
  kLinePreferences,  // "Preference change detected"
  kLineError,        // an error line: "Error in ...", "ERROR: ...", "NOTE: ..."
  kLineEndCause,     // a line that tells how an older run ended
  kLineFinishCall,   // "called zoren_finish(N)"
  kLineClosing,      // "Job ended: ..."
  kLineCrash,        // a fatal signal's report
  kLineGuest,        // "Guest Log:" (written by the guest)
};

// One line, taken apart.
struct LOG_LINE {
  LINE_KIND kind = kLineOther;
  bool has_prefix = false;
  bool has_date = false;  // the driver's prefix has a date, the API's only a time
  int pid = 0;
  long day = 0;            // days since 1970-01-01, when has_date
  int second_of_day = -1;  // -1 when there is no prefix
  std::string_view text;   // after the prefix (the whole line when none)
  int end_reason = 0;      // kLineEndCause: the JOB_END_REASON it implies
  int finish_status = 0;   // kLineFinishCall
};

LOG_LINE classify_line(std::string_view line);

// What a closing line says.
struct CLOSING_FIELDS {
  int reason = 0;  // JOB_END_REASON; 0 when the words are not known
  std::string words;
  std::string detail;
  int restart_delay = -1;
  bool has_status = false;
  int status = 0;
  int client_status = -1;  // "(the client sees N)" beside the status; -1 when not shown
  double run_seconds = -1;
  double cpu_seconds = -1;
  int checkpoints = -1;
  int trickle_ups_left = 0;  // "N trickle-ups not delivered"
};
// Reads the text after the prefix; false when it is not a closing line.
bool parse_closing_line(std::string_view text, CLOSING_FIELDS& fields);

// An event of a run's timeline.
struct RUN_EVENT {
  LINE_KIND kind = kLineOther;
  double at = -1;  // seconds since the epoch (local time read as UTC); -1 unknown
  std::string text;
};

// One run of the task: from its banner to its end.
struct RUN_RECORD {
  int pid = 0;
  double started_at = -1;
  double ended_at = -1;
  std::string version;                  // VirtualBox version, "" when none seen
  std::vector<std::string> host_facts;  // "Detected:" lines and host warnings
  std::vector<RUN_EVENT> events;        // at most kMaxEvents, the rest counted
  int dropped_events = 0;
  int checkpoints = 0;
  // The end, from the closing line or from the older lines.
  bool ended = false;
  bool from_closing_line = false;
  int reason = 0;  // JOB_END_REASON, 0 = unknown
  std::string detail;
  int restart_delay = -1;
  bool has_status = false;
  int status = 0;
  int client_status = -1;  // the exit status the client received, when the line shows it
  double run_seconds = -1;
  double cpu_seconds = -1;
  int trickle_ups_left = 0;
  std::string end_message;  // the line that tells the end (or the last error)
  // Lines that could not be placed when the end is unknown: the last
  // prefixed lines and errors of the run (bounded).
  std::vector<std::string> unplaced;
  int line_count = 0;
};

constexpr size_t kMaxEvents = 400;
constexpr size_t kMaxUnplaced = 8;
constexpr size_t kMaxFacts = 16;

// Feeds lines in file order; collects the runs. Memory per run is bounded.
class RUN_READER {
 public:
  // `keep_runs` false: only the current run is kept, and `on_run` (when
  // set) gets each run as it completes.
  explicit RUN_READER(bool keep_runs = true) : keep_runs_(keep_runs) {}
  void add_line(std::string_view line);
  // Ends the last run (an unterminated run stays with ended == false).
  void finish();
  const std::vector<RUN_RECORD>& runs() const { return runs_; }
  void (*on_run)(const RUN_RECORD& run, void* context) = nullptr;
  void* on_run_context = nullptr;

 private:
  void start_run(int pid, double at);
  void close_run();
  void add_event(LINE_KIND kind, double at, std::string_view text);
  void remember_tail(std::string_view line);

  bool keep_runs_;
  bool have_run_ = false;
  RUN_RECORD current_;
  std::vector<RUN_RECORD> runs_;
  long last_day_ = -1;
  bool seen_online_ = false;
  // The older form of an end: causes seen, the finish call.
  int cause_reason_ = 0;
  std::string cause_text_;
  bool finish_called_ = false;
  int finish_status_ = 0;
  bool crashed_ = false;
  std::string last_error_;
  std::vector<std::string> tail_;
  bool after_bare_prefix_ = false;  // a start failure's text follows a bare prefix
};

// The admin's view of a reason: the sentence that says what can be done.
const char* end_advice(int reason, bool has_status, int status);
// Short class name for tables: the reason's words, or "unknown".
std::string end_class_name(const RUN_RECORD& run);

#endif  // VMPILOT_TOOLS_STDERR_EVENTS_H_
