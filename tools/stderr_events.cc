/*
 * Turns the standard error text of a job into one RUN_RECORD per run. add_line() classifies a line
 * by its prefix and opening words, route_to_intruder() may divert it when another process writes
 * into an open run, and process() applies the others to current_. close_run() then settles how the
 * run ended, from its closing line or else from the causes and calls collected on the way, and
 * hands the record out. Lines must come in file order, and finish() must follow the last one or
 * the run still open is not reported. The functions at the end turn a record into advice, a class
 * name and an outcome.
 */
#include "tools/stderr_events.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "codes/error_codes.h"
#include "codes/job_end.h"

namespace {

using std::string_view;

// Works on plain chars of either sign and ignores the locale, unlike isdigit().
bool digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(string_view text, string_view start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool contains(string_view text, string_view part) { return text.find(part) != string_view::npos; }

// The caller must have checked that both characters exist and are digits.
int two_digits(string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// "HH:MM:SS" at `at`: the second of the day, or -1.
int time_of_day(string_view text, size_t at) {
  if (text.size() < at + 8) return -1;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!digit(text[at + i])) return -1;
  }
  if (text[at + 2] != ':' || text[at + 5] != ':') return -1;
  // "01:02:03" gives 3600 + 120 + 3 = 3723.
  return two_digits(text, at) * 3600 + two_digits(text, at + 3) * 60 + two_digits(text, at + 6);
}

// Days since 1970-01-01 of a civil date.
long days_from_civil(int year, int month, int day) {
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps it out of the month lengths.
  year -= month <= 2;
  // Rounds down for negative years too; plain division would round towards zero. An era is 400
  // years, or 146097 days.
  long era = (year >= 0 ? year : year - 399) / 400;
  long year_of_era = year - era * 400;
  // Months count from March here: March is 0 and adds 0 days, April is 1 and adds (153 + 2) / 5 =
  // 31.
  long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // The constant makes 1970-01-01 day 0: era 4 gives 584388, the day within it is 135080, and
  // their sum is 719468.
  return era * 146097 + day_of_era - 719468;
}

// " (pid):" at `at`; the position after it, or 0.
size_t pid_part(string_view text, size_t at, int& pid) {
  // The shortest match, " (1):", has five characters. A match therefore ends at 5 or later, which
  // leaves 0 free to mean failure.
  if (text.size() < at + 5 || text[at] != ' ' || text[at + 1] != '(') return 0;
  size_t i = at + 2;
  long value = 0;
  while (i < text.size() && digit(text[i]) && i < at + 12) value = value * 10 + (text[i++] - '0');
  // Needs at least one digit and "):" right after the digits. The loop above takes at most ten, so
  // an eleventh digit fails the comparison here.
  if (i == at + 2 || i + 1 >= text.size() + 1 || text.compare(i, 2, "):") != 0) return 0;
  pid = static_cast<int>(value);
  return i + 2;
}

// Accepts a prefix with or without a date. `out` is unchanged when this returns false, since
// pid_part() stores the pid only on success and nothing after that fails.
bool read_prefix(string_view line, LOG_LINE& out) {
  if (line.empty() || !digit(line[0])) return false;
  size_t after = 0;
  // "YYYY-MM-DD HH:MM:SS (pid):"
  if (line.size() >= 19 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && digit(line[1]) &&
      digit(line[2]) && digit(line[3]) && digit(line[5]) && digit(line[6]) && digit(line[8]) &&
      digit(line[9])) {
    int second = time_of_day(line, 11);
    // A line that opens with a date is not tried again as the short form.
    if (second < 0) return false;
    after = pid_part(line, 19, out.pid);
    if (!after) return false;
    int year = atoi(std::string(line.substr(0, 4)).c_str());
    out.day = days_from_civil(year, two_digits(line, 5), two_digits(line, 8));
    out.has_date = true;
    out.second_of_day = second;
  } else {
    int second = time_of_day(line, 0);
    if (second < 0) return false;
    after = pid_part(line, 8, out.pid);
    if (!after) return false;
    // This form carries no day: process() supplies the last one it saw.
    out.second_of_day = second;
  }
  out.has_prefix = true;
  string_view text = line.substr(after);
  // Only one space is removed, so text indented further keeps the rest. A bare prefix leaves the
  // text empty, and process() takes that as a sign that a start failure's message may follow.
  if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  out.text = text;
  return true;
}

// Pairs the opening words of a message with the kJobEnd reason it stands for. The tables are
// searched in order and the first match decides, so a longer opening has to stand before a shorter
// one that it begins with.
struct CAUSE {
  const char* start;  // the text starts with this
  int reason;
};

// Lines that tell how an older run ended, prefixed lines first.
constexpr CAUSE kPrefixedCauses[] = {
    {"VM Premature Shutdown Detected.", kJobEndPrematureShutdown},
    {"Virtual machine exited.", kJobEndVmExited},
    {"ERROR: VM reports there is not enough memory", kJobEndGuestOutOfMemory},
    {"NOTE: VirtualBox has failed to allocate enough memory to continue.", kJobEndHostOutOfMemory},
    {"NOTE: VM failed to enter an online state", kJobEndNotOnline},
    {"ERROR: VM task failed to pause", kJobEndUnmanageable},
    {"ERROR: VM task failed to resume", kJobEndUnmanageable},
    {"ERROR: Checkpoint maintenance failed", kJobEndCheckpointFailed},
    {"Could not detect VM Hypervisor.", kJobEndNoHypervisor},
    {"Could not communicate with VM Hypervisor.", kJobEndHypervisorSilent},
    {"Invalid configuration detected.", kJobEndBadConfiguration},
    {"Incompatible version of VirtualBox detected.", kJobEndBadVersion},
    {"can't parse job file:", kJobEndBadJobFile},
    {"Option ", kJobEndBadCommandLine},           // "Option --x needs a value; none was given."
    {"Can't acquire lockfile", kJobEndLockHeld},  // only the "- exiting" form
    {"No heartbeat from client", kJobEndClientLost},
    {"ZOREN client no longer exists", kJobEndClientLost},
    {"Client asked to quit.", kJobEndQuit},
    {"Client asked to abort the task.", kJobEndAborted},
};

// The texts a start failure prints below a bare prefix.
constexpr CAUSE kStartFailureCauses[] = {
    {"ZOREN will be notified that it needs to clean up", kJobEndEnvironmentCleanup},
    {"NOTE: VM was already running.", kJobEndEnvironmentCleanup},
    {"NOTE: VM session lock error encountered.", kJobEndEnvironmentCleanup},
    {"VboxSvc crashed while attempting to restore", kJobEndServiceCrashed},
    {"NOTE: ZOREN has detected that your computer's processor supports", kJobEndVtDisabled},
    {"NOTE: VirtualBox has reported an improperly configured", kJobEndVtUnsupported},
    {"NOTE: VirtualBox hypervisor reports that another hypervisor has locked", kJobEndVtInUse},
    {"NOTE: VirtualBox has failed to allocate enough memory to start", kJobEndHostOutOfMemory},
};

// Compared with the whole line, so text that merely mentions a signal is not taken for a crash.
constexpr const char* kSignalReports[] = {"SIGILL: illegal instruction", "SIGABRT: abort called",
                                          "SIGBUS: bus error", "SIGSEGV: segmentation violation",
                                          "SIGSYS: system call given invalid argument"};

string_view trim_left(string_view text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
  return text;
}

// Sorts by first letter, then by opening words. A case that returns ends the search; one that
// breaks goes on to kPrefixedCauses. A new cause whose first letter has a returning case, such as
// 'S' or 'P', would not be found until that case breaks instead.
void classify_prefixed(LOG_LINE& out) {
  string_view t = out.text;
  if (t.empty()) return;
  switch (t[0]) {
    case 'v':
      if (starts_with(t, "vmpilot (") && contains(t, "): starting")) out.kind = kLineBanner;
      return;
    case 'D':
      // Has to precede the general "Detected: " test below, which would otherwise file the
      // VirtualBox version as a plain host fact.
      if (starts_with(t, "Detected: VirtualBox ")) {
        out.kind = kLineVersion;
      } else if (starts_with(t, "Detected: ") && !starts_with(t, "Detected: Minimum")) {
        out.kind = kLineHostFact;
      } else if (starts_with(t, "Disabling network access for VM.")) {
        out.kind = kLineNetworkOff;
      } else if (starts_with(t, "Deregistering VM.")) {
        out.kind = kLineTeardown;
      }
      return;
    case 'C':
      if (starts_with(t, "Create VM.")) {
        out.kind = kLineBuild;
      } else if (starts_with(t, "Checkpoint completed.")) {
        out.kind = kLineCheckpoint;
      } else if (starts_with(t, "Client asked to suspend the task.")) {
        out.kind = kLineSuspend;
      } else if (starts_with(t, "Client asked to resume the task.")) {
        out.kind = kLineResume;
      } else if (starts_with(t, "Client asked to suspend network access.")) {
        out.kind = kLineNetworkOff;
      } else if (starts_with(t, "Client asked to resume network access.")) {
        out.kind = kLineNetworkOn;
      } else if (starts_with(t, "Client asked to re-read the preferences.")) {
        out.kind = kLinePreferences;
      }
      break;
    case 'R':
      if (starts_with(t, "Register VM.")) {
        out.kind = kLineBuild;
      } else if (starts_with(t, "Restore from previously saved snapshot.")) {
        out.kind = kLineRestore;
      } else if (starts_with(t, "Result code ")) {
        out.kind = kLineError;
      }
      return;
    case 'S':
      if (starts_with(t, "Starting VM.")) {
        out.kind = kLineStart;
      } else if (starts_with(t, "Successfully started VM.")) {
        out.kind = kLineStarted;
      }
      return;
    case 'E':
      if (starts_with(t, "Enabling network access for VM.")) {
        out.kind = kLineNetworkOn;
      } else if (starts_with(t, "Error in ")) {
        out.kind = kLineError;
      }
      // "ERROR: ..." lines come through here unclassified and still have to be looked up among the
      // causes.
      if (out.kind != kLineOther) return;
      break;
    case 'V':
      if (starts_with(t, "VM state change detected. (old = '")) {
        // The order matters: a change to 'paused' is a suspension, 'paused' to 'running' a
        // resumption, and a change to 'running' from another state means the VM came online.
        if (contains(t, "new = 'paused'")) {
          out.kind = kLineSuspend;
        } else if (contains(t, "old = 'paused', new = 'running'")) {
          out.kind = kLineResume;
        } else if (contains(t, "new = 'running'")) {
          out.kind = kLineOnline;
        } else {
          out.kind = kLineVmState;
        }
        return;
      }
      break;
    case 'P':
      if (starts_with(t, "Preference change detected")) {
        out.kind = kLinePreferences;
      } else if (starts_with(t, "Powering off VM.")) {
        out.kind = kLineTeardown;
      }
      return;
    case 'G':
      if (starts_with(t, "Guest Log:")) out.kind = kLineGuest;
      return;
    case 'W':
      if (starts_with(t, "WARNING: The vboxdrv kernel module") ||
          starts_with(t, "WARNING: Please update/recompile") ||
          starts_with(t, "WARNING: Communication with VM Hypervisor failed")) {
        out.kind = kLineHostFact;
      }
      return;
    case 'J':
      if (starts_with(t, kJobEndedMarker)) out.kind = kLineClosing;
      return;
    case 'c':
      if (starts_with(t, "called zoren_finish(")) {
        out.kind = kLineFinishCall;
        // The number starts after the 20 characters of "called zoren_finish(". It is copied into a
        // string because atoi() needs a terminating NUL, which a view does not promise.
        out.finish_status = atoi(std::string(t.substr(20, 12)).c_str());
        return;
      }
      break;
    default:
      break;
  }
  for (const CAUSE& cause : kPrefixedCauses) {
    if (starts_with(t, cause.start)) {
      // The same opening also begins the message of a process that waits for the lock, and waiting
      // does not end a run.
      if (cause.reason == kJobEndLockHeld && !contains(t, "- exiting")) {
        out.kind = kLineLockWait;
        return;
      }
      // "Option " alone is too general to prove a bad command line, so other lines that begin with
      // it get no cause.
      if (cause.reason == kJobEndBadCommandLine && !contains(t, "needs a value")) return;
      out.kind = kLineEndCause;
      out.end_reason = cause.reason;
      return;
    }
  }
  // Reached when no cause matched: process() keeps such a line as last_error_, the fallback
  // explanation of an end.
  if (starts_with(t, "ERROR: ") || starts_with(t, "NOTE: ")) out.kind = kLineError;
}

// Seconds since 1970-01-01, or -1 when the day or the time is unknown. A time of day without a day
// counts as unknown.
double when(const LOG_LINE& line, long day) {
  if (line.second_of_day < 0 || day < 0) return -1;
  return static_cast<double>(day) * 86400 + line.second_of_day;
}

// "12.5 s" with the unit " s" gives 12.5; a text without the unit gives -1.
double number_before(string_view text, string_view unit) {
  size_t end = text.find(unit);
  if (end == string_view::npos) return -1;
  return atof(std::string(text.substr(0, end)).c_str());
}

}  // namespace

