/*
 * Turns the stderr text of a vmpilot task into a story of its runs and prints it as plain text,
 * JSON or an HTML page with an SVG timeline. Each line goes through STORY_BUILDER, which feeds the
 * run reader and keeps a copy of the lines the page shows; its finish() then moves the runs into
 * the STORY. The formatters only read that STORY, and pass log text through clean_text, alone or
 * inside the JSON and HTML escapers. The end sentence, the top-level JSON end, the page's headline
 * and the exit status all rest on the run that last_run picks.
 */
#include "tools/story.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "codes/job_end.h"
#include "tools/json_string.h"
#include "tools/log_reader.h"

namespace {

// These words appear in the text report, in the table and tooltips, and as the "kind" values in
// the JSON, so rewording one changes the JSON output too. The default gives kinds without a case a
// label, so the result is never null.
const char* kind_label(LINE_KIND kind) {
  switch (kind) {
    case kLineBanner:
      return "start-up";
    case kLineVersion:
      return "detected";
    case kLineBuild:
      return "build";
    case kLineRestore:
      return "restore";
    case kLineStart:
      return "start";
    case kLineStarted:
      return "started";
    case kLineOnline:
      return "online";
    case kLineCheckpoint:
      return "checkpoint";
    case kLineSuspend:
      return "suspended";
    case kLineResume:
      return "resumed";
    case kLineNetworkOff:
      return "network off";
    case kLineNetworkOn:
      return "network on";
    case kLinePreferences:
      return "preferences";
    case kLineError:
      return "error";
    case kLineEndCause:
      return "cause";
    case kLineFinishCall:
      return "finish";
    case kLineClosing:
      return "end";
    case kLineCrash:
      return "crash";
    case kLineGuest:
      return "guest";
    case kLineVmState:
      return "VM state";
    case kLineTeardown:
      return "tear-down";
    case kLineLockWait:
      return "lock";
    default:
      return "line";
  }
}

// One decimal below ten seconds, whole seconds from there on: 3.24 gives "3.2 s" and 75.3 gives
// "75 s".
std::string seconds_phrase(double seconds) {
  char text[64];
  if (seconds < 10) {
    snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    snprintf(text, sizeof text, "%.0f s", seconds);
  }
  return text;
}

// Both results are seven columns wide so that the event column lines up: 75 s after the start
// gives "   +75s", and a missing time on either side gives a question mark padded to the same
// width. Offsets of more than five digits push the column out.
std::string offset_text(const RUN_RECORD& run, double at) {
  if (at < 0 || run.started_at < 0) return "      ?";
  char text[32];
  snprintf(text, sizeof text, "%+6.0fs", at - run.started_at);
  return text;
}

// One coloured stretch of the timeline, in the same absolute seconds as the events. The name
// points at a string literal and is also the key that phase_colour looks up.
struct PHASE {
  const char* name;
  double from;
  double to;
};

// Returns the time of the first matching event in log order, which need not be the smallest time.
// The order of the kinds gives no priority. Events without a time are skipped, so a later timed
// one can still answer; -1 means that none was found.
double first_at(const RUN_RECORD& run, std::initializer_list<LINE_KIND> kinds) {
  for (const RUN_EVENT& event : run.events) {
    if (event.at < 0) continue;
    for (LINE_KIND kind : kinds) {
      if (event.kind == kind) return event.at;
    }
  }
  return -1;
}

// The phases of a run over wall time, from its events: start-up, build,
// start, coming online, running, then "crashed" from a VM crash state and
// "tear-down" from the first tear-down line to the end. Suspensions lie
// below the bar.
std::vector<PHASE> run_phases(const RUN_RECORD& run) {
  std::vector<PHASE> phases;
  double end = run.ended_at;
  // Without both ends of the run there is nothing to stretch the phases over.
  if (run.started_at < 0 || end < 0) return phases;
  double build = first_at(run, {kLineBuild, kLineRestore});
  double start = first_at(run, {kLineStart});
  double started = first_at(run, {kLineStarted});
  double online = first_at(run, {kLineOnline});
  // The order of this list matters: a phase can be ended only by a mark further down, so a new
  // phase has to be put at its place in the life of a run. A time of -1 means that the run never
  // showed that mark.
  std::vector<std::pair<const char*, double>> marks = {
      {"start-up", run.started_at},  {"build", build},    {"start", start},
      {"coming online", started},    {"running", online}, {"crashed", run.crashed_at},
      {"tear-down", run.teardown_at}};
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].second < 0) continue;
    // A phase lasts until the next mark that was seen and is not earlier, or else until the run's
    // end. With start-up at 0, build at 5, no start line, started at 30 and an end at 100, this
    // gives start-up 0 to 5, build 5 to 30 and coming online 30 to 100.
    double to = end;
    for (size_t k = i + 1; k < marks.size(); ++k) {
      // A later mark with an earlier time is passed over, as it would make the phase run
      // backwards.
      if (marks[k].second >= 0 && marks[k].second >= marks[i].second) {
        to = marks[k].second;
        break;
      }
    }
    // The maximum matters when the run's end lies before the mark: the phase then gets length zero
    // instead of a negative one.
    phases.push_back({marks[i].first, marks[i].second, std::max(to, marks[i].second)});
  }
  // Pairs each suspension with the next resume that has a time. A second suspend line before the
  // resume keeps the first time, and a resume without an open suspension is ignored.
  double suspended_at = -1;
  for (const RUN_EVENT& event : run.events) {
    if (event.kind == kLineSuspend && suspended_at < 0) suspended_at = event.at;
    if (event.kind == kLineResume && suspended_at >= 0 && event.at >= 0) {
      phases.push_back({"suspended", suspended_at, event.at});
      suspended_at = -1;
    }
  }
  // A suspension that was never resumed lasts to the end of the run.
  if (suspended_at >= 0) phases.push_back({"suspended", suspended_at, end});
  return phases;
}

