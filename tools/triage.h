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

struct TRIAGE_CLASS {
  long tasks = 0;
  long runs = 0;  // runs of these tasks, restarts included
  TOP_LIST messages{16};
  TOP_LIST versions{12};
  TOP_LIST host_facts{12};
};

struct TRIAGE {
  long files = 0;
  long unreadable = 0;
  long damaged = 0;
  long truncated = 0;
  long empty = 0;  // files without a run of vmpilot
  long runs = 0;
  double bytes = 0;
  std::vector<std::string> unreadable_examples;  // at most 10
  std::map<std::string, TRIAGE_CLASS> classes;   // by end class; bounded by the vocabulary
};

struct TRIAGE_OPTIONS {
  size_t max_file_bytes = 64u << 20;
  bool progress = false;  // a progress line on standard error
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

// The message a task's end is grouped by: digits of pids and times masked.
std::string message_key(const std::string& message);

int run_triage_command(const std::vector<std::string>& args);

// The usage text of vmpilot-check triage.
const char* triage_usage();

#endif  // VMPILOT_TOOLS_TRIAGE_H_