// A line with a readable prefix is sorted by classify_prefixed(). Without one it is a closing
// line, a crash report or a continuation, and process() interprets a continuation by what came
// before it.
LOG_LINE classify_line(string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LOG_LINE out;
  if (read_prefix(line, out)) {
    classify_prefixed(out);
    return out;
  }
  out.text = line;
  out.kind = kLineContinuation;
  if (starts_with(line, kJobEndedMarker)) {
    out.kind = kLineClosing;  // the fixed form after a fatal signal or from the tick
    return out;
  }
  if (!line.empty() && line[0] == 'S') {
    for (const char* report : kSignalReports) {
      if (line == report) out.kind = kLineCrash;
    }
  }
  return out;
}

// Splits "words (detail); exit status 1; run time 12.5 s" into its fields. Returns false only when
// the marker is missing; a field the line does not have keeps the value `fields` came with, and an
// unknown field is passed over.
bool parse_closing_line(string_view text, CLOSING_FIELDS& fields) {
  if (!starts_with(text, kJobEndedMarker)) return false;
  text.remove_prefix(strlen(kJobEndedMarker));
  // The words end at the detail or at the first field, whichever comes first, or at the end of the
  // text.
  size_t words_end = text.find_first_of("(;");
  if (words_end == string_view::npos) words_end = text.size();
  string_view words = text.substr(0, words_end);
  while (!words.empty() && words.back() == ' ') words.remove_suffix(1);
  fields.words = std::string(words);
  fields.reason = job_end_reason_from_words(words.data(), words.size());
  text.remove_prefix(words_end);
  if (starts_with(text, "(")) {
    // The detail may hold parentheses of its own: it ends at the last ")"
    // before the exit status field.
    size_t status_at = text.find("); exit status ");
    size_t restart_at = text.find("); restart in ");
    // npos is the largest size_t, so the minimum picks the marker that exists, or the earlier one
    // when both do.
    size_t end = std::min(status_at, restart_at);
    if (end == string_view::npos) end = text.rfind(')');
    // The detail is never closed: the words and the reason already read still stand.
    if (end == string_view::npos) return true;
    fields.detail = std::string(text.substr(1, end - 1));
    text.remove_prefix(end + 1);
  }
  // "; name value unit" fields.
  while (starts_with(text, "; ")) {
    text.remove_prefix(2);
    size_t end = text.find("; ");
    string_view field = text.substr(0, end);
    if (starts_with(field, "restart in ")) {
      // A delay without its unit becomes -1, which run_outcome() reads as no delay.
      fields.restart_delay = static_cast<int>(number_before(field.substr(11), " s"));
    } else if (starts_with(field, "exit status ")) {
      fields.has_status = true;
      fields.status = atoi(std::string(field.substr(12)).c_str());
      constexpr std::string_view kClientSees = " (the client sees ";
      size_t sees = field.find(kClientSees);
      // "exit status 1 (the client sees 2)" stores 1 as the status and 2 as the client's view of
      // it.
      if (sees != string_view::npos) {
        fields.client_status = atoi(std::string(field.substr(sees + kClientSees.size())).c_str());
      }
    } else if (starts_with(field, "run time ")) {
      fields.run_seconds = number_before(field.substr(9), " s");
    } else if (starts_with(field, "CPU time ")) {
      fields.cpu_seconds = number_before(field.substr(9), " s");
    } else if (contains(field, " checkpoint")) {
      // The count leads the field and atoi() stops at the space, so "3 checkpoints" gives 3.
      fields.checkpoints = atoi(std::string(field).c_str());
    } else if (contains(field, " not delivered") && contains(field, " trickle-up")) {
      fields.trickle_ups_left = atoi(std::string(field).c_str());
    }
    if (end == string_view::npos) break;
    // Leaves the "; " in front of the next field, which is what the loop condition tests for.
    text.remove_prefix(end);
  }
  return true;
}

