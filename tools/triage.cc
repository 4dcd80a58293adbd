/*
 * Counts how a fleet of tasks ended, from their log files, and prints the result as a text table,
 * JSON or CSV. triage_path walks to the files, and triage_file feeds each one's lines to a
 * RUN_READER whose keep_run callback folds the runs into one FILE_END. count_end then turns that
 * into a row and adds it to the shared TRIAGE, so a task is counted once however many runs its
 * file holds. Lists of free text have a fixed capacity, which bounds memory but makes some counts
 * approximate, and those are marked in the output. The format functions only read the TRIAGE and
 * should be called after the last file was added.
 */
#include "tools/triage.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "tools/log_reader.h"
#include "tools/story.h"

// Counts one more sighting of an item with a fixed number of entries. When the list is full, the
// newcomer takes over the least counted entry and its count, so a frequent item that turns up late
// can still rise. With a capacity of 2 and a:3, b:1, adding c gives a:3, c:2 with over_count 1.
// capacity_ has to be at least 1, since a full list must have an entry to give up.
void TOP_LIST::add(const std::string& item) {
  for (ENTRY& entry : items_) {
    if (entry.item == item) {
      entry.count += 1;
      return;
    }
  }
  if (items_.size() < capacity_) {
    items_.push_back({item, 1, 0});
    return;
  }
  auto least = std::min_element(items_.begin(), items_.end(),
                                [](const ENTRY& a, const ENTRY& b) { return a.count < b.count; });
  // Taken before count is raised: it holds the part that may belong to earlier items. The true
  // count lies between count - over_count and count.
  least->over_count = least->count;
  least->count += 1;
  least->item = item;
}

// Sorts a copy, so items_ keeps its own order. Equal counts fall back to the item's text, which
// makes the output independent of the order of arrival among ties.
std::vector<TOP_LIST::ENTRY> TOP_LIST::entries() const {
  std::vector<ENTRY> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ENTRY& a, const ENTRY& b) {
    return a.count != b.count ? a.count > b.count : a.item < b.item;
  });
  return sorted;
}

// Unlike TOP_LIST, this never drops a key it has taken in: the first capacity_ keys stay exact and
// later new ones are summed under "(other)". That extra key may bring the size to capacity_ + 1.
void BOUNDED_COUNTS::add(const std::string& key, long count) {
  auto found = counts_.find(key);
  if (found != counts_.end()) {
    found->second += count;
  } else if (counts_.size() < capacity_) {
    counts_[key] = count;
  } else {
    counts_["(other)"] += count;
  }
}

// A key that was folded into "(other)" reads as 0 here, the same as one never seen. Callers that
// divide by the result must allow for 0.
long BOUNDED_COUNTS::get(const std::string& key) const {
  auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Counts '_' as part of a word, so a name such as "vm_12" reaches masked_word in one piece. Plain
// ASCII ranges keep the result independent of the locale.
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A path starts here: "/x" or "C:\x" after a space, quote or bracket.
bool path_at(const std::string& text, size_t i) {
  // Without the boundary test, the slash in "read/write" would start a path and the text after it
  // would be lost. strchr also matches the terminating NUL, so a NUL byte before position i counts
  // as a boundary too.
  bool boundary = i == 0 || strchr(" '\"([=", text[i - 1]) != nullptr;
  if (!boundary) return false;
  // A lone "/" before a space or at the end of the text is punctuation, not a path.
  if (text[i] == '/' && i + 1 < text.size() && text[i + 1] != ' ') return true;
  return i + 2 < text.size() && isalpha(static_cast<unsigned char>(text[i])) &&
         text[i + 1] == ':' && text[i + 2] == '\\';
}

// A word of letters, digits and '_' that names one thing: a pid, a VM's
// name, a UUID's part. Hex codes ("0x80bb0004") and negative decimal
// codes ("-2147467259") are codes and stay.
std::string masked_word(const std::string& word, bool after_minus) {
  // The flags start true for "all characters are" and false for "some character is". has_letter
  // means any non-digit, but it is only used together with hex, where the non-digits are a to f.
  bool digits = true, hex = true, has_digit = false, has_letter = false;
  for (char c : word) {
    digits &= is_digit(c);
    hex &= is_hex(c);
    has_digit |= is_digit(c);
    has_letter |= !is_digit(c);
  }
  // Must come before the hex tests: this prefix is what tells an error code from an id, and the
  // code is worth keeping in a cause.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) return word;
  // After a minus sign, four or more digits are kept as an error code; shorter numbers and
  // unsigned ones become "#". So "-2147467259" stays whole while "-12" ends up as "-#".
  if (digits) return after_minus && word.size() >= 4 ? word : "#";
  // A digit and a letter are both required so that plain words made of hex letters, such as "dead"
  // or "face", are not masked. "5b32" becomes "#".
  if (hex && has_digit && has_letter && word.size() >= 4) return "#";
  // A name with a long hex part ("zoren_5b3223fd76d22c3a").
  std::string out;
  // Splits the word into runs of hex digits and single other characters. Each branch below moves i
  // forward, so the loop ends.
  size_t i = 0;
  while (i < word.size()) {
    size_t end = i;
    bool run_digit = false;
    while (end < word.size() && is_hex(word[end])) run_digit |= is_digit(word[end++]);
    // Eight characters with at least one digit is the threshold for an id inside a name. In
    // "zoren_5b3223fd76d22c3a" the "e" is a hex run of length 1 and is copied, while the 16
    // characters after '_' become '#', giving "zoren_#".
    if (end - i >= 8 && run_digit) {
      out += '#';
      i = end;
    } else if (end > i) {
      out.append(word, i, end - i);
      i = end;
    } else {
      out += word[i++];
    }
  }
  return out;
}

}  // namespace