// Shared filter of the text report, the JSON, the table and the timeline. A kind excluded here
// vanishes from all four, while the run itself still holds the event.
bool story_event(const RUN_EVENT& event) {
  // The driver's own first preference read, every run, is noise here.
  return event.kind != kLineVersion;
}

}  // namespace

// Makes log text valid UTF-8 without control characters. Control bytes other than tab, and bytes
// that are not part of a well-formed sequence, become question marks. A newline counts as a
// control byte, so clean each line before joining it with others. Cleaning text twice changes
// nothing more.
std::string clean_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte tells the length of the sequence. Zero marks bytes that cannot lead one: the
    // continuation bytes 0x80 to 0xbf, and 0xc0 and 0xc1, which could only start overlong forms.
    size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    // The test for three bytes above has no upper bound, so bytes from 0xf5 up would pass as
    // three-byte leads without this line.
    if (c >= 0xf5) length = 0;
    // A sequence cut off by the end of the text is rejected here, before the loop and the range
    // checks below read its later bytes.
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid && length == 3) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      // After 0xe0 a second byte below 0xa0 is an overlong form, and after 0xed one from 0xa0 up
      // encodes a UTF-16 surrogate. Neither is valid UTF-8, although the bit patterns fit.
      if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0)) valid = false;
    }
    if (valid && length == 4) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      // After 0xf0 a second byte below 0x90 is overlong, and after 0xf4 one from 0x90 up lies
      // beyond U+10FFFF.
      if ((c == 0xf0 && next < 0x90) || (c == 0xf4 && next >= 0x90)) valid = false;
    }
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    // Bidirectional control characters can make a line display in another order than it is stored,
    // so they are written out as visible escapes. All of them lie in the three-byte range led by
    // 0xe2.
    if (length == 3 && c == 0xe2) {
      unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
      unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
      bool embedding = b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae;  // U+202A..U+202E
      bool isolate = b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9;    // U+2066..U+2069
      if (embedding || isolate) {
        char escape[8];
        snprintf(escape, sizeof escape, "\\u%04X", (b1 == 0x80 ? 0x2000 : 0x2040) + (b2 - 0x80));
        out += escape;
        i += length;
        continue;
      }
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

// Cleaning comes first, so json_string is handed valid UTF-8 only. Callers add no quotes of their
// own around the result.
std::string clean_json_string(const std::string& raw) { return json_string(clean_text(raw)); }

// Escapes both kinds of quote as well, so the result can stand in element text and in quoted
// attributes. It cleans the text itself; callers pass raw text and add line breaks afterwards,
// since a newline in the input would turn into a question mark.
std::string html_escape(const std::string& raw) {
  std::string text = clean_text(raw);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The time is given in UTC with fractions of a second dropped. A negative time means unknown and
// gives an empty string; the JSON writer tests for that itself in order to write null instead.
std::string clock_text(double at) {
  if (at < 0) return "";
  time_t seconds = static_cast<time_t>(at);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Builds the phrase from the parts the run has: a detail "x", a delay of 60 and a status of 1 add
// " (x); restarted after 60 s; exit status 1" to the words for the reason. The detail goes in as
// it was read, so callers have to clean or escape the result.
std::string run_end_phrase(const RUN_RECORD& run) {
  if (!run.ended) return "unknown";
  std::string phrase = job_end_words(run.reason);
  if (!run.detail.empty()) phrase += " (" + run.detail + ")";
  if (run.restart_delay >= 0) {
    phrase += "; restarted after " + std::to_string(run.restart_delay) + " s";
  }
  if (run.has_status) phrase += "; exit status " + std::to_string(run.status);
  // The client's value is told only beside the run's own exit status, as it makes sense only in
  // comparison with it.
  if (run.has_status && run.client_status >= 0) {
    phrase += " (the client sees " + std::to_string(run.client_status) + ")";
  }
  return phrase;
}

namespace {

// Feeds the reader and keeps what the page and a file without a run show.
struct STORY_BUILDER {
  // A reference to the caller's story, which has to outlive the builder. Lines, counters and runs
  // are written straight into it.
  STORY& story;
  RUN_READER reader;
  // Counts each line given to add, empty ones too, starting at 1. Events and page anchors share
  // this numbering, so no line may be skipped before the count.
  size_t number = 0;

  explicit STORY_BUILDER(STORY& target) : story(target) {}

  // Takes one line without its newline. The reader gets it whole; the copies made for the page are
  // shortened and filtered, which leaves the runs unaffected.
  void add(std::string_view line) {
    ++number;
    reader.add_line_at(number, line);
    // The first three lines that are not empty are kept as a sample, shown when the file turns out
    // to hold no run.
    if (story.first_lines.size() < 3 && !line.empty()) {
      story.first_lines.emplace_back(line.substr(0, 200));
    }
    LOG_LINE parsed = classify_line(line);
    // A line is kept for the page if it has the prefix with text after it, or if the classifier
    // knows its kind without one. Other output in the same file is left out.
    bool own = (parsed.has_prefix && !parsed.text.empty()) ||
               (parsed.kind != kLineContinuation && parsed.kind != kLineOther);
    if (!own) return;
    // The cap limits only the page. Lines beyond it are counted, and they have already reached the
    // reader above, so the runs stay complete.
    if (story.lines.size() >= kMaxStoryLines) {
      story.lines_dropped += 1;
      return;
    }
    // The cut at 1000 bytes can split a multi-byte character; clean_text later turns its remaining
    // bytes into question marks.
    story.lines.push_back({number, std::string(line.substr(0, 1000))});
  }

  // Call this once, after the last line: it closes the reader first, then appends the runs to the
  // story.
  void finish() {
    reader.finish();
    story.line_count = number;
    for (const RUN_RECORD& run : reader.runs()) {
      // Text that no vmpilot wrote is no run.
      if (run.pid == 0 && run.events.empty()) continue;
      story.runs.push_back(run);
    }
  }
};

bool is_owner_run(const RUN_RECORD& run) { return !run.refused; }

// The task's end: its last run that is not a refused second vmpilot.
const RUN_RECORD* last_run(const STORY& story) {
  // Counts down from the size and indexes with i - 1, because an unsigned index could never fall
  // below zero to end the loop. With a normal run followed by a refused one, the normal run is the
  // answer.
  for (size_t i = story.runs.size(); i > 0; --i) {
    if (is_owner_run(story.runs[i - 1])) return &story.runs[i - 1];
  }
  // If each run was refused, the last of them has to stand for the task. The result is null only
  // for a story without runs, and it points into story.runs, so it holds only while that vector is
  // unchanged.
  return story.runs.empty() ? nullptr : &story.runs.back();
}

bool contains_text(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The quoted file name in VBoxManage's "... medium '/path/vm_image.vdi' ...".
std::string quoted_path(const std::string& text) {
  // Takes the text between the first two single quotes, and an empty string if there is no such
  // pair.
  size_t open = text.find('\'');
  // Passes a failed search on as it is, since npos + 1 would wrap to 0 and start a search from the
  // beginning.
  size_t close = open == std::string::npos ? open : text.find('\'', open + 1);
  if (close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

// Splits text already in memory in the same way as a file is read. A last line without a newline
// counts, while a newline at the very end adds no empty line.
STORY story_from_text(const std::string& text, const std::string& source) {
  STORY story;
  story.source = source;
  STORY_BUILDER builder(story);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Only the first kMaxLineBytes of a line are passed on. The next line still starts after the
    // real newline, so the rest of a long line is not taken for a line of its own.
    builder.add(std::string_view(text).substr(at, std::min(end - at, kMaxLineBytes)));
    at = end + 1;
  }
  builder.finish();
  story.bytes = text.size();
  return story;
}

// Accepts a file or a slot directory. On failure it fills in error and returns false, with no runs
// in the story; on success error is left untouched.
bool read_story(const std::string& path, STORY& story, std::string& error) {
  std::string file = path;
  struct stat info;
  // If stat fails, the path is kept as given, and the attempt to open it below reports the error.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) file = path + "/stderr.txt";
  // The caller's object may hold an earlier story, and the builder only appends, so it is emptied
  // first.
  story = STORY();
  story.source = file;
  STORY_BUILDER builder(story);
  LOG_READ_RESULT result = read_log_lines(file, kDefaultMaxFileBytes,
                                          [&builder](std::string_view line) { builder.add(line); });
  if (!result.opened) {
    error = file + ": " + result.error;
    return false;
  }
  builder.finish();
  // Damage and truncation do not make the read fail. They are recorded so that the reports can say
  // that only part of the file was read.
  story.damaged = result.damaged;
  story.truncated = result.truncated;
  story.bytes = result.bytes;
  story.lines_before_gap = result.lines_before_gap;
  return true;
}

// The first matching case wins, so the order runs from the most specific cause to the general
// advice for the end reason. The tests on the error text are skipped for a run that succeeded,
// because an error met on the way says nothing about its end.
std::string run_advice(const RUN_RECORD& run) {
  if (!run.ended) return end_advice(0, false, 0);
  const std::string& error = run.vbox_error;
  bool success = run_outcome(run) == kOutcomeSucceeded;
  if (!success && contains_text(error, "Could not find file for the medium")) {
    std::string path = quoted_path(error);
    // Looks for both separators, as the path may come from a Windows host. For
    // '/slot/vm_image.vdi' the name is vm_image.vdi; a path without a separator is itself the
    // name.
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return "VirtualBox could not find the VM image " + (name.empty() ? "file" : "'" + name + "'") +
           (path.empty() ? "" : " (" + path + ")") +
           ": check that the app version ships it under that name and that the volunteer's "
           "client downloaded it.";
  }
  // A match at position 0 makes this a test of how the text begins, so the same words quoted later
  // in another message do not count.
  bool signalled = error.rfind("VBoxManage was ended by signal", 0) == 0;
  if (!success && (signalled || error.rfind("VBoxManage exited with status", 0) == 0)) {
    // VBoxManage itself died: what it was doing says nothing of the host's
    // disk or the job.
    std::string verb = run.failed_verb.empty() ? std::string("a command") : run.failed_verb;
    return "VBoxManage " + std::string(signalled ? "was killed by a signal" : "failed") +
           " during '" + verb + "' without a result code" +
           (signalled ? " (the host shutting down, or something killing it)" : "") +
           ": nothing to fix in the job; if many hosts show it, their VirtualBox needs a look" +
           (run_outcome(run) == kOutcomeDelayed ? "; the task is retried later." : ".");
  }
  // Both phrases are required, since "already exists" alone could be about something other than a
  // VM left behind.
  if (!success && contains_text(error, "already exists") && contains_text(error, "settings file")) {
    return "A VM of the same name was left behind by an earlier run: VirtualBox's state for "
           "the slot needs cleaning up; nothing to fix in the job.";
  }
  if (run.reason == kJobEndStartFailed && !error.empty()) {
    return "VirtualBox could not start the VM (" +
           (run.failed_verb.empty() ? std::string("VBoxManage") : run.failed_verb) + ": " + error +
           "): if many hosts show it, check the job's VM settings.";
  }
  // Nothing in the error text was more telling, so the reason and the exit status decide.
  return end_advice(run.reason, run.has_status, run.status);
}

// Joins how the task ended with what can be done about it. It contains raw log text, so each
// formatter cleans or escapes the whole sentence.
std::string story_end_sentence(const STORY& story) {
  const RUN_RECORD* last = last_run(story);
  if (!last) {
    return "The file holds no line of vmpilot: there is no run, and no end to tell.";
  }
  std::string sentence;
  if (!last->ended) {
    sentence = "The last run's end is unknown";
    // Two cases lead to an unknown end: a closing line was found but its reason was not
    // understood, or the file has no end at all.
    sentence += last->from_closing_line
                    ? " (its closing line names a reason this tool does not know)"
                    : " (the file stops before an end vmpilot reports)";
    sentence += ": ";
  } else {
    sentence = "The task ended: " + run_end_phrase(*last) + ". ";
  }
  sentence += run_advice(*last);
  return sentence;
}

// Writes the whole report as one string, cleaning each piece of log text before the line breaks
// are added.
std::string format_story_text(const STORY& story) {
  std::string out = "Story of " + clean_text(story.source) + ": " +
                    std::to_string(story.runs.size()) + (story.runs.size() == 1 ? " run" : " runs");
  if (story.damaged) out += " (the compressed file is damaged; read up to the damage)";
  if (story.truncated) out += " (longer than the size limit: read at its head and tail)";
  out += "\n";
  if (story.runs.empty()) {
    out += "\nRead " + std::to_string(story.line_count) + " lines (" + std::to_string(story.bytes) +
           " bytes); none was written by vmpilot.\n";
    for (const std::string& line : story.first_lines) out += "    | " + clean_text(line) + "\n";
    out += "\n" + clean_text(story_end_sentence(story)) + "\n";
    return out;
  }
  // Compared by address with the runs in the loop below, which therefore has to go through them by
  // reference; a copy would never match and the last run would tell its end twice.
  const RUN_RECORD* last = last_run(story);
  int number = 0;
  for (const RUN_RECORD& run : story.runs) {
    ++number;
    out += "\nRun " + std::to_string(number) + " (pid " + std::to_string(run.pid) + ")";
    if (run.refused) out += ", a second vmpilot refused the slot lock";
    if (run.started_at >= 0) out += ", " + clock_text(run.started_at);
    // The duration is left out when the end lies before the start, which log times can show if the
    // clock was set back.
    if (run.started_at >= 0 && run.ended_at >= run.started_at) {
      out += " for " + seconds_phrase(run.ended_at - run.started_at);
    }
    if (!run.version.empty()) out += ", VirtualBox " + clean_text(run.version);
    out += "\n";
    for (const std::string& fact : run.host_facts) out += "  host: " + clean_text(fact) + "\n";
    for (const RUN_EVENT& event : run.events) {
      // The closing line is told as the run's end below, not twice.
      if (!story_event(event) || event.kind == kLineClosing) continue;
      char label[32];
      // The longest label has 11 characters, so padding to 12 keeps the event texts in one column.
      // A longer label would shift its own line.
      snprintf(label, sizeof label, "%-12s", kind_label(event.kind));
      out += "  " + offset_text(run, event.at) + "  " + label + " " + clean_text(event.text) + "\n";
    }
    if (run.dropped_events > 0) {
      out += "  (" + std::to_string(run.dropped_events) + " more events not shown)\n";
    }
    // The task's end is told once, below; other runs tell theirs here.
    out += &run == last ? std::string("  Ran (its end is told below):")
                        : "  End: " + clean_text(run_end_phrase(run)) + ";";
    if (run.run_seconds >= 0) out += " run time " + seconds_phrase(run.run_seconds) + ";";
    if (run.cpu_seconds >= 0) out += " CPU time " + seconds_phrase(run.cpu_seconds) + ";";
    out += " " + std::to_string(run.checkpoints) +
           (run.checkpoints == 1 ? " checkpoint" : " checkpoints");
    if (run.trickle_ups_left > 0) {
      out += "; " + std::to_string(run.trickle_ups_left) +
             (run.trickle_ups_left == 1 ? " trickle-up" : " trickle-ups") + " not delivered";
    }
    out += "\n";
    // For an unknown end, the lines that could not be placed are the best lead, so they take the
    // place of the end message.
    if (!run.ended) {
      out += "  Lines that could not be placed:\n";
      for (const std::string& line : run.unplaced) out += "    | " + clean_text(line) + "\n";
    } else if (!run.end_message.empty()) {
      out += "  Because: " + clean_text(run.end_message) + "\n";
    }
    // An error met by a run that still succeeded is left out here, though the JSON keeps it under
    // "cause".
    if (!run.vbox_error.empty() && run_outcome(run) != kOutcomeSucceeded) {
      out += "  VBoxManage " + clean_text(run.failed_verb) + ": " + clean_text(run.vbox_error) +
             (run.result_code.empty() ? "" : " (" + clean_text(run.result_code) + ")") + "\n";
    }
  }
  out += "\n" + clean_text(story_end_sentence(story)) + "\n";
  return out;
}

namespace {

// JSON has no form for infinity or NaN, so those become null, as do values the caller marks as
// unknown. Seventeen significant digits are enough to read the same double back, while whole
// numbers stay short: 5 is written as "5".
std::string json_number_or_null(double value, bool known) {
  if (!known || !std::isfinite(value)) return "null";
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Writes the end of one run as an object. The same shape serves each run and the story's top-level
// "end", so a field added here appears in both places.
std::string json_end(const RUN_RECORD& run) {
  std::string out = "{\"class\": " + clean_json_string(end_class_name(run));
  out += ", \"known\": " + std::string(run.ended ? "true" : "false");
  out += ", \"from_closing_line\": " + std::string(run.from_closing_line ? "true" : "false");
  out += ", \"detail\": " + clean_json_string(run.detail);
  out += ", \"exit_status\": " + json_number_or_null(run.status, run.has_status);
  // A negative client status means unknown. As in run_end_phrase, the value counts only together
  // with the run's own status.
  out += ", \"client_exit_status\": " +
         json_number_or_null(run.client_status, run.has_status && run.client_status >= 0);
  out += ", \"trickle_ups_left\": " + std::to_string(run.trickle_ups_left);
  out += ", \"restart_delay_seconds\": " +
         json_number_or_null(run.restart_delay, run.restart_delay >= 0);
  out += ", \"run_seconds\": " + json_number_or_null(run.run_seconds, run.run_seconds >= 0);
  out += ", \"cpu_seconds\": " + json_number_or_null(run.cpu_seconds, run.cpu_seconds >= 0);
  out += ", \"checkpoints\": " + std::to_string(run.checkpoints);
  out += ", \"message\": " + clean_json_string(run.end_message);
  out += ", \"outcome\": " + clean_json_string(outcome_name(run_outcome(run)));
  out += ", \"cause\": {\"command\": " + clean_json_string(run.failed_verb) +
         ", \"error\": " + clean_json_string(run.vbox_error) +
         ", \"result_code\": " + clean_json_string(run.result_code) + "}";
  out += ", \"advice\": " + clean_json_string(run_advice(run));
  out += ", \"unplaced\": [";
  for (size_t i = 0; i < run.unplaced.size(); ++i) {
    out += (i ? ", " : "") + clean_json_string(run.unplaced[i]);
  }
  return out + "]}";
}

}  // namespace

// Writes a single JSON object with each run starting on a line of its own. Times and versions that
// are not known are written as null rather than as empty strings.
std::string format_story_json(const STORY& story) {
  std::string out = "{\"file\": " + clean_json_string(story.source);
  out += ", \"damaged\": " + std::string(story.damaged ? "true" : "false");
  out += ", \"truncated\": " + std::string(story.truncated ? "true" : "false");
  out += ", \"runs\": [";
  for (size_t r = 0; r < story.runs.size(); ++r) {
    const RUN_RECORD& run = story.runs[r];
    out += r ? ",\n  " : "\n  ";
    out += "{\"pid\": " + std::to_string(run.pid);
    out += ", \"refused_slot_lock\": " + std::string(run.refused ? "true" : "false");
    out +=
        ", \"vmpilot\": " + (run.vmpilot_version.empty() ? std::string("null")
                                                         : clean_json_string(run.vmpilot_version));
    out +=
        ", \"started_at\": " +
        (run.started_at >= 0 ? clean_json_string(clock_text(run.started_at)) : std::string("null"));
    out += ", \"ended_at\": " +
           (run.ended_at >= 0 ? clean_json_string(clock_text(run.ended_at)) : std::string("null"));
    out += ", \"virtualbox\": " +
           (run.version.empty() ? std::string("null") : clean_json_string(run.version));
    out += ", \"host_facts\": [";
    for (size_t i = 0; i < run.host_facts.size(); ++i) {
      out += (i ? ", " : "") + clean_json_string(run.host_facts[i]);
    }
    out += "], \"events\": [";
    // The index cannot decide where a comma goes, because filtered events leave gaps. The flag
    // changes only once an event is really written.
    bool first = true;
    for (const RUN_EVENT& event : run.events) {
      if (!story_event(event)) continue;
      out += first ? "" : ", ";
      first = false;
      out += "{\"kind\": " + clean_json_string(kind_label(event.kind));
      // The difference is computed even when a time is missing; the second argument then discards
      // it and null is written.
      out += ", \"offset_seconds\": " +
             json_number_or_null(event.at - run.started_at, event.at >= 0 && run.started_at >= 0);
      out += ", \"line\": " + json_number_or_null(static_cast<double>(event.line), event.line > 0);
      out += ", \"text\": " + clean_json_string(event.text) + "}";
    }
    out += "], \"dropped_events\": " + std::to_string(run.dropped_events);
    out += ", \"end\": " + json_end(run) + "}";
  }
  out += story.runs.empty() ? "]" : "\n]";
  // A story without runs has null here, while the sentence after it is still filled in.
  const RUN_RECORD* last = last_run(story);
  out += ", \"end\": " + (last ? json_end(*last) : std::string("null"));
  out += ", \"sentence\": " + clean_json_string(story_end_sentence(story)) + "}\n";
  return out;
}

namespace {

// The keys are the names given by run_phases and repeated in the page's legend. A name changed in
// only one of these places falls through to the colour for suspended.
const char* phase_colour(const char* name) {
  std::string n = name;
  if (n == "start-up") return "#9e9e9e";
  if (n == "build") return "#8d6e63";
  if (n == "start") return "#ffb300";
  if (n == "coming online") return "#fdd835";
  if (n == "running") return "#43a047";
  if (n == "crashed") return "#d32f2f";
  if (n == "tear-down") return "#78909c";
  return "#1e88e5";  // suspended
}

// The colour of a run's end: red only for a crash.
const char* end_colour(const RUN_RECORD& run) {
  switch (run_outcome(run)) {
    case kOutcomeSucceeded:
      return "#2e7d32";
    case kOutcomeDelayed:
      return "#1565c0";
    case kOutcomeLost:
      // A lost run is red if it ended for a crash or if a VM crash was seen at some time, even
      // when another reason was given for its end; the other lost runs are orange.
      return run.reason == kJobEndCrash || run.crashed_at >= 0 ? "#c62828" : "#ef6c00";
    default:
      return "#757575";
  }
}

// One decimal is precise enough for a drawing 1000 units wide and keeps the SVG short.
std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A grid step that gives at most ten lines over `span` seconds.
double grid_step(double span) {
  // The steps are in seconds and rise to one day; the first that divides the span into ten parts
  // or fewer is taken. For 3600 s, a step of 300 gives 12 parts, so 600 with its 6 parts is
  // chosen.
  const double steps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                          600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  for (double step : steps) {
    if (span / step <= 10) return step;
  }
  // Beyond ten days the step is rounded up to whole days: 15 days would need 1.5, so the step
  // becomes two days.
  return std::ceil(span / 10 / 86400) * 86400;
}

// The unit grows with the offset: 90 gives "+90s", 600 gives "+10m" and 7200 gives "+2.0h".
std::string grid_label(double seconds) {
  char text[32];
  if (seconds < 120) {
    snprintf(text, sizeof text, "+%.0fs", seconds);
  } else if (seconds < 7200) {
    snprintf(text, sizeof text, "+%.0fm", seconds / 60);
  } else {
    snprintf(text, sizeof text, "+%.1fh", seconds / 3600);
  }
  return text;
}

// A line that the page shows with its anchor.
bool line_known(const STORY& story, size_t line) {
  if (line == 0) return false;
  // The largest size_t means that the file was read without a gap. Otherwise the count goes wrong
  // after the unread middle, so later numbers do not match the file and must not be linked.
  if (story.lines_before_gap != static_cast<size_t>(-1) && line > story.lines_before_gap) {
    return false;
  }
  return story.lines_dropped == 0 || (!story.lines.empty() && line <= story.lines.back().number);
}

// The event's label on the timeline: its kind, a VM state by its name.
std::string event_label(const RUN_EVENT& event) {
  // Used by the timeline and the table, where the name of the state tells more than "VM state".
  // The text report and the JSON keep the plain kind.
  if (event.kind == kLineVmState) return vm_state_of(event.text);
  if (event.kind == kLineSuspend && event.text.rfind("VM state", 0) == 0) return "paused";
  return kind_label(event.kind);
}

// A crash can show as a line of its own or as a VM state that counts as one; the timeline marks
// both in the same way.
bool crash_event(const RUN_EVENT& event) {
  return event.kind == kLineCrash ||
         (event.kind == kLineVmState && vm_state_is_crash(vm_state_of(event.text)));
}

// Draws one run as SVG: the grid at the back, then the phases, the events and the end marker.
// Later elements cover earlier ones, so the order of the blocks matters.
std::string run_svg(const STORY& story, const RUN_RECORD& run) {
  const double view = 1000, left = 20, width = 960, bar_y = 34, bar_h = 22, mark_y = 64;
  const double label_row = 13;
  const int label_rows = 5;
  double from = run.started_at, to = run.ended_at;
  if (from < 0 || to < 0) return "<p>No times in this run's lines: no timeline.</p>\n";
  // At least one second, so that a run that starts and ends at the same time, or seems to end
  // before it starts, does not divide by zero or turn the scale around.
  double span = std::max(1.0, to - from);
  // Maps a time to a horizontal position. In a run of 200 s, an event 50 s after the start lands
  // at 20 + 0.25 * 960 = 260.
  auto x = [&](double at) { return left + (at - from) / span * width; };
  // This comes to 175. The bar takes 34 to 56, the strip for suspensions 56 to 64, the label rows
  // have their baselines from 88 to 140, and the grid lines stop at 151 above their own labels.
  // More label rows make the drawing taller by themselves.
  double height = mark_y + 16 + label_row * label_rows + 30;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" viewBox=\"0 0 " +
                    number(view) + " " + number(height) +
                    "\" preserveAspectRatio=\"xMinYMin meet\" role=\"img\">\n";
  svg += "<title>" + html_escape("Run of pid " + std::to_string(run.pid)) + "</title>\n";
  // The time grid.
  double step = grid_step(span);
  svg += "<g class=\"grid\">\n";
  // The small allowance keeps the grid line at the very end from being lost to rounding.
  for (double t = 0; t <= span + 0.001; t += step) {
    svg += "<line x1=\"" + number(x(from + t)) + "\" y1=\"24\" x2=\"" + number(x(from + t)) +
           "\" y2=\"" + number(height - 24) + "\" stroke=\"#e0e0e0\" stroke-width=\"1\"/>\n";
    svg += "<text x=\"" + number(x(from + t)) + "\" y=\"" + number(height - 12) +
           "\" font-size=\"10\" text-anchor=\"middle\" fill=\"#757575\">" + grid_label(t) +
           "</text>\n";
  }
  svg += "</g>\n";
  for (const PHASE& phase : run_phases(run)) {
    // A phase is at least one unit wide, so that very short ones can still be seen and hovered
    // over, and a width can never be negative.
    double x0 = x(phase.from), x1 = std::max(x(phase.to), x0 + 1);
    bool suspended = std::string(phase.name) == "suspended";
    svg += "<rect class=\"phase\" x=\"" + number(x0) + "\" y=\"" +
           number(suspended ? bar_y + bar_h : bar_y) + "\" width=\"" + number(x1 - x0) +
           "\" height=\"" + number(suspended ? 8 : bar_h) + "\" fill=\"" +
           phase_colour(phase.name) + "\"><title>" +
           html_escape(std::string(phase.name) + ": " + seconds_phrase(phase.to - phase.from)) +
           "</title></rect>\n";
  }
  // Events: a mark each, a label in the first row where it does not
  // overlap the one before, a link to its line.
  std::vector<double> row_end(label_rows, -1e9);
  for (const RUN_EVENT& event : run.events) {
    if (event.at < 0 || !story_event(event)) continue;
    bool end = event.kind == kLineClosing || event.kind == kLineFinishCall;
    bool crash = crash_event(event);
    // A crash goes before an end, so a closing line that also counts as a crash stays red.
    std::string colour = crash                      ? "#d32f2f"
                         : end                      ? std::string(end_colour(run))
                         : event.kind == kLineGuest ? "#7b1fa2"
                                                    : "#37474f";
    double ex = x(event.at);
    std::string label = event_label(event);
    // The text is not measured: six units for each byte at font size 10, plus a gap of six, is an
    // estimate. "online" is taken as 42 units.
    double label_w = 6.0 * static_cast<double>(label.size()) + 6;
    int row = 0;
    while (row < label_rows - 1 && row_end[row] > ex) ++row;
    // The row was chosen as the first whose last label ends at or before this mark. After "online"
    // at 100, which reaches to 142, an event at 120 goes to the second row. The last row takes
    // whatever is left, even if labels overlap there.
    row_end[row] = ex + label_w;
    double label_y = mark_y + 24 + label_row * row;
    std::string body =
        "<line x1=\"" + number(ex) + "\" y1=\"" + number(mark_y) + "\" x2=\"" + number(ex) +
        "\" y2=\"" + number(label_y - 9) + "\" stroke=\"" + colour + "\" stroke-width=\"" +
        (end || crash ? "2.5" : "1.2") + "\"/>\n<text x=\"" + number(ex + 2) + "\" y=\"" +
        number(label_y) + "\" font-size=\"10\" fill=\"" + colour + "\">" + html_escape(label) +
        "</text>\n<title>" + html_escape(std::string(kind_label(event.kind)) + ": " + event.text) +
        "</title>\n";
    // Events whose line has no anchor on the page get the same drawing in a plain group, so that
    // no link leads nowhere.
    if (line_known(story, event.line)) {
      svg +=
          "<a class=\"event\" href=\"#L" + std::to_string(event.line) + "\">\n" + body + "</a>\n";
    } else {
      svg += "<g class=\"event\">\n" + body + "</g>\n";
    }
  }
  svg += "<circle cx=\"" + number(x(to)) + "\" cy=\"" + number(bar_y + bar_h / 2) +
         "\" r=\"7\" fill=\"" + end_colour(run) + "\"><title>" + html_escape(run_end_phrase(run)) +
         "</title></circle>\n";
  svg += "<text x=\"" + number(left) + "\" y=\"16\" font-size=\"12\">" +
         html_escape(clock_text(from)) + "</text>\n";
  svg += "<text x=\"" + number(left + width) + "\" y=\"16\" font-size=\"12\" text-anchor=\"end\">" +
         html_escape(clock_text(to) + " (" + seconds_phrase(to - from) + ")") + "</text>\n";
  return svg + "</svg>\n";
}

// The table cell stays empty when the line has no anchor to point to.
std::string line_link(const STORY& story, size_t line) {
  if (!line_known(story, line)) return "";
  std::string number_text = std::to_string(line);
  return "<a href=\"#L" + number_text + "\">" + number_text + "</a>";
}

}  // namespace

// Builds a page that stands alone, with its styles and drawings inside it. The timelines and the
// tables link to the numbered lines at the bottom through anchors of the form L12.
std::string format_story_html(const STORY& story) {
  std::string out =
      "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\"/>\n<meta name=\"viewport\" content=\"width=device-width\"/>\n"
      "<title>" +
      html_escape("Story of " + story.source) +
      "</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1.5em;color:#212121}\n"
      "h1,h2{overflow-wrap:anywhere}\n"
      "svg.timeline{width:100%;height:auto;display:block}\n"
      "table{border-collapse:collapse;font-size:13px}\n"
      "td,th{border-bottom:1px solid #ddd;padding:2px 8px;text-align:left;vertical-align:top}\n"
      "td.text,pre,.lines div{font-family:monospace;white-space:pre-wrap;overflow-wrap:anywhere}\n"
      ".end{background:#ffebee;font-weight:bold}\n.known{background:#e8f5e9}\n"
      ".legend span{display:inline-block;padding:0 6px;margin-right:4px;color:#fff}\n"
      ".lines{font-size:12px}\n.lines a{color:#9e9e9e;display:inline-block;min-width:4em}\n"
      ".lines div:target{background:#fff59d}\n"
      "</style>\n</head>\n<body>\n";
  out += "<h1>" + html_escape("Story of " + story.source) + "</h1>\n";
  const RUN_RECORD* last = last_run(story);
  // With no run at all last is null, so the headline takes the same style as a task that did not
  // succeed.
  bool good = last && run_outcome(*last) == kOutcomeSucceeded;
  out += "<p class=\"" + std::string(good ? "known" : "end") + "\">" +
         html_escape(story_end_sentence(story)) + "</p>\n";
  if (story.runs.empty()) {
    out += "<p>" +
           html_escape("Read " + std::to_string(story.line_count) + " lines (" +
                       std::to_string(story.bytes) + " bytes); none was written by vmpilot.") +
           "</p>\n<pre>";
    for (const std::string& line : story.first_lines) out += html_escape(line) + "\n";
    out += "</pre>\n</body>\n</html>\n";
    return out;
  }
  out += "<p class=\"legend\">";
  // These names have to match those of run_phases, or the legend explains a colour that the bars
  // do not use.
  for (const char* name : {"start-up", "build", "start", "coming online", "running", "crashed",
                           "tear-down", "suspended"}) {
    out += "<span style=\"background:" + std::string(phase_colour(name)) + "\">" +
           html_escape(name) + "</span>";
  }
  out += "</p>\n";
  int number_of_run = 0;
  for (const RUN_RECORD& run : story.runs) {
    ++number_of_run;
    out += "<h2>" +
           html_escape("Run " + std::to_string(number_of_run) + " (pid " + std::to_string(run.pid) +
                       ")" + (run.version.empty() ? "" : ", VirtualBox " + run.version) +
                       (run.refused ? ", a second vmpilot refused the slot lock" : "")) +
           "</h2>\n";
    out += run_svg(story, run);
    out += "<p><b>" + html_escape("End: " + run_end_phrase(run)) + "</b></p>\n";
    out += "<table>\n<tr><th>line</th><th>at</th><th>what</th><th>text</th></tr>\n";
    bool good_run = run_outcome(run) == kOutcomeSucceeded;
    for (const RUN_EVENT& event : run.events) {
      if (!story_event(event)) continue;
      bool end = event.kind == kLineClosing || event.kind == kLineFinishCall;
      // An end that went well is marked green, others red.
      const char* row = !end ? "<tr>" : good_run ? "<tr class=\"known\">" : "<tr class=\"end\">";
      out += std::string(row) + "<td>" + line_link(story, event.line) + "</td><td>" +
             html_escape(offset_text(run, event.at)) + "</td><td>" +
             html_escape(event_label(event)) + "</td><td class=\"text\">" +
             html_escape(event.text) + "</td></tr>\n";
    }
    out += "</table>\n";
    // Shown only for a run whose end is unknown, as in the text report.
    if (!run.ended && !run.unplaced.empty()) {
      out += "<p>Lines that could not be placed:</p>\n<pre>";
      for (const std::string& line : run.unplaced) out += html_escape(line) + "\n";
      out += "</pre>\n";
    }
    if (!run.vm_log.empty()) {
      out += "<details><summary>" +
             html_escape("VM log excerpt (" + std::to_string(run.vm_log.size()) + " lines)") +
             "</summary>\n<pre>";
      for (const std::string& line : run.vm_log) out += html_escape(line) + "\n";
      out += "</pre></details>\n";
    }
  }
  out += "<h2>stderr.txt: vmpilot's lines</h2>\n";
  if (story.lines_before_gap != static_cast<size_t>(-1)) {
    out +=
        "<p>The file is longer than the size limit: its middle was not read, and lines after "
        "it are not numbered.</p>\n";
  }
  out += "<div class=\"lines\">\n";
  for (const STORY_LINE& line : story.lines) {
    // Lines after the gap are still shown, but with a question mark and no id, because their count
    // is not the file's line number.
    if (!line_known(story, line.number)) {
      out += "<div><a>?</a>" + html_escape(line.text) + "</div>\n";
      continue;
    }
    // This id is the target of the links above, and the style for div:target highlights the line
    // that was followed.
    std::string id = std::to_string(line.number);
    out += "<div id=\"L" + id + "\"><a href=\"#L" + id + "\">" + id + "</a>" +
           html_escape(line.text) + "</div>\n";
  }
  if (story.lines_dropped > 0) {
    out += "<div>" + html_escape("(" + std::to_string(story.lines_dropped) + " more lines)") +
           "</div>\n";
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

namespace {

// Also printed after each usage error. The exit numbers are written out by hand, so they have to
// be changed together with the constants that run_story_command returns.
const char kStoryUsage[] =
    "Usage: vmpilot-check story [--json] [--html FILE] SLOT_DIR|STDERR_FILE\n"
    "Tells one task's life from its stderr.txt (plain or gzip): a timeline per run and\n"
    "how the task ended, with what can be done about it.\n"
    "  --json        print the story as JSON instead of text\n"
    "  --html FILE   also write a self-contained HTML page with an SVG timeline\n"
    "Exit status: 0 the end is known, 5 the end is unknown, 6 the file cannot be\n"
    "read, 3 usage error.\n";

}  // namespace

const char* story_usage() { return kStoryUsage; }

// Returns the exit status of the command. The options are read first, and the file is opened only
// once they are in order.
int run_story_command(const std::vector<std::string>& args) {
  bool json = false;
  std::string html_path, path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kStoryUsage, stdout);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--html" && i + 1 < args.size()) {
      // Takes the next argument whatever it looks like and steps over it, so that it is not read
      // as the path.
      html_path = args[++i];
    } else if (arg.rfind("--html=", 0) == 0) {
      // Seven is the length of "--html=". Nothing after the equals sign leaves the name empty, and
      // then no page is written.
      html_path = arg.substr(7);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      fprintf(stderr, "vmpilot-check story: unknown option %s\n%s", arg.c_str(), kStoryUsage);
      return kStoryExitUsage;
    } else if (path.empty()) {
      path = arg;
    } else {
      fprintf(stderr, "vmpilot-check story: one slot directory or file only\n%s", kStoryUsage);
      return kStoryExitUsage;
    }
  }
  if (path.empty() || (args.size() > 0 && args.back() == "--html")) {
    fprintf(stderr, "vmpilot-check story: %s\n%s",
            path.empty() ? "no slot directory or file given" : "--html needs a file", kStoryUsage);
    return kStoryExitUsage;
  }
  STORY story;
  std::string error;
  if (!read_story(path, story, error)) {
    fprintf(stderr, "vmpilot-check story: %s\n", error.c_str());
    return kStoryExitUnreadable;
  }
  // The report goes to stdout before the page is tried, so a page that cannot be written does not
  // cost the user the report.
  std::string report = json ? format_story_json(story) : format_story_text(story);
  fwrite(report.data(), 1, report.size(), stdout);
  if (!html_path.empty()) {
    // An existing file is replaced. Binary mode keeps the line ends as they are on each platform.
    std::ofstream page(html_path, std::ios::binary | std::ios::trunc);
    page << format_story_html(story);
    if (!page.good()) {
      fprintf(stderr, "vmpilot-check story: cannot write %s\n", html_path.c_str());
      // A page that cannot be written shares its exit status with an input that cannot be read;
      // the message on stderr tells them apart.
      return kStoryExitUnreadable;
    }
  }
  // The status tells whether the end is known, not whether it was good: a task that failed for a
  // known reason also returns kStoryExitKnownEnd.
  const RUN_RECORD* last = last_run(story);
  bool known = last && last->ended;
  return known ? kStoryExitKnownEnd : kStoryExitUnknownEnd;
}