// Gives "aborted" for "(old = 'running', new = 'aborted')", at most 40 bytes of it, and "" when
// the new state is missing or its quote is not closed.
std::string vm_state_of(string_view text) {
  size_t at = text.find("new = '");
  if (at == string_view::npos) return "";
  at += 7;
  size_t end = text.find('\'', at);
  if (end == string_view::npos) return "";
  return std::string(text.substr(at, std::min<size_t>(end - at, 40)));
}

bool vm_state_is_crash(string_view state) {
  return state == "aborted" || state == "gurumeditation" || state == "stuck";
}

namespace {

// The verb of a VBoxManage command line: the first word after the program
// that is not an option ("startvm" of "VBoxManage -q startvm NAME ...").
std::string command_verb(string_view command) {
  command = trim_left(command);
  size_t at = command.find(' ');
  // Starts after the first space, so the program name is skipped; a command without a further word
  // that is no option gives "".
  while (at != string_view::npos) {
    while (at < command.size() && command[at] == ' ') ++at;
    size_t end = command.find(' ', at);
    string_view word = command.substr(at, end == string_view::npos ? string_view::npos : end - at);
    if (!word.empty() && word[0] != '-') return std::string(word.substr(0, 40));
    at = end;
  }
  return "";
}

}  // namespace