// Reduces a message to a form that is equal for the same fault on different hosts, so that the
// counts group. "Could not open '/slots/3/vm_image.vdi' pid 4711" becomes "Could not open
// '$DIR/vm_image.vdi' pid #". Spaces and punctuation are copied as they are.
std::string message_key(const std::string& message) {
  std::string key;
  key.reserve(message.size());
  size_t i = 0;
  // The limit is tested before each piece, not inside it, so a key can run past 200 by the length
  // of its last piece. It bounds the memory that long messages take in the lists.
  while (i < message.size() && key.size() < 200) {
    char c = message[i];
    // Tested before the word branch, which would otherwise consume the drive letter of "C:\x" as a
    // word and leave the rest unrecognised.
    if (path_at(message, i)) {
      // Keep the file's name, not where it lives.
      size_t end = i;
      while (end < message.size() && !strchr(" '\")]", message[end])) ++end;
      // path_at only accepts a '/' or a letter here, and neither ends a path, so end is greater
      // than i and end - 1 is a position inside the path. Both slash kinds are searched, since
      // logs come from both kinds of system.
      size_t slash = message.find_last_of("/\\", end - 1);
      std::string base = slash == std::string::npos || slash < i
                             ? std::string()
                             : message.substr(slash + 1, end - slash - 1);
      key += "$DIR";
      // A path that ends in a slash has no base name and stays "$DIR". The name is masked as well,
      // because files are often named after an id.
      if (!base.empty()) key += "/" + masked_word(base, false);
      i = end;
      continue;
    }
    if (is_alnum(c)) {
      size_t end = i;
      while (end < message.size() && is_alnum(message[end])) ++end;
      // Tells a sign from a hyphen: the minus must not itself follow a word character. In "error
      // -2147467259" it follows a space and the number is kept, while in "a1b2-1234" it joins two
      // parts of an id and both are masked, giving "#-#".
      bool after_minus = i > 0 && message[i - 1] == '-' && (i < 2 || !is_alnum(message[i - 2]));
      key += masked_word(message.substr(i, end - i), after_minus);
      i = end;
      continue;
    }
    key += c;
    ++i;
  }
  return key;
}

// Picks the most specific text the run offers: the VirtualBox error with its command, then the
// detail, then the end message. The parts taken from the log's messages go through message_key,
// since add_cause compares causes as whole strings.
std::string cause_key(const RUN_RECORD& run) {
  RUN_OUTCOME outcome = run_outcome(run);
  // A run can log a VBoxManage error and still succeed. The error is then not the cause of its
  // end, so such a run falls through to the texts below.
  if (!run.vbox_error.empty() && outcome != kOutcomeSucceeded) {
    std::string cause = run.failed_verb.empty() ? "VBoxManage" : run.failed_verb;
    cause += ": " + message_key(run.vbox_error);
    // The code is masked like the message, but one such as "0x80bb0004" passes unchanged, so
    // different codes still make different causes.
    if (!run.result_code.empty()) cause += " (" + message_key(run.result_code) + ")";
    return cause;
  }
  if (!run.detail.empty()) return message_key(run.detail);
  if (!run.end_message.empty()) return message_key(run.end_message);
  return "(no message)";
}

