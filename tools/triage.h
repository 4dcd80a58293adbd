// vmpilot-check triage: how many tasks ended in which way, over many
// stderr.txt files (plain or gzip-compressed, as admins download them).
//
// Files are streamed one line at a time and only the end of each task (its
// last run) is kept, so memory stays bounded whatever the number of files:
// per end class the tasks are counted exactly and the most common
// messages, VirtualBox versions and host facts are kept in bounded,
// approximate top lists (counts marked approximate once an entry was
// evicted). Each file's uncompressed size is bounded too.
#ifndef VMPILOT_TOOLS_TRIAGE_H_
#define VMPILOT_TOOLS_TRIAGE_H_

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "tools/stderr_events.h"

// A bounded top list (the space-saving scheme): at most `capacity` items;
// a new item replaces the least counted one and inherits its count as the
// possible over-count.
class TOP_LIST {
 public:
  explicit TOP_LIST(size_t capacity = 16) : capacity_(capacity) {}
  void add(const std::string& item);
  struct ENTRY {
    std::string item;
    long count = 0;
    long over_count = 0;  // the count may be this much too high
  };
  // Most counted first.
  std::vector<ENTRY> entries() const;
  size_t size() const { return items_.size(); }

 private:
  size_t capacity_;
  std::vector<ENTRY> items_;
};

// Exact counts for at most `capacity` keys; the rest are counted under
// "(other)".
class BOUNDED_COUNTS {
 public:
  explicit BOUNDED_COUNTS(size_t capacity = 16) : capacity_(capacity) {}
  void add(const std::string& key, long count = 1);
  long get(const std::string& key) const;
  const std::map<std::string, long>& all() const { return counts_; }

 private:
  size_t capacity_;
  std::map<std::string, long> counts_;
};

// Tasks of one cause within an end class.
struct TRIAGE_CAUSE {
  std::string cause;
  long tasks = 0;
  long over_count = 0;  // the cause replaced an evicted one: this many may be others'
  long lost = 0;
  long delayed = 0;
  TOP_LIST statuses{6};
  std::vector<std::string> examples;  // at most kCauseExamples file paths
  BOUNDED_COUNTS virtualbox{12};
  BOUNDED_COUNTS vmpilot{12};
};

constexpr size_t kCauseExamples = 3;
constexpr size_t kCausesPerClass = 16;

struct TRIAGE_CLASS {
  long tasks = 0;
  long runs = 0;  // runs of these tasks, restarts included
  long lost = 0;
  long delayed = 0;
  TOP_LIST messages{16};
  TOP_LIST versions{12};
  TOP_LIST host_facts{12};
  TOP_LIST statuses{8};
  BOUNDED_COUNTS virtualbox{16};
  BOUNDED_COUNTS vmpilot{16};
  std::vector<TRIAGE_CAUSE> causes;  // bounded: the least counted is replaced
};

// What one file says, as a row of --files.
struct TRIAGE_FILE_ROW {
  std::string path;
  bool task = false;  // false: unreadable, or no run of vmpilot in it
  std::string klass;  // end class, "unknown"
  std::string cause;  // masked cause; for unknown ends, what the file is
  RUN_OUTCOME outcome = kOutcomeUnknown;
  bool has_status = false;
  int status = 0;
  std::string virtualbox;  // "" when not detected
  std::string vmpilot;
  long runs = 0;
  std::string error;  // unreadable: why
};

struct TRIAGE {
  long files = 0;
  long unreadable = 0;
  long damaged = 0;
  long truncated = 0;
  long empty = 0;  // files without a run of vmpilot (text of something else)
  long runs = 0;
  long killed_runs = 0;   // runs cut off without an end that a later run followed
  long refused_runs = 0;  // a second vmpilot refused the slot lock meanwhile
  long succeeded = 0, lost = 0, delayed = 0;
  double bytes = 0;
  std::vector<std::string> unreadable_examples;  // at most 10
  std::map<std::string, TRIAGE_CLASS> classes;   // by end class; bounded by the vocabulary
  // All tasks, lost and delayed ones per version of the last run.
  BOUNDED_COUNTS virtualbox_tasks{64}, virtualbox_lost{64}, virtualbox_delayed{64};
  BOUNDED_COUNTS vmpilot_tasks{64}, vmpilot_lost{64}, vmpilot_delayed{64};
  std::map<std::string, long> unknown_kinds;  // why an end is unknown
};

// The kinds of unknown end.
constexpr const char kUnknownCut[] = "cut before an end";
constexpr const char kUnknownBinary[] = "binary";
constexpr const char kUnknownEmpty[] = "empty";
constexpr const char kUnknownOldFormat[] = "old format without an end line";
constexpr const char kUnknownWords[] = "closing line with unknown words";

struct TRIAGE_OPTIONS {
  size_t max_file_bytes = 64u << 20;
  bool progress = false;  // a progress line on standard error
  // Called for every file as it is read (--files).
  void (*on_file)(const TRIAGE_FILE_ROW& row, void* context) = nullptr;
  void* on_file_context = nullptr;
};

// Adds one file to the triage.
void triage_file(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage);
// Adds a file or every regular file below a directory.
void triage_path(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage);
// Adds the runs of one log text (tests and benchmarks).
void triage_text(const std::string& text, TRIAGE& triage);

std::string format_triage_text(const TRIAGE& triage);
std::string format_triage_json(const TRIAGE& triage);
std::string format_triage_csv(const TRIAGE& triage);
std::string format_triage_html(const TRIAGE& triage);
// One --files row: a CSV line (after the header kTriageFilesCsvHeader) or a
// JSON object on one line.
extern const char kTriageFilesCsvHeader[];
std::string format_file_row_csv(const TRIAGE_FILE_ROW& row);
std::string format_file_row_json(const TRIAGE_FILE_ROW& row);

// The message a task's end is grouped by: paths, names and numbers masked
// so that equal causes group; hex result codes keep their digits.
std::string message_key(const std::string& message);
// The cause of a run's end: the failing command's verb and VBoxManage's
// first error line where there is one, else the end's detail or message;
// masked by message_key.
std::string cause_key(const RUN_RECORD& run);

int run_triage_command(const std::vector<std::string>& args);

// The usage text of vmpilot-check triage.
const char* triage_usage();

#endif  // VMPILOT_TOOLS_TRIAGE_H_