// The reader owns intruder_. It is still set here only if reading stopped without finish().
RUN_READER::~RUN_READER() { delete intruder_; }

// Clears what belongs to one run; a new per-run member has to be reset here too, or it leaks into
// the next run. last_day_, line_number_ and the intruder's state belong to the whole file and
// stay. block_verb_ and block_error_ are cleared when an error block opens.
void RUN_READER::start_run(int pid, double at) {
  current_ = RUN_RECORD();
  current_.pid = pid;
  current_.started_at = at;
  have_run_ = true;
  seen_online_ = false;
  cause_reason_ = 0;
  cause_text_.clear();
  finish_called_ = false;
  finish_status_ = 0;
  crashed_ = false;
  last_error_.clear();
  tail_.clear();
  after_bare_prefix_ = false;
  block_state_ = 0;
  block_committed_ = false;
  in_vm_log_ = false;
  teardown_seen_ = false;
}

void RUN_READER::add_event(LINE_KIND kind, double at, string_view text) {
  // Once the list is full new events are counted but not stored, so the first event, which
  // process() checks for a banner, stays in place.
  if (current_.events.size() >= kMaxEvents) {
    current_.dropped_events += 1;
    return;
  }
  RUN_EVENT event;
  event.kind = kind;
  event.at = at;
  event.text = std::string(text.substr(0, 300));
  event.line = line_number_;
  current_.events.push_back(std::move(event));
}

// Keeps the last kMaxUnplaced texts, which close_run() shows when it cannot tell how the run
// ended.
void RUN_READER::remember_tail(string_view line) {
  if (tail_.size() >= kMaxUnplaced) tail_.erase(tail_.begin());
  tail_.emplace_back(line.substr(0, 300));
}

// Settles the end of the open run and hands it out; without an open run it does nothing.
// `followed` says that another run came after this one. If there is no closing line, a crash
// outranks a finish call, and a finish call outranks a temporary cause.
void RUN_READER::close_run(bool followed) {
  if (!have_run_) return;
  RUN_RECORD& run = current_;
  if (!run.from_closing_line) {
    // The older form: the lines the ends have always printed.
    if (crashed_) {
      run.ended = true;
      run.reason = kJobEndCrash;
      run.end_message = cause_text_;
    } else if (finish_called_) {
      run.ended = true;
      run.has_status = true;
      run.status = finish_status_;
      int cause = cause_reason_;
      if (cause != 0 && job_end_kind(cause) == kJobEndKindTemporary &&
          cause != kJobEndHostOutOfMemory) {
        // The run got as far as a finish after the earlier trouble. Running out of host memory is
        // the exception, as it can explain a finish too.
        cause = 0;  // a retry's cause does not explain a finish
      }
      if (cause != 0) {
        run.reason = cause;
      } else if (finish_status_ == kExitAborted) {
        run.reason = kJobEndAborted;
      } else if (finish_status_ == kExitSuccess) {
        run.reason = kJobEndComplete;
      } else {
        // With another status and no known cause, a VM that never started means a failed start.
        // One that did start leaves the reason at 0, and the run is then reported as not
        // explained.
        bool started = false;
        for (const RUN_EVENT& event : run.events) started |= event.kind == kLineStarted;
        run.reason = started ? 0 : kJobEndStartFailed;
      }
      // The cause's text is used even when its reason was set aside above.
      run.end_message = cause_reason_ ? cause_text_ : last_error_;
      if (run.reason == 0) run.ended = false;
    } else if (cause_reason_ != 0 && job_end_kind(cause_reason_) != kJobEndKindFinish) {
      // A temporary exit: the older form prints nothing after its cause.
      run.ended = true;
      // Reached only without a finish call. A cause of the finishing kind does not come here: it
      // needs that call to count as an end, so the run stays unexplained.
      run.reason = cause_reason_;
      run.end_message = cause_text_;
      // One day, in seconds. A held lock is left without this delay.
      if (run.reason != kJobEndLockHeld) run.restart_delay = 86400;
    }
    if (run.reason == 0) {
      run.ended = false;
      run.unplaced = tail_;
      if (!last_error_.empty() &&
          std::find(run.unplaced.begin(), run.unplaced.end(), last_error_) == run.unplaced.end()) {
        // The last error may be older than the lines kept in the tail; it is put in front because
        // it came before them.
        run.unplaced.insert(run.unplaced.begin(), last_error_);
      }
    }
  }
  if (run.checkpoints < 0) run.checkpoints = 0;
  // Marks a run that was cut off: its end is unknown, yet another run began.
  run.followed_by_run = followed && !run.ended;
  // The callback has to come before the move below, because `run` refers to current_.
  if (on_run) on_run(run, on_run_context);
  if (keep_runs_) runs_.push_back(std::move(current_));
  have_run_ = false;
  // Refused starts seen during the run come after it.
  for (RUN_RECORD& refused : refused_runs_) {
    if (on_run) on_run(refused, on_run_context);
    if (keep_runs_) runs_.push_back(std::move(refused));
  }
  refused_runs_.clear();
}

// Takes over the runs of a start that was refused because the lock was held, and drops its reader.
// intruder_ must be set.
void RUN_READER::finish_refused() {
  // Closes the inner reader's open run, which runs() would lack otherwise.
  intruder_->finish();
  for (const RUN_RECORD& run : intruder_->runs()) {
    // At most 8 refused starts are kept for one owner run, so a host that keeps retrying cannot
    // fill the memory.
    if (refused_runs_.size() >= 8) break;
    RUN_RECORD copy = run;
    copy.refused = true;
    refused_runs_.push_back(std::move(copy));
  }
  delete intruder_;
  intruder_ = nullptr;
  intruder_lines_.clear();
  intruder_refused_ = false;
}