namespace {

// The end of one file's task: its last run, and the number of runs.
struct FILE_END {
  // Set once a run has been stored in `last`. While it is false, `last` is only a default record
  // and count_end must not read it.
  bool any = false;
  // Counts refused runs too, although these may not end up in `last`.
  long runs = 0;
  long killed = 0;
  long refused = 0;
  // True if any run in the file had a closing line, not just the last one. unknown_kind uses it to
  // tell whether this log's format writes such lines at all.
  bool closing_line_seen = false;
  RUN_RECORD last;  // without its events
};

// RUN_READER's callback, called for each run in the order of the file; `context` is the FILE_END
// of that file. A later run replaces the earlier one in `last`, except that a refused run does not
// displace one already stored.
void keep_run(const RUN_RECORD& run, void* context) {
  FILE_END& end = *static_cast<FILE_END*>(context);
  // Text without a single line of vmpilot (another file in a download
  // directory) is no run of a task.
  if (run.pid == 0 && run.events.empty()) return;
  end.runs += 1;
  end.closing_line_seen |= run.from_closing_line;
  if (run.followed_by_run) end.killed += 1;
  if (run.refused) {
    // A second vmpilot that gave way to the owner: not the task's end.
    end.refused += 1;
    // If nothing is stored yet, the refused run is kept after all, so a file holding only refused
    // runs still counts as a task. A later run overwrites it.
    if (end.any) return;
  }
  end.any = true;
  // Saved before `last` is overwritten: a later run may lack the VirtualBox version, and the last
  // known one is then carried over so that the task counts under its real version.
  std::string version = end.last.version;
  end.last.events.clear();
  end.last = run;
  // Only summary fields are read after this point, so the events and the VM's log are not kept in
  // the stored copy.
  end.last.events.clear();
  end.last.vm_log.clear();
  if (end.last.version.empty()) end.last.version = version;
}

// Why the task's end is unknown.
const char* unknown_kind(const FILE_END& end, const LOG_READ_RESULT& read) {
  // The tests go from firm evidence to inference: a closing line whose outcome is not known, then
  // a damaged file, then signs that the run got as far as its end.
  const RUN_RECORD& run = end.last;
  if (run.from_closing_line) return kUnknownWords;
  if (read.damaged) return kUnknownCut;
  bool looks_finished = run.dump_seen || run.teardown_at >= 0 || !run.end_message.empty();
  // rfind with position 0 is a prefix test: only lines that begin with "called " count, not ones
  // that contain it.
  for (const std::string& line : run.unplaced) looks_finished |= line.rfind("called ", 0) == 0;
  // A closing line in any run shows that this log's format has them, so a missing one in the last
  // run then means the log was cut, however finished the run looks.
  if (!end.closing_line_seen && looks_finished) return kUnknownOldFormat;
  return kUnknownCut;
}

// Adds one task to its cause within the class, with the same bounded scheme as TOP_LIST but with
// more data per entry. Only count_row calls it, once for each task. kCausesPerClass has to be at
// least 1 for the replacement below to find an entry.
void add_cause(TRIAGE_CLASS& klass, const TRIAGE_FILE_ROW& row) {
  TRIAGE_CAUSE* entry = nullptr;
  for (TRIAGE_CAUSE& cause : klass.causes) {
    if (cause.cause == row.cause) entry = &cause;
  }
  // The vector only grows when no entry was found, so a pointer set by the search above is never
  // invalidated by this emplace_back.
  if (!entry && klass.causes.size() < kCausesPerClass) {
    klass.causes.emplace_back();
    entry = &klass.causes.back();
    entry->cause = row.cause;
  }
  if (!entry) {
    // The space-saving scheme: the least counted cause gives way.
    entry = &*std::min_element(
        klass.causes.begin(), klass.causes.end(),
        [](const TRIAGE_CAUSE& a, const TRIAGE_CAUSE& b) { return a.tasks < b.tasks; });
    // Read before the entry is reset. If the replaced cause had 4 tasks, the new one starts with
    // tasks 4 and over_count 4 and becomes 5 below. Lost, delayed, statuses, versions and examples
    // start afresh, so they describe only tasks of the new cause and may add up to less than
    // tasks.
    long inherited = entry->tasks;
    *entry = TRIAGE_CAUSE();
    entry->cause = row.cause;
    entry->tasks = inherited;
    entry->over_count = inherited;
  }
  entry->tasks += 1;
  if (row.outcome == kOutcomeLost) entry->lost += 1;
  if (row.outcome == kOutcomeDelayed) entry->delayed += 1;
  if (row.has_status) entry->statuses.add(std::to_string(row.status));
  // Keeps the first paths to arrive, up to kCauseExamples, which is one reason why walk visits
  // names in sorted order.
  if (entry->examples.size() < kCauseExamples) entry->examples.push_back(row.path);
  entry->virtualbox.add(row.virtualbox.empty() ? "(not detected)" : row.virtualbox);
  entry->vmpilot.add(row.vmpilot.empty() ? "(not detected)" : row.vmpilot);
}

// Adds one task to the fleet's totals, to its class and, through add_cause, to its cause. The
// fleet's version counts are the denominators of the rates printed later, so they are raised for
// every task, whatever its outcome.
void count_row(const TRIAGE_FILE_ROW& row, long runs, const std::string& message,
               const std::vector<std::string>& facts, TRIAGE& triage) {
  triage.runs += runs;
  TRIAGE_CLASS& klass = triage.classes[row.klass];
  klass.tasks += 1;
  klass.runs += runs;
  klass.messages.add(message.empty() ? "(no message)" : message_key(message));
  // The same placeholder is used here and in add_cause. The rates look a class's or cause's
  // version up in the fleet's totals by this exact string, so the two places must agree.
  std::string virtualbox = row.virtualbox.empty() ? "(not detected)" : row.virtualbox;
  std::string vmpilot = row.vmpilot.empty() ? "(not detected)" : row.vmpilot;
  // The VirtualBox version is counted twice in the class: here in a top list that may be
  // approximate, and below in bounded counts that serve as numerators for the rates.
  klass.versions.add(virtualbox);
  for (const std::string& fact : facts) klass.host_facts.add(fact);
  if (row.has_status) klass.statuses.add(std::to_string(row.status));
  klass.virtualbox.add(virtualbox);
  klass.vmpilot.add(vmpilot);
  triage.virtualbox_tasks.add(virtualbox);
  triage.vmpilot_tasks.add(vmpilot);
  switch (row.outcome) {
    case kOutcomeLost:
      klass.lost += 1;
      triage.lost += 1;
      triage.virtualbox_lost.add(virtualbox);
      triage.vmpilot_lost.add(vmpilot);
      break;
    case kOutcomeDelayed:
      klass.delayed += 1;
      triage.delayed += 1;
      triage.virtualbox_delayed.add(virtualbox);
      triage.vmpilot_delayed.add(vmpilot);
      break;
    case kOutcomeSucceeded:
      triage.succeeded += 1;
      break;
    // An unknown outcome has no counter of its own; format_triage_text derives it from the total
    // and the three others.
    default:
      break;
  }
  add_cause(klass, row);
}

// Counts one read file; fills `row`.
void count_end(const FILE_END& end, const LOG_READ_RESULT& read, TRIAGE& triage,
               TRIAGE_FILE_ROW& row) {
  triage.killed_runs += end.killed;
  triage.refused_runs += end.refused;
  // No run was kept. An empty or binary file still counts as a task with an unknown end, while
  // readable text without a run is only added to `empty` and leaves row.task false, so it does not
  // enter the shares or rates.
  if (!end.any) {
    const char* kind = read.bytes == 0 ? kUnknownEmpty : read.binary ? kUnknownBinary : nullptr;
    if (!kind) {
      triage.empty += 1;
      return;
    }
    // An empty or binary stderr.txt is a task whose end is lost.
    row.task = true;
    row.klass = "unknown";
    row.cause = kind;
    triage.unknown_kinds[kind] += 1;
    // Passes 0 runs and an empty message: the task is counted, but the run total does not move.
    count_row(row, 0, "", {}, triage);
    return;
  }
  const RUN_RECORD& run = end.last;
  row.task = true;
  row.klass = end_class_name(run);
  row.outcome = run_outcome(run);
  row.has_status = run.has_status;
  row.status = run.status;
  row.virtualbox = run.version;
  row.vmpilot = run.vmpilot_version;
  row.runs = end.runs;
  std::string message;
  if (row.outcome == kOutcomeUnknown) {
    row.cause = unknown_kind(end, read);
    triage.unknown_kinds[row.cause] += 1;
    // With no known end, the last line the reader could not place is the best hint at what
    // happened. If there is none, count_row files the task under "(no message)".
    message = run.unplaced.empty() ? "" : run.unplaced.back();
  } else {
    row.cause = cause_key(run);
    message = run.end_message;
  }
  count_row(row, end.runs, message, run.host_facts, triage);
}

void show_progress(const TRIAGE& triage, bool force) {
  static time_t last = 0;
  time_t now = time(nullptr);
  // Draws at most once in each second of the clock, so that many small files do not flood the
  // terminal. `force` is for the final state, which would otherwise often be skipped.
  if (!force && now == last) return;
  last = now;
  fprintf(stderr, "\rtriage: %ld files, %.0f MB read, %ld unreadable", triage.files,
          triage.bytes / 1e6, triage.unreadable);
  fflush(stderr);
}

// Uses stat for the given path, so a symbolic link named by the user is followed, but lstat for
// names found inside a directory. Links met on the way are therefore skipped, and a link back to a
// parent cannot make the walk loop or count a file twice.
void walk(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage, int depth) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    triage_file(path, options, triage);  // counted as unreadable
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    triage_file(path, options, triage);
    return;
  }
  // The starting path has depth 0, so directories down to 32 levels below it are read. Deeper ones
  // are left out without being counted as unreadable.
  if (depth > 32) return;
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    triage.files += 1;
    triage.unreadable += 1;
    if (triage.unreadable_examples.size() < 10) triage.unreadable_examples.push_back(path);
    return;
  }
  // All names are read and the directory is closed before descending, so open handles do not pile
  // up with the depth.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order. Sorting makes repeated runs over the same tree agree, because
  // the bounded lists and the examples depend on which file comes first.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    struct stat child_info;
    // A name that can no longer be examined, for example because it was deleted since readdir, is
    // passed over without a count. Sockets, pipes and devices are left out by the type tests
    // below, so the walk cannot block on opening one.
    if (lstat(child.c_str(), &child_info) != 0) continue;
    if (S_ISDIR(child_info.st_mode)) {
      walk(child, options, triage, depth + 1);
    } else if (S_ISREG(child_info.st_mode)) {
      triage_file(child, options, triage);
    }
  }
}

