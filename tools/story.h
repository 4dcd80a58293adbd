// vmpilot-check story: one task's life from its stderr.txt, as a short
// timeline per run (start-up, build, start, online, checkpoints,
// suspensions, network cuts, preference changes, the end) and the end in
// one sentence with what the admin can do about it. Text, JSON, or a
// self-contained HTML page with an SVG timeline.
#ifndef VMPILOT_TOOLS_STORY_H_
#define VMPILOT_TOOLS_STORY_H_

#include <string>
#include <vector>

#include "tools/stderr_events.h"

// Exit statuses of the story and triage commands.
constexpr int kStoryExitKnownEnd = 0;    // the (last) run's end is known
constexpr int kStoryExitUnknownEnd = 5;  // some end could not be told: "unknown"
constexpr int kStoryExitUsage = 3;
constexpr int kStoryExitUnreadable = 6;  // a file could not be read

struct STORY_LINE {
  size_t number = 0;  // 1-based in the file
  std::string text;
};

struct STORY {
  std::string source;            // the file read
  std::vector<RUN_RECORD> runs;  // runs of vmpilot, in the order they ended
  bool damaged = false;          // a gzip file cut short or corrupt
  bool truncated = false;        // longer than the bound: read at head and tail
  size_t bytes = 0;              // read
  size_t line_count = 0;         // read
  size_t lines_before_gap = static_cast<size_t>(-1);  // the skipped middle follows
  // vmpilot's own lines (with a prefix), numbered, for the page (bounded),
  // and the first lines of a file that holds no run.
  std::vector<STORY_LINE> lines;
  size_t lines_dropped = 0;
  std::vector<std::string> first_lines;
};

constexpr size_t kMaxStoryLines = 4000;

// Reads `path`: a slot directory (its stderr.txt) or a file, plain or gzip.
// False with `error` set when it cannot be read.
bool read_story(const std::string& path, STORY& story, std::string& error);
// The same from text in memory (for tests and the other formats).
STORY story_from_text(const std::string& text, const std::string& source);

// The end of the task (its last run) in one sentence and the advice.
std::string story_end_sentence(const STORY& story);
// What the admin can do about a run's end: the advice of its cause where
// the cause says more than the class (a missing image, a VBoxManage killed
// by a signal), else the class's.
std::string run_advice(const RUN_RECORD& run);

std::string format_story_text(const STORY& story);
std::string format_story_json(const STORY& story);
std::string format_story_html(const STORY& story);

// The story command: arguments after "story".
int run_story_command(const std::vector<std::string>& args);

// Shared helpers of the tools' writers.
// json_string(clean_text(text)): the JSON string of what the text page shows.
std::string clean_json_string(const std::string& text);
std::string html_escape(const std::string& text);
// Valid UTF-8 kept; other bytes and control characters become '?', and
// bidirectional-text controls (U+202A-U+202E, U+2066-U+2069) are written as
// escapes ("\u202E") so that no line can reorder what is shown around it.
std::string clean_text(const std::string& text);
// "2026-12-22 10:48:20" for a time read by the reader; "" for -1.
std::string clock_text(double at);
// The phrase of a run's end: the words, detail, restart and status.
std::string run_end_phrase(const RUN_RECORD& run);

// The usage text of vmpilot-check story.
const char* story_usage();

#endif  // VMPILOT_TOOLS_STORY_H_