// Ends the owner's run and makes the intruder's the current one. It closes the first run before
// the replay, so that the first replayed line opens a new run instead of being routed aside again.
void RUN_READER::promote_intruder() {
  // The owner stopped writing and a new run began: the owner's run was
  // cut off. The new run's lines so far are read again as its own.
  std::vector<std::pair<size_t, std::string>> lines = std::move(intruder_lines_);
  delete intruder_;
  intruder_ = nullptr;
  intruder_lines_.clear();
  intruder_refused_ = false;
  close_run(true);
  // The replay sets line_number_ back to the older lines, so the present position is saved and
  // restored around it.
  size_t resume_at = line_number_;
  for (const auto& [number, text] : lines) add_line_at(number, text);
  line_number_ = resume_at;
}

// Decides whether a line belongs to another process that writes while the current run is open.
// Returns true when the line has been dealt with, false when the caller must still process it. A
// second process is held aside until it turns out to be a refused start or a run of its own.
bool RUN_READER::route_to_intruder(const LOG_LINE& line, string_view raw) {
  // Lines without a prefix stay with the owner: a refused start writes
  // none.
  if (!line.has_prefix || line.pid == current_.pid) return false;
  if (intruder_ && line.pid != intruder_pid_) {
    // A third process: the intruder, if not refused, was a run of its own.
    if (intruder_refused_) {
      // The line goes on below, where it opens a new intruder for the third process.
      finish_refused();
    } else {
      promote_intruder();
      // This line is not among the replayed ones, so the caller has to process it; it then starts
      // the third process's run.
      return false;
    }
  }
  if (!intruder_) {
    // A run that has its closing line is over: a new process is a new run.
    if (current_.from_closing_line) return false;
    intruder_ = new RUN_READER(true);
    intruder_->last_day_ = last_day_;  // its lines may carry only a time of day
    intruder_pid_ = line.pid;
  }
  // The inner reader builds the record in case the start is refused; the raw lines kept below
  // serve the other case, where they are replayed.
  intruder_->add_line_at(line_number_, raw);
  if (intruder_lines_.size() < kMaxIntruderLines) {
    intruder_lines_.emplace_back(line_number_, std::string(raw));
  }
  if (line.kind == kLineLockWait ||
      (line.kind == kLineEndCause && line.end_reason == kJobEndLockHeld)) {
    intruder_refused_ = true;
  }
  // Creating, restoring or starting the VM shows that the process got past the lock. A full buffer
  // forces the same decision, because a line beyond it would be missing from the replay.
  bool runs_on = line.kind == kLineBuild || line.kind == kLineRestore || line.kind == kLineStart ||
                 intruder_lines_.size() >= kMaxIntruderLines;
  if (!intruder_refused_ && runs_on) {
    promote_intruder();
    // The line was buffered above and replayed just now, so processing it again would count it
    // twice.
    return true;
  }
  // The refused start has said its last word, so its record can be taken without waiting for
  // another process.
  if (intruder_refused_ && line.kind == kLineClosing) finish_refused();
  return true;
}

void RUN_READER::add_line(string_view raw) { add_line_at(line_number_ + 1, raw); }

// Takes the line number from outside so that the inner reader and the replay keep the numbers of
// the file rather than counting from 1.
void RUN_READER::add_line_at(size_t number, string_view raw) {
  line_number_ = number;
  LOG_LINE line = classify_line(raw);
  if (have_run_ && route_to_intruder(line, raw)) return;
  process(line);
}

// Follows the lines below an "Error in ..." message. State 1 waits for "Command:" or "Arguments:",
// 2 reads the command line, 3 reads the output, and 0 means no block. For "VBoxManage -q startvm
// NAME" followed by "Output:" and "VBoxManage: error: text", the run gets the verb "startvm" and
// the error "text". The next prefixed line ends the block.
void RUN_READER::note_error_block(const LOG_LINE& line) {
  if (line.has_prefix) {
    block_state_ = 0;
    return;
  }
  string_view text = line.text;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (block_state_ == 1) {
    if (text == "Command:" || text == "Arguments:") block_state_ = 2;
    return;
  }
  if (block_state_ == 2) {
    if (text == "Output:") {
      block_state_ = 3;
    } else if (block_verb_.empty()) {
      // The first line that yields a verb counts; further lines of the command leave it alone.
      block_verb_ = command_verb(text);
    }
    return;
  }
  if (starts_with(text, "VBoxManage: error: Details: code ") && block_committed_ &&
      current_.result_code.empty()) {
    // "Details: code E_FAIL (0x80004005), ...": the code as the result code
    // line names it, for files without that line.
    string_view rest = text.substr(33);
    // The example above leaves "E_FAIL (0x80004005), ..." here: `open` is 6, and the result is
    // "0x80004005 E_FAIL".
    size_t open = rest.find(" (0x");
    size_t close = rest.find(')', open);
    if (open != string_view::npos && close != string_view::npos) {
      current_.result_code = std::string(rest.substr(open + 2, close - open - 2)) + " " +
                             std::string(rest.substr(0, std::min<size_t>(open, 60)));
    }
    return;
  }
  // VBoxManage's own first error line, else how it died.
  bool own = starts_with(text, "VBoxManage: error: ") &&
             !starts_with(text, "VBoxManage: error: Details: ");
  bool died = starts_with(text, "VBoxManage was ended by signal") ||
              starts_with(text, "VBoxManage exited with status");
  if (!own && !died) return;
  // The first error of a block counts; later ones tend to repeat it in more general words or
  // follow from it.
  if (!block_error_.empty()) return;
  block_error_ = std::string(own ? text.substr(19, 300) : text.substr(0, 300));
  // The error before tear-down explains the end; one in tear-down only
  // when there is no other.
  bool keep = current_.failed_verb.empty() || !teardown_seen_ || current_.error_in_teardown;
  // Before tear-down a later block therefore replaces an earlier one. During tear-down it does so
  // only if no failed verb is recorded or the recorded error came from tear-down as well.
  if (!keep) return;
  // A result code still there belongs to an earlier block and would be shown with the wrong error.
  if (!block_committed_) current_.result_code.clear();
  current_.failed_verb = block_verb_;
  current_.vbox_error = block_error_;
  current_.error_in_teardown = teardown_seen_;
  // Lets a "Result code" line that follows attach itself to this block.
  block_committed_ = true;
}