// An empty whole gives "0.0%" instead of a division by zero; 3 of 24 gives "12.5%".
std::string percent(long part, long whole) {
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
  return text;
}

std::string count_text(const TOP_LIST::ENTRY& entry) {
  // "~" marks a count that includes an inherited part and is therefore an upper bound.
  return (entry.over_count > 0 ? "~" : "") + std::to_string(entry.count);
}

// Classes by their number of tasks, the most first.
std::vector<std::pair<std::string, const TRIAGE_CLASS*>> ordered(const TRIAGE& triage) {
  std::vector<std::pair<std::string, const TRIAGE_CLASS*>> list;
  // The list holds pointers into triage.classes, so it is only valid while `triage` lives and is
  // not changed.
  for (const auto& entry : triage.classes) list.push_back({entry.first, &entry.second});
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second->tasks > b.second->tasks; });
  return list;
}

// count_row adds each task to exactly one class, so the sum over the classes is the number of
// tasks.
long task_total(const TRIAGE& triage) {
  long total = 0;
  for (const auto& entry : triage.classes) total += entry.second.tasks;
  return total;
}

std::string csv_field(const std::string& text) {
  std::string cleaned;
  // Line breaks become spaces so that a record stays on one line, even for readers that split on
  // newlines before they look at quotes.
  for (char c : text) cleaned += (c == '\n' || c == '\r') ? ' ' : c;
  if (cleaned.find_first_of(",\"") == std::string::npos) return cleaned;
  std::string out = "\"";
  // Inside a quoted field a quote is written twice: the text a,"b" becomes "a,""b""" in the file.
  for (char c : cleaned) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string json_top(const TOP_LIST& list) {
  std::string out = "[";
  bool first = true;
  for (const TOP_LIST::ENTRY& entry : list.entries()) {
    out += first ? "" : ", ";
    first = false;
    out += "{\"value\": " + clean_json_string(entry.item) +
           ", \"count\": " + std::to_string(entry.count) +
           ", \"approximate\": " + (entry.over_count > 0 ? "true" : "false") + "}";
  }
  return out + "]";
}

// Versions by their number of tasks, the most first.
std::vector<std::pair<std::string, long>> by_count(const BOUNDED_COUNTS& counts) {
  std::vector<std::pair<std::string, long>> list(counts.all().begin(), counts.all().end());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return list;
}

std::vector<const TRIAGE_CAUSE*> ordered_causes(const TRIAGE_CLASS& klass) {
  std::vector<const TRIAGE_CAUSE*> list;
  for (const TRIAGE_CAUSE& cause : klass.causes) list.push_back(&cause);
  std::stable_sort(list.begin(), list.end(), [](const TRIAGE_CAUSE* a, const TRIAGE_CAUSE* b) {
    // Ties are settled by the text, since the vector's own order depends on the order of the files
    // and on replacements.
    return a->tasks != b->tasks ? a->tasks > b->tasks : a->cause < b->cause;
  });
  return list;
}

std::string rate_text(long part, long whole) {
  return percent(part, whole) + " (" + std::to_string(part) + "/" + std::to_string(whole) + ")";
}

// "6.1.38r153438 12.5% (3/24), ..." for the versions of a class or cause.
std::string version_rates(const BOUNDED_COUNTS& counts, const BOUNDED_COUNTS& totals) {
  std::string out;
  for (const auto& [version, count] : by_count(counts)) {
    // The share is taken of all the fleet's tasks with that version, not of the class. That way a
    // widely used version does not look worse merely because it appears often.
    out += (out.empty() ? "" : ", ") + version + " " + rate_text(count, totals.get(version));
  }
  return out;
}

// Gives text such as "0 (12), 1 (~3)", the status first and its count in parentheses.
std::string statuses_text(const TOP_LIST& statuses) {
  std::string out;
  for (const TOP_LIST::ENTRY& entry : statuses.entries()) {
    out += (out.empty() ? "" : ", ") + entry.item + " (" + count_text(entry) + ")";
  }
  return out.empty() ? "none" : out;
}

std::string json_counts_rates(const BOUNDED_COUNTS& counts, const BOUNDED_COUNTS& totals) {
  std::string out = "[";
  bool first = true;
  for (const auto& [version, count] : by_count(counts)) {
    long all = totals.get(version);
    char rate[32];
    // The rate is a fraction, not a percentage: 3 of 24 gives 0.125000. A version without a total
    // gives 0 instead of a division by zero.
    snprintf(rate, sizeof rate, "%.6f", all > 0 ? static_cast<double>(count) / all : 0.0);
    out += (first ? "" : ", ") + std::string("{\"version\": ") + clean_json_string(version) +
           ", \"tasks\": " + std::to_string(count) + ", \"of\": " + std::to_string(all) +
           ", \"rate\": " + rate + "}";
    first = false;
  }
  return out + "]";
}

std::string json_statuses(const TOP_LIST& statuses) {
  std::string out = "[";
  bool first = true;
  for (const TOP_LIST::ENTRY& entry : statuses.entries()) {
    // The status goes out without quotes as a JSON number. This holds because only results of
    // std::to_string on a status are added to these lists.
    out += (first ? "" : ", ") + std::string("{\"status\": ") + entry.item +
           ", \"count\": " + std::to_string(entry.count) +
           ", \"approximate\": " + (entry.over_count > 0 ? "true" : "false") + "}";
    first = false;
  }
  return out + "]";
}

// The fleet's failure rates per version: lost and delayed tasks over all.
std::string json_fleet_versions(const BOUNDED_COUNTS& tasks, const BOUNDED_COUNTS& lost,
                                const BOUNDED_COUNTS& delayed) {
  std::string out = "[";
  bool first = true;
  // Loops over the tasks, not over the failures, so a version without any failure is listed too,
  // with rates of 0.
  for (const auto& [version, count] : by_count(tasks)) {
    char rates[96];
    snprintf(rates, sizeof rates, "\"lost_rate\": %.6f, \"delayed_rate\": %.6f",
             count > 0 ? static_cast<double>(lost.get(version)) / count : 0.0,
             count > 0 ? static_cast<double>(delayed.get(version)) / count : 0.0);
    out += (first ? "" : ", ") + std::string("{\"version\": ") + clean_json_string(version) +
           ", \"tasks\": " + std::to_string(count) +
           ", \"lost\": " + std::to_string(lost.get(version)) +
           ", \"delayed\": " + std::to_string(delayed.get(version)) + ", " + rates + "}";
    first = false;
  }
  return out + "]";
}

void file_done(const TRIAGE_OPTIONS& options, const TRIAGE_FILE_ROW& row) {
  if (options.on_file) options.on_file(row, options.on_file_context);
}

}  // namespace

