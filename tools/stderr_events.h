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
  kLineVmState,      // any other VM state change: aborted, gurumeditation, poweroff, ...
  kLineTeardown,     // "Powering off VM." / "Deregistering VM.": tear-down begins
  kLineLockWait,     // "Can't acquire lockfile (N) - waiting Ns": another vmpilot holds the slot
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
  size_t line = 0;  // 1-based line of the file; 0 unknown
};

// The new state of a "VM state change detected." line ("aborted"); "" when
// the text is none.
std::string vm_state_of(std::string_view text);
// A VM state that means the VM crashed.
bool vm_state_is_crash(std::string_view state);

// One run of the task: from its banner to its end.
struct RUN_RECORD {
  int pid = 0;
  double started_at = -1;
  double ended_at = -1;
  std::string version;                  // VirtualBox version, "" when none seen
  std::string vmpilot_version;          // from the banner, "" when none seen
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
  // The failing VBoxManage command of the run: its verb, VBoxManage's own
  // first error line (or how VBoxManage died) and the named result code
  // ("0x80bb0004 VBOX_E_FILE_ERROR"). An error before tear-down is kept
  // over one during it.
  std::string failed_verb;
  std::string vbox_error;
  std::string result_code;
  bool error_in_teardown = false;
  double crashed_at = -1;   // the VM entered a crash state (aborted, gurumeditation)
  double teardown_at = -1;  // tear-down began
  bool dump_seen = false;   // the logs dumped at the end of a run were written
  // A second vmpilot refused the slot lock while another ran; its lines
  // are kept out of the owner's run.
  bool refused = false;
  // The run was cut off without an end and a later run followed (killed).
  bool followed_by_run = false;
  // The VM log excerpt that the run dumped (story only; bounded).
  std::vector<std::string> vm_log;
};

constexpr size_t kMaxEvents = 400;
constexpr size_t kMaxUnplaced = 8;
constexpr size_t kMaxFacts = 16;
constexpr size_t kMaxVmLogLines = 300;
constexpr size_t kMaxIntruderLines = 64;

// Feeds lines in file order; collects the runs. Memory per run is bounded.
class RUN_READER {
 public:
  // `keep_runs` false: only the current run is kept, and `on_run` (when
  // set) gets each run as it completes.
  explicit RUN_READER(bool keep_runs = true) : keep_runs_(keep_runs) {}
  ~RUN_READER();
  RUN_READER(const RUN_READER&) = delete;
  RUN_READER& operator=(const RUN_READER&) = delete;
  void add_line(std::string_view line);
  // The same for the line numbered `number` (1-based) of the file.
  void add_line_at(size_t number, std::string_view line);
  // Ends the last run (an unterminated run stays with ended == false).
  void finish();
  const std::vector<RUN_RECORD>& runs() const { return runs_; }
  void (*on_run)(const RUN_RECORD& run, void* context) = nullptr;
  void* on_run_context = nullptr;

 private:
  void start_run(int pid, double at);
  void close_run(bool followed = false);
  void add_event(LINE_KIND kind, double at, std::string_view text);
  void remember_tail(std::string_view line);
  void process(const LOG_LINE& line);
  void note_error_block(const LOG_LINE& line);
  // Lines of a second process while a run is open.
  bool route_to_intruder(const LOG_LINE& line, std::string_view raw);
  void promote_intruder();
  void finish_refused();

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
  size_t line_number_ = 0;          // of the line being read
  // An "Error in ..." block being read: 1 before its command, 2 before its
  // output, 3 in its output.
  int block_state_ = 0;
  std::string block_verb_;
  std::string block_error_;
  bool block_committed_ = false;  // its result code line may follow
  bool in_vm_log_ = false;
  bool teardown_seen_ = false;
  // A second process's lines while a run is open: read by a reader of
  // their own until they show a refused start or a run of their own.
  RUN_READER* intruder_ = nullptr;
  int intruder_pid_ = 0;
  bool intruder_refused_ = false;
  std::vector<std::pair<size_t, std::string>> intruder_lines_;
  std::vector<RUN_RECORD> refused_runs_;
};

// The admin's view of a reason: the sentence that says what can be done.
const char* end_advice(int reason, bool has_status, int status);
// Short class name for tables: the reason's words, or "unknown".
std::string end_class_name(const RUN_RECORD& run);

// What the run's end means for the task: over with its work done, lost
// (finished with an error), delayed (a temporary exit: the client starts it
// again), or not known.
enum RUN_OUTCOME { kOutcomeUnknown = 0, kOutcomeSucceeded, kOutcomeLost, kOutcomeDelayed };
RUN_OUTCOME run_outcome(const RUN_RECORD& run);
const char* outcome_name(RUN_OUTCOME outcome);

#endif  // VMPILOT_TOOLS_STDERR_EVENTS_H_