// Applies one classified line to the current run, opening or closing runs as needed. Lines without
// a prefix are handled in the first switch and return there; prefixed lines other than a closing
// line go on to the second.
void RUN_READER::process(const LOG_LINE& line) {
  double at = -1;
  if (line.has_prefix) {
    if (line.has_date) {
      last_day_ = line.day;
    } else if (last_day_ >= 0 && have_run_ && current_.ended_at >= 0) {
      // An API line after midnight: the time of day went back.
      double previous = current_.ended_at - static_cast<double>(last_day_) * 86400;
      // After 23:59:50 (86390), a line at 00:00:05 gives 5 + 3600 < 86390, so the day moves on.
      // The hour of slack keeps lines that are slightly out of order from adding a day.
      if (line.second_of_day + 3600 < previous) last_day_ += 1;
    }
    at = when(line, last_day_);
    bool new_process = !have_run_ || line.pid != current_.pid;
    bool second_banner = have_run_ && line.kind == kLineBanner && !current_.events.empty() &&
                         current_.events.front().kind == kLineBanner;
    // A reused pid is caught by its second banner. This needs the run to have begun with a banner,
    // as otherwise this may be the run's own first one.
    if (new_process || second_banner) {
      close_run(have_run_);
      start_run(line.pid, at);
    }
    // The first lines of a run may have had no known day; the first complete time then stands for
    // the start.
    if (current_.started_at < 0) current_.started_at = at;
    if (at >= 0) current_.ended_at = at;
  } else if (!have_run_) {
    // Text before the first prefix gets a run with pid 0 and no time, so that it is not lost.
    start_run(0, -1);
  }
  current_.line_count += 1;
  // Lines after the closing line are counted but change nothing else. A further closing line is
  // read again and replaces the fields of the first.
  if (current_.from_closing_line && line.kind != kLineClosing) return;
  // Has to run before the switch, because the lines of a block are continuations and return from
  // there.
  if (block_state_ != 0) note_error_block(line);

  switch (line.kind) {
    case kLineContinuation: {
      string_view text = line.text;
      if (starts_with(text, "    ")) {
        string_view title = trim_left(text);
        if (title == "VM Execution Log:") {
          // The lines after this title are VM log text, up to another title or the next prefixed
          // line, and are not searched for causes.
          in_vm_log_ = true;
          current_.dump_seen = true;
          return;
        }
        if (title == "Hypervisor System Log:" || title == "VM Trace Log:") {
          in_vm_log_ = false;
          current_.dump_seen = true;
          return;
        }
      }
      if (in_vm_log_) {
        // The log is stored only when the reader keeps its runs, and at most kMaxVmLogLines of it.
        if (keep_runs_ && current_.vm_log.size() < kMaxVmLogLines && !text.empty()) {
          current_.vm_log.emplace_back(text.substr(0, 300));
        }
        return;
      }
      if (after_bare_prefix_) {
        text = trim_left(line.text);
        for (const CAUSE& cause : kStartFailureCauses) {
          if (starts_with(text, cause.start)) {
            // The first text of a start failure decides (clean-up comes
            // before "already running" in the same text).
            if (cause_reason_ == 0 || cause_reason_ == kJobEndEnvironmentCleanup) {
              // Of several causes below one prefix the first stays, except that a clean-up gives
              // way to a more specific one.
              cause_reason_ = cause.reason;
              cause_text_ = std::string(text.substr(0, 300));
            }
            break;
          }
        }
      }
      return;
    }
    case kLineCrash:
      crashed_ = true;
      cause_text_ = std::string(line.text);
      // A crash report has no time of its own, so it takes that of the last timed line.
      add_event(kLineCrash, current_.ended_at, line.text);
      return;
    case kLineClosing: {
      CLOSING_FIELDS fields;
      // The result needs no check: a line gets this kind only when it begins with the marker
      // parse_closing_line() looks for.
      parse_closing_line(line.text, fields);
      RUN_RECORD& run = current_;
      run.ended = true;
      run.from_closing_line = true;
      run.reason = fields.reason;
      run.detail = fields.detail;
      run.restart_delay = fields.restart_delay;
      run.has_status = fields.has_status;
      run.status = fields.status;
      run.client_status = fields.client_status;
      run.trickle_ups_left = fields.trickle_ups_left;
      run.run_seconds = fields.run_seconds;
      run.cpu_seconds = fields.cpu_seconds;
      // The closing line's count wins over the checkpoints counted along the way, but only when it
      // has one.
      if (fields.checkpoints >= 0) run.checkpoints = fields.checkpoints;
      run.end_message = cause_text_.empty() ? last_error_ : cause_text_;
      if (run.reason == 0) {
        run.ended = false;  // words this reader does not know: say so
        run.unplaced.push_back(std::string(line.text.substr(0, 300)));
      }
      add_event(kLineClosing, at >= 0 ? at : run.ended_at, line.text);
      return;
    }
    default:
      break;
  }

  in_vm_log_ = false;
  // Stays set over all the continuation lines that follow, until the next prefixed line.
  after_bare_prefix_ = line.text.empty();
  remember_tail(line.text);
  switch (line.kind) {
    case kLineBanner:
      if (current_.vmpilot_version.empty()) {
        size_t open = line.text.find('(');
        size_t close = line.text.find(')', open);
        if (open != string_view::npos && close != string_view::npos) {
          current_.vmpilot_version = std::string(line.text.substr(open + 1, close - open - 1));
        }
      }
      add_event(line.kind, at, line.text);
      break;
    case kLineVersion:
      // 21 is the length of "Detected: VirtualBox ".
      if (current_.version.empty()) current_.version = std::string(line.text.substr(21, 60));
      add_event(line.kind, at, line.text);
      break;
    case kLineHostFact:
      if (current_.host_facts.size() < kMaxFacts) {
        std::string fact(line.text.substr(0, 120));
        if (std::find(current_.host_facts.begin(), current_.host_facts.end(), fact) ==
            current_.host_facts.end()) {
          current_.host_facts.push_back(fact);
        }
      }
      break;
    case kLineOnline:
      if (seen_online_) {
        // A run gets one online event; later returns to 'running' are listed as ordinary state
        // changes.
        add_event(kLineVmState, at, line.text);
        break;
      }
      seen_online_ = true;
      add_event(line.kind, at, line.text);
      break;
    case kLineVmState:
      // Only the first crash state sets the time, since later changes may just be its
      // consequences.
      if (vm_state_is_crash(vm_state_of(line.text)) && current_.crashed_at < 0) {
        current_.crashed_at = at;
      }
      add_event(line.kind, at, line.text);
      break;
    case kLineTeardown:
      // Marks where tear-down begins; note_error_block() rates errors after this point lower, as
      // they seldom explain the end.
      if (!teardown_seen_) {
        teardown_seen_ = true;
        current_.teardown_at = at;
        add_event(line.kind, at, line.text);
      }
      break;
    case kLineCheckpoint:
      current_.checkpoints += 1;
      add_event(line.kind, at, line.text);
      break;
    case kLineError:
      last_error_ = std::string(line.text.substr(0, 300));
      if (starts_with(line.text, "Error in ")) {
        // Opens an error block; verb and error are cleared so that nothing of the last block
        // carries over.
        block_state_ = 1;
        block_verb_.clear();
        block_error_.clear();
        block_committed_ = false;
      } else if (starts_with(line.text, "Result code ") && block_committed_) {
        // What follows the first " = " is the code. It replaces one taken from a "Details:" line
        // of the same block.
        size_t equals = line.text.find(" = ");
        if (equals != string_view::npos) {
          current_.result_code = std::string(line.text.substr(equals + 3, 80));
        }
        // The block has its result code now, so a second such line is not attached to it.
        block_committed_ = false;
      }
      add_event(line.kind, at, line.text);
      break;
    case kLineEndCause:
      // A later cause replaces an earlier one, as the last message before an end is the closest to
      // it.
      cause_reason_ = line.end_reason;
      cause_text_ = std::string(line.text.substr(0, 300));
      add_event(line.kind, at, line.text);
      break;
    case kLineFinishCall:
      finish_called_ = true;
      finish_status_ = line.finish_status;
      add_event(line.kind, at, line.text);
      break;
    case kLineLockWait:
    case kLineBuild:
    case kLineRestore:
    case kLineStart:
    case kLineStarted:
    case kLineSuspend:
    case kLineResume:
    case kLineNetworkOff:
    case kLineNetworkOn:
    case kLinePreferences:
    case kLineGuest:
      add_event(line.kind, at, line.text);
      break;
    default:
      break;
  }
  // A result code belongs to its block only if no prefixed line of another kind came in between.
  if (line.kind != kLineError) block_committed_ = false;
}