// Reads one file and counts it in `triage`. Whether it opens or not, exactly one row goes to the
// on_file callback, which gets a reference to a local and must copy what it wants to keep.
void triage_file(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage) {
  triage.files += 1;
  FILE_END end;
  RUN_READER reader(false);
  reader.on_run = keep_run;
  reader.on_run_context = &end;
  LOG_READ_RESULT result = read_log_lines(
      path, options.max_file_bytes, [&reader](std::string_view line) { reader.add_line(line); });
  TRIAGE_FILE_ROW row;
  row.path = path;
  // row.task stays false and row.error is set, which is how the row formats tell an unreadable
  // file from one without a run.
  if (!result.opened) {
    triage.unreadable += 1;
    if (triage.unreadable_examples.size() < 10) {
      triage.unreadable_examples.push_back(path + ": " + result.error);
    }
    row.error = result.error;
    file_done(options, row);
    if (options.progress) show_progress(triage, false);
    return;
  }
  // keep_run fills `end` while the reader works, so count_end may only look at it once finish()
  // has returned.
  reader.finish();
  triage.bytes += static_cast<double>(result.bytes);
  if (result.damaged) triage.damaged += 1;
  if (result.truncated) triage.truncated += 1;
  count_end(end, result, triage, row);
  file_done(options, row);
  if (options.progress) show_progress(triage, false);
}

void triage_path(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage) {
  walk(path, options, triage, 0);
}

// Does the work of triage_file for text already in memory. No row is reported, and only the flags
// for emptiness and binary content can apply, since there is no file that could be damaged or cut.
void triage_text(const std::string& text, TRIAGE& triage) {
  triage.files += 1;
  triage.bytes += static_cast<double>(text.size());
  FILE_END end;
  RUN_READER reader(false);
  reader.on_run = keep_run;
  reader.on_run_context = &end;
  size_t at = 0;
  while (at < text.size()) {
    size_t stop = text.find('\n', at);
    if (stop == std::string::npos) stop = text.size();
    // A longer line is cut at kMaxLineBytes and its rest is dropped; `at` still moves past the
    // whole line, so the rest is not taken for a new one.
    reader.add_line(std::string_view(text).substr(at, std::min(stop - at, kMaxLineBytes)));
    // Moves past the newline, or to size + 1 when there was none; either way the loop ends. Text
    // that ends in a newline yields no extra empty line.
    at = stop + 1;
  }
  reader.finish();
  LOG_READ_RESULT read;
  read.bytes = text.size();
  // A NUL byte is the sign of binary content here. It only matters if no run was found.
  read.binary = text.find('\0') != std::string::npos;
  TRIAGE_FILE_ROW row;
  row.path = "(text)";
  count_end(end, read, triage, row);
}

std::string format_triage_text(const TRIAGE& triage) {
  long total = task_total(triage);
  std::string out = "Triage of " + std::to_string(triage.files) +
                    " files: " + std::to_string(total) + " tasks, " + std::to_string(triage.runs) +
                    " runs";
  out += "; " + std::to_string(triage.unreadable) + " unreadable, " +
         std::to_string(triage.damaged) + " damaged, " + std::to_string(triage.truncated) +
         " read at head and tail (longer than the limit), " + std::to_string(triage.empty) +
         " without a run\n";
  // Unknown is what remains after the three counted outcomes, so it is right only as long as
  // count_row raises at most one of them per task.
  out += "Tasks: " + std::to_string(triage.succeeded) + " succeeded, " +
         std::to_string(triage.lost) + " lost (finished with an error), " +
         std::to_string(triage.delayed) + " delayed (temporary exit, restarted later), " +
         std::to_string(total - triage.succeeded - triage.lost - triage.delayed) + " unknown\n\n";
  // snprintf cuts what does not fit, so only the table lines and the count columns are built here.
  // Causes, messages and host facts can be long and are appended to `out` directly.
  char row[320];
  snprintf(row, sizeof row, "%-52s %8s %7s %6s %6s %7s\n", "how the task ended", "tasks", "share",
           "lost", "delayed", "runs");
  out += row;
  for (const auto& [name, klass] : ordered(triage)) {
    snprintf(row, sizeof row, "%-52s %8ld %7s %6ld %6ld %7ld\n", name.c_str(), klass->tasks,
             percent(klass->tasks, total).c_str(), klass->lost, klass->delayed, klass->runs);
    out += row;
  }
  out += "\nFailure rates by VirtualBox version (lost, delayed):\n";
  for (const auto& [version, count] : by_count(triage.virtualbox_tasks)) {
    out += "   " + version + ": " + std::to_string(count) + " tasks, lost " +
           rate_text(triage.virtualbox_lost.get(version), count) + ", delayed " +
           rate_text(triage.virtualbox_delayed.get(version), count) + "\n";
  }
  out += "Failure rates by vmpilot version (lost, delayed):\n";
  for (const auto& [version, count] : by_count(triage.vmpilot_tasks)) {
    out += "   " + version + ": " + std::to_string(count) + " tasks, lost " +
           rate_text(triage.vmpilot_lost.get(version), count) + ", delayed " +
           rate_text(triage.vmpilot_delayed.get(version), count) + "\n";
  }
  // The second pass uses the same order as the table above, so the details can be followed from
  // top to bottom.
  for (const auto& [name, klass] : ordered(triage)) {
    out += "\n== " + name + " (" + std::to_string(klass->tasks) + " tasks, " +
           percent(klass->tasks, total) + "; " + std::to_string(klass->lost) + " lost, " +
           std::to_string(klass->delayed) + " delayed)\n";
    out += "   exit statuses: " + statuses_text(klass->statuses) + "\n";
    out += "   causes:\n";
    for (const TRIAGE_CAUSE* cause : ordered_causes(*klass)) {
      std::string count = (cause->over_count > 0 ? "~" : "") + std::to_string(cause->tasks);
      snprintf(row, sizeof row, "%9s  ", count.c_str());
      out += row + cause->cause + "\n";
      out += "             lost " + std::to_string(cause->lost) + ", delayed " +
             std::to_string(cause->delayed) + "; exit statuses " + statuses_text(cause->statuses) +
             "\n";
      out +=
          "             VirtualBox: " + version_rates(cause->virtualbox, triage.virtualbox_tasks) +
          "\n";
      out += "             vmpilot: " + version_rates(cause->vmpilot, triage.vmpilot_tasks) + "\n";
      for (const std::string& example : cause->examples) {
        out += "             e.g. " + example + "\n";
      }
    }
    out += "   messages:\n";
    for (const TOP_LIST::ENTRY& entry : klass->messages.entries()) {
      snprintf(row, sizeof row, "%9s  ", count_text(entry).c_str());
      out += row + entry.item + "\n";
    }
    out += "   VirtualBox (share of that version's tasks): " +
           version_rates(klass->virtualbox, triage.virtualbox_tasks) + "\n";
    out += "   vmpilot (share of that version's tasks): " +
           version_rates(klass->vmpilot, triage.vmpilot_tasks) + "\n";
    if (klass->host_facts.size() > 0) {
      out += "   host facts:\n";
      for (const TOP_LIST::ENTRY& entry : klass->host_facts.entries()) {
        snprintf(row, sizeof row, "%9s  ", count_text(entry).c_str());
        out += row + entry.item + "\n";
      }
    }
  }
  // Killed and refused runs are shown even when no task has an unknown end: they belong to tasks
  // whose last run may well have succeeded.
  if (!triage.unknown_kinds.empty() || triage.killed_runs > 0 || triage.refused_runs > 0) {
    out += "\nUnknown ends:\n";
    for (const auto& [kind, count] : triage.unknown_kinds) {
      out += "   " + std::to_string(count) + "  " + kind + "\n";
    }
    out += "Runs killed (no closing line, a later run followed): " +
           std::to_string(triage.killed_runs) + "\n";
    out += "Runs refused the slot lock while another vmpilot ran: " +
           std::to_string(triage.refused_runs) + "\n";
  }
  if (!triage.unreadable_examples.empty()) {
    out += "\nunreadable:\n";
    for (const std::string& example : triage.unreadable_examples) out += "   " + example + "\n";
  }
  out += "\n(~: approximate count in a bounded top list)\n";
  return out;
}