// To be called after the last line. An intruder not refused by then counts as a run of its own,
// which cuts off the owner's. A second call finds no open run and does nothing.
void RUN_READER::finish() {
  if (intruder_) {
    if (intruder_refused_) {
      finish_refused();
    } else {
      promote_intruder();
    }
  }
  close_run();
}

// Tells a project admin what to do about an end. `has_status` and `status` matter for
// kJobEndFinished alone. Times such as 300 s and 600 s are fixed text and do not follow the values
// in a record.
const char* end_advice(int reason, bool has_status, int status) {
  switch (reason) {
    case kJobEndComplete:
      return "The job ran to its end: nothing to do.";
    case kJobEndVmExited:
      return "The guest shut itself down with no duration left: check that the guest meant to "
             "finish there.";
    case kJobEndPrematureShutdown:
      return "The guest stopped before the job duration: look at the VM log and the guest's "
             "own logs for why it powered off or crashed.";
    case kJobEndGuestOutOfMemory:
      return "The guest ran out of memory: give the job more memory_size_mb or make the guest "
             "need less.";
    case kJobEndHostOutOfMemory:
      return "The volunteer's host had no memory for VirtualBox: nothing to fix in the job "
             "unless it asks for much memory; the task is retried later.";
    case kJobEndAborted:
      return "The client aborted the task (the volunteer or the project's server did): "
             "nothing to fix in the job.";
    case kJobEndQuit:
      return "The client asked the task to stop; it is restarted later from its last "
             "checkpoint: nothing to fix.";
    case kJobEndClientLost:
      return "The client stopped answering (it was closed or crashed): nothing to fix in the "
             "job; the task is restarted with the client.";
    case kJobEndSignalled:
      return "vmpilot was told to stop by a signal (the machine shutting down, or someone "
             "killing it): nothing to fix in the job; the task is restarted later.";
    case kJobEndNotOnline:
      return "The VM did not come up within 300 s: the volunteer's host is slow or "
             "overloaded; the task is retried later.";
    case kJobEndUnmanageable:
      return "Another VirtualBox program held the VM's session: the volunteer should close "
             "VirtualBox managers while tasks run; the task is retried later.";
    case kJobEndCheckpointFailed:
      return "A snapshot of the VM could not be taken (often a full disk): the volunteer "
             "needs disk space; the task is retried later.";
    case kJobEndStartFailed:
      return "VirtualBox could not start the VM: read the error and result code above; if "
             "many hosts show it, check the job's VM settings.";
    case kJobEndEnvironmentCleanup:
      return "VirtualBox's state for this VM needed cleaning up: nothing to fix in the job; "
             "the task is retried later.";
    case kJobEndClientTooOld:
      return "The job's 64-bit guest needs hardware acceleration the host cannot give: the "
             "volunteer was asked to upgrade.";
    case kJobEndServiceCrashed:
      return "VirtualBox's service crashed while restoring the snapshot: the volunteer's "
             "VirtualBox installation is unhealthy; the task cannot be recovered.";
    case kJobEndVtDisabled:
      return "VT-x is disabled in the volunteer's BIOS: nothing to fix in the job; the "
             "volunteer was told how to enable it.";
    case kJobEndVtUnsupported:
      return "The job requires hardware acceleration that this processor lacks: send such "
             "jobs only to hosts with VT-x/AMD-V, or let the job run without it.";
    case kJobEndVtInUse:
      return "Another hypervisor holds VT-x/AMD-V on the volunteer's host: nothing to fix in "
             "the job; the task is retried later.";
    case kJobEndNoHypervisor:
      return "VirtualBox was not found on the volunteer's host: the volunteer needs to "
             "install it; the task is retried later.";
    case kJobEndHypervisorSilent:
      return "VirtualBox did not answer: the volunteer's installation may need a repair or "
             "a reboot; the task is retried later.";
    case kJobEndBadConfiguration:
      return "The client runs as a service but was asked to show the VM window: the "
             "volunteer's client configuration needs changing.";
    case kJobEndBadVersion:
      return "The volunteer's VirtualBox version is known not to work: the volunteer was "
             "asked to upgrade it.";
    case kJobEndBadJobFile:
      return "vbox_job.xml could not be read: check the job file with 'vmpilot-check'.";
    case kJobEndBadCommandLine:
      return "The command line in the app version is not usable: fix the project's app "
             "version.";
    case kJobEndLockHeld:
      return "Another vmpilot still held the slot: nothing to fix; the task is retried in "
             "600 s.";
    case kJobEndAlreadyComplete:
      return "An earlier run had already reached the job duration: the task ends at once; "
             "nothing to fix.";
    case kJobEndRecordedEnd:
      return "This run carried out an end that an earlier run had recorded: see the earlier "
             "run.";
    case kJobEndCrash:
      return "vmpilot itself crashed: report the stack trace to vmpilot's developers.";
    case kJobEndBuildFailed:
      return "VirtualBox refused a step of building the VM: read the command and result code "
             "above; if many hosts show it, check the job's VM settings.";
    case kJobEndNoAcceleration64Bit:
      return "The job's 64-bit guest needs VT-x/AMD-V, which this host cannot give: send such "
             "jobs only to hosts with hardware acceleration; the task is retried later.";
    case kJobEndProcessIdNotFound:
      return "VirtualBox started the VM but its log never named the VM's process: the "
             "volunteer's VirtualBox logs may be unreadable; the task is retried later.";
    case kJobEndVmClash:
      return "A VM of another slot (or a user's) had this job's VM name or disk: the volunteer "
             "should remove that VM; the task is retried, and finishes after three tries.";
    case kJobEndHostDriver:
      return "VirtualBox's kernel driver is missing, does not match this VirtualBox or is closed "
             "to the volunteer's user: the volunteer should rebuild it (/sbin/vboxconfig) and "
             "reboot, or join the vboxusers group; the task is retried later.";
    case kJobEndNoAdditionsImage:
      return "The job attaches the guest additions image (VBoxGuestAdditions.iso), which this "
             "host's VirtualBox lacks: the volunteer should install it (on some distributions a "
             "package of its own); the task is retried later.";
    case kJobEndFinished:
      // A missing status is worded like a failing one, because success needs a status of 0 that
      // was really seen.
      return has_status && status == 0 ? "The task finished."
                                       : "The task finished with an error status.";
    case kJobEndTemporaryExit:
      return "The run ended to be restarted later.";
    default:
      break;
  }
  // A reason of a newer vocabulary than this advice knows: what its kind says.
  if (reason > 0 && reason < kJobEndReasonCount) {
    return job_end_kind(reason) == kJobEndKindTemporary
               ? "The run ended to be restarted later: see the detail above."
               : "The task finished for the reason above: see its detail and the lines before it.";
  }
  // Left for reason 0, which close_run() uses for an end it cannot place, and for values outside
  // the known range.
  return "How this run ended cannot be told from the file: see the unplaced lines.";
}