std::string format_triage_json(const TRIAGE& triage) {
  long total = task_total(triage);
  std::string out = "{\"files\": " + std::to_string(triage.files);
  out += ", \"tasks\": " + std::to_string(total);
  out += ", \"runs\": " + std::to_string(triage.runs);
  out += ", \"unreadable\": " + std::to_string(triage.unreadable);
  out += ", \"damaged\": " + std::to_string(triage.damaged);
  out += ", \"truncated\": " + std::to_string(triage.truncated);
  out += ", \"without_run\": " + std::to_string(triage.empty);
  // The byte total is held as a double; the cast prints it as a whole number without a decimal
  // part.
  out += ", \"bytes\": " + std::to_string(static_cast<long long>(triage.bytes));
  out += ", \"succeeded\": " + std::to_string(triage.succeeded);
  out += ", \"lost\": " + std::to_string(triage.lost);
  out += ", \"delayed\": " + std::to_string(triage.delayed);
  out += ", \"killed_runs\": " + std::to_string(triage.killed_runs);
  out += ", \"refused_runs\": " + std::to_string(triage.refused_runs);
  out += ", \"unknown\": {";
  bool first_kind = true;
  for (const auto& [kind, count] : triage.unknown_kinds) {
    out += (first_kind ? "" : ", ") + clean_json_string(kind) + ": " + std::to_string(count);
    first_kind = false;
  }
  out += "}";
  out +=
      ",\n \"virtualbox\": " + json_fleet_versions(triage.virtualbox_tasks, triage.virtualbox_lost,
                                                   triage.virtualbox_delayed);
  out += ",\n \"vmpilot\": " +
         json_fleet_versions(triage.vmpilot_tasks, triage.vmpilot_lost, triage.vmpilot_delayed);
  out += ",\n \"classes\": [";
  bool first = true;
  for (const auto& [name, klass] : ordered(triage)) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    char share[32];
    snprintf(share, sizeof share, "%.6f",
             total > 0 ? static_cast<double>(klass->tasks) / total : 0);
    out +=
        "{\"class\": " + clean_json_string(name) + ", \"tasks\": " + std::to_string(klass->tasks) +
        ", \"share\": " + share + ", \"runs\": " + std::to_string(klass->runs) +
        ", \"lost\": " + std::to_string(klass->lost) +
        ", \"delayed\": " + std::to_string(klass->delayed) +
        ", \"exit_statuses\": " + json_statuses(klass->statuses) +
        ", \"virtualbox_rates\": " + json_counts_rates(klass->virtualbox, triage.virtualbox_tasks) +
        ", \"vmpilot_rates\": " + json_counts_rates(klass->vmpilot, triage.vmpilot_tasks) +
        ", \"causes\": [";
    bool first_cause = true;
    for (const TRIAGE_CAUSE* cause : ordered_causes(*klass)) {
      out += first_cause ? "\n    " : ",\n    ";
      first_cause = false;
      out += "{\"cause\": " + clean_json_string(cause->cause) +
             ", \"tasks\": " + std::to_string(cause->tasks) +
             ", \"approximate\": " + (cause->over_count > 0 ? "true" : "false") +
             ", \"lost\": " + std::to_string(cause->lost) +
             ", \"delayed\": " + std::to_string(cause->delayed) +
             ", \"exit_statuses\": " + json_statuses(cause->statuses) + ", \"virtualbox_rates\": " +
             json_counts_rates(cause->virtualbox, triage.virtualbox_tasks) +
             ", \"vmpilot_rates\": " + json_counts_rates(cause->vmpilot, triage.vmpilot_tasks) +
             ", \"examples\": [";
      for (size_t i = 0; i < cause->examples.size(); ++i) {
        out += (i ? ", " : "") + clean_json_string(cause->examples[i]);
      }
      out += "]}";
    }
    out += "], \"messages\": " + json_top(klass->messages) +
           ", \"versions\": " + json_top(klass->versions) +
           ", \"host_facts\": " + json_top(klass->host_facts) + "}";
  }
  // Without classes the array stays "[]" on one line; otherwise the bracket goes on a line of its
  // own.
  out += first ? "]" : "\n]";
  out += ", \"unreadable_examples\": [";
  for (size_t i = 0; i < triage.unreadable_examples.size(); ++i) {
    out += (i ? ", " : "") + clean_json_string(triage.unreadable_examples[i]);
  }
  return out + "]}\n";
}

// Writes a long format: one value per line, with the class's own columns repeated at the front, so
// that a spreadsheet can filter on "what". For a class x with 3 of 24 tasks, 5 runs and 2 lost,
// one line reads x,3,0.125000,5,lost,,2,false.
std::string format_triage_csv(const TRIAGE& triage) {
  long total = task_total(triage);
  std::string out = "class,tasks,share,runs,what,value,count,approximate\n";
  for (const auto& [name, klass] : ordered(triage)) {
    char share[32];
    snprintf(share, sizeof share, "%.6f",
             total > 0 ? static_cast<double>(klass->tasks) / total : 0);
    std::string head = csv_field(name) + "," + std::to_string(klass->tasks) + "," + share + "," +
                       std::to_string(klass->runs) + ",";
    // The value column is empty for the three totals, and they are exact, so approximate is always
    // false here.
    out += head + "total,," + std::to_string(klass->tasks) + ",false\n";
    out += head + "lost,," + std::to_string(klass->lost) + ",false\n";
    out += head + "delayed,," + std::to_string(klass->delayed) + ",false\n";
    for (const TRIAGE_CAUSE* cause : ordered_causes(*klass)) {
      out += head + "cause," + csv_field(cause->cause) + "," + std::to_string(cause->tasks) + "," +
             (cause->over_count > 0 ? "true" : "false") + "\n";
    }
    auto rows = [&](const char* what, const TOP_LIST& list) {
      for (const TOP_LIST::ENTRY& entry : list.entries()) {
        out += head + what + "," + csv_field(entry.item) + "," + std::to_string(entry.count) + "," +
               (entry.over_count > 0 ? "true" : "false") + "\n";
      }
    };
    rows("exit_status", klass->statuses);
    rows("message", klass->messages);
    rows("virtualbox", klass->versions);
    rows("host_fact", klass->host_facts);
  }
  return out;
}

// The columns must stay in the order in which format_file_row_csv writes its fields.
const char kTriageFilesCsvHeader[] =
    "file,class,cause,outcome,exit_status,virtualbox,vmpilot,runs,error\n";

std::string format_file_row_csv(const TRIAGE_FILE_ROW& row) {
  // The class column also says why a file is no task: it could not be read, or it was read but
  // held no run.
  std::string klass = row.task ? row.klass : row.error.empty() ? "(no run)" : "(unreadable)";
  return csv_field(row.path) + "," + csv_field(klass) + "," + csv_field(row.cause) + "," +
         (row.task ? outcome_name(row.outcome) : "") + "," +
         (row.has_status ? std::to_string(row.status) : "") + "," + csv_field(row.virtualbox) +
         "," + csv_field(row.vmpilot) + "," + std::to_string(row.runs) + "," +
         csv_field(row.error) + "\n";
}

// Writes one complete object and a newline, so rows can be streamed and parsed line by line.
// Unlike the CSV, it writes null for a missing value, which keeps it apart from real text.
std::string format_file_row_json(const TRIAGE_FILE_ROW& row) {
  auto or_null = [](const std::string& text) {
    return text.empty() ? std::string("null") : clean_json_string(text);
  };
  std::string out = "{\"file\": " + clean_json_string(row.path);
  out += ", \"task\": " + std::string(row.task ? "true" : "false");
  out += ", \"class\": " + or_null(row.klass);
  out += ", \"cause\": " + or_null(row.cause);
  out += ", \"outcome\": " + (row.task ? clean_json_string(outcome_name(row.outcome)) : "null");
  out += ", \"exit_status\": " + (row.has_status ? std::to_string(row.status) : "null");
  out += ", \"virtualbox\": " + or_null(row.virtualbox);
  out += ", \"vmpilot\": " + or_null(row.vmpilot);
  out += ", \"runs\": " + std::to_string(row.runs);
  out += ", \"error\": " + or_null(row.error) + "}\n";
  return out;
}

namespace {

// The text repeats what run_triage_command does: its options, and as plain numbers the exit codes
// that the code returns through named constants. A change to either has to be made here too.
const char kTriageUsage[] =
    "Usage: vmpilot-check triage [--json | --csv] [--files] [--html FILE] [--max-file-mb N]\n"
    "                            FILE_OR_DIR...\n"
    "Reads many stderr.txt files (plain or gzip; directories are read whole) and\n"
    "tells how the tasks ended: tasks per end class with their share, lost and\n"
    "delayed tasks, and per class its causes (the failing VBoxManage command and\n"
    "error, with paths, names and numbers masked), exit statuses, example files and\n"
    "failure rates by VirtualBox and vmpilot version.\n"
    "  --json, --csv     machine-readable output instead of the table\n"
    "  --files           one row per file, with --json or --csv, written as it\n"
    "                    is read (JSON: one object a line), instead of the summary\n"
    "  --html FILE       also write the fleet as one self-contained HTML page\n"
    "  --max-file-mb N   read at most N MB of each file, uncompressed, at its head\n"
    "                    and tail (default 64)\n"
    "Only regular files are read. A progress line is shown on a terminal.\n"
    "Exit status: 0 every file was read, 6 some file could not be read (the others\n"
    "are still counted) or the page could not be written, 3 usage error.\n";

struct ROW_WRITER {
  // False means CSV; run_triage_command has already made sure that one of the two formats was
  // chosen.
  bool json = false;
};

// Writes the row as soon as its file is read, so the rows of a large fleet are not held in memory.
// `context` points to a ROW_WRITER that has to live until the walk is over.
void write_row(const TRIAGE_FILE_ROW& row, void* context) {
  const ROW_WRITER& writer = *static_cast<const ROW_WRITER*>(context);
  std::string line = writer.json ? format_file_row_json(row) : format_file_row_csv(row);
  fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

const char* triage_usage() { return kTriageUsage; }

int run_triage_command(const std::vector<std::string>& args) {
  bool json = false, csv = false, files = false;
  std::string html_path;
  TRIAGE_OPTIONS options;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kTriageUsage, stdout);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--csv") {
      csv = true;
    } else if (arg == "--files") {
      // Rows replace the summary on stdout, but the TRIAGE is still filled, so the HTML page and
      // the exit status work as usual.
      files = true;
    } else if (arg == "--html" && i + 1 < args.size()) {
      html_path = args[++i];
    } else if (arg.rfind("--html=", 0) == 0 && arg.size() > 7) {
      html_path = arg.substr(7);
    } else if (arg == "--max-file-mb" && i + 1 < args.size()) {
      char* end = nullptr;
      long megabytes = strtol(args[++i].c_str(), &end, 10);
      // The bound is kept in size_t: at most 2 GB where it has 32 bits.
      long most = sizeof(size_t) > 4 ? 65536 : 2047;
      // strtol leaves `end` at the first character it did not use, so "64x" is refused; an empty
      // text gives 0 and an overflowing number gives the largest long, and both fall outside the
      // range.
      if (!end || *end || megabytes <= 0 || megabytes > most) {
        fprintf(stderr, "vmpilot-check triage: --max-file-mb needs a number of MB\n%s",
                kTriageUsage);
        return kStoryExitUsage;
      }
      // The shift by 20 turns MB into bytes: 64 becomes 67108864. The range check above keeps the
      // result within size_t.
      options.max_file_bytes = static_cast<size_t>(megabytes) << 20;
    } else if (!arg.empty() && arg[0] == '-') {
      fprintf(stderr, "vmpilot-check triage: unknown option or missing value: %s\n%s", arg.c_str(),
              kTriageUsage);
      return kStoryExitUsage;
    } else {
      paths.push_back(arg);
    }
  }
  // The conditions are tried in order and only the first problem is reported.
  const char* problem = paths.empty()            ? "no file or directory given"
                        : json && csv            ? "--json and --csv exclude each other"
                        : files && !json && !csv ? "--files needs --json or --csv"
                                                 : nullptr;
  if (problem) {
    fprintf(stderr, "vmpilot-check triage: %s\n%s", problem, kTriageUsage);
    return kStoryExitUsage;
  }
  // Without a terminal the carriage returns would only clutter a captured stderr, so progress is
  // switched off.
  options.progress = isatty(STDERR_FILENO) != 0;
  ROW_WRITER writer{json};
  if (files) {
    if (csv) fputs(kTriageFilesCsvHeader, stdout);
    options.on_file = write_row;
    options.on_file_context = &writer;
  }
  TRIAGE triage;
  for (const std::string& path : paths) triage_path(path, options, triage);
  if (options.progress) {
    show_progress(triage, true);
    // Ends the line that show_progress keeps redrawing, so that later messages or the shell's
    // prompt start on a fresh one.
    fputs("\n", stderr);
  }
  if (!files) {
    std::string report = json  ? format_triage_json(triage)
                         : csv ? format_triage_csv(triage)
                               : format_triage_text(triage);
    fwrite(report.data(), 1, report.size(), stdout);
  }
  // Pushes the report out before the page is tried, so it is complete even if writing the page
  // fails.
  fflush(stdout);
  if (!html_path.empty()) {
    std::string page = format_triage_html(triage);
    FILE* out = fopen(html_path.c_str(), "wb");
    bool written = out && fwrite(page.data(), 1, page.size(), out) == page.size();
    // Buffered data may only reach the disk in fclose, so a full disk can show up here after
    // fwrite reported success.
    if (out && fclose(out) != 0) written = false;
    if (!written) {
      fprintf(stderr, "vmpilot-check triage: cannot write %s\n", html_path.c_str());
      return kStoryExitUnreadable;
    }
  }
  return triage.unreadable > 0 ? kStoryExitUnreadable : 0;
}