std::string end_class_name(const RUN_RECORD& run) {
  if (!run.ended || run.reason == 0) return "unknown";
  return job_end_words(run.reason);
}

// Reduces an end to what it means for the task. The order of the tests matters: a restart delay or
// a temporary kind makes the run delayed before its status is looked at.
RUN_OUTCOME run_outcome(const RUN_RECORD& run) {
  if (!run.ended || run.reason == 0) return kOutcomeUnknown;
  int kind = job_end_kind(run.reason);
  if (run.restart_delay >= 0 || kind == kJobEndKindTemporary) return kOutcomeDelayed;
  if (run.reason == kJobEndComplete || run.reason == kJobEndVmExited ||
      run.reason == kJobEndAlreadyComplete) {
    // These three reasons count as success whatever the status, even when none was printed.
    return kOutcomeSucceeded;
  }
  // A status of 0 makes other ends a success too, but not a crash or a premature shutdown, where
  // the guest's work did not reach its end.
  if (kind != kJobEndKindCrash && run.reason != kJobEndPrematureShutdown && run.has_status &&
      run.status == 0) {
    return kOutcomeSucceeded;
  }
  // What remains includes a finishing end that has no status at all.
  return kOutcomeLost;
}

const char* outcome_name(RUN_OUTCOME outcome) {
  switch (outcome) {
    case kOutcomeSucceeded:
      return "succeeded";
    case kOutcomeLost:
      return "lost";
    case kOutcomeDelayed:
      return "delayed";
    default:
      return "unknown";
  }
}
