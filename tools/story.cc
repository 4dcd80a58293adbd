#include "tools/story.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "sys/job_end.h"
#include "tools/log_reader.h"

namespace {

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
    default:
      return "line";
  }
}

// Valid UTF-8 is kept; any other byte and control characters but the tab
// become '?', so that every writer gets text it can carry.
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
    size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) length = 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid && length == 3) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0)) valid = false;
    }
    if (valid && length == 4) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xf0 && next < 0x90) || (c == 0xf4 && next >= 0x90)) valid = false;
    }
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

std::string seconds_phrase(double seconds) {
  char text[64];
  if (seconds < 10) {
    snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    snprintf(text, sizeof text, "%.0f s", seconds);
  }
  return text;
}

std::string offset_text(const RUN_RECORD& run, double at) {
  if (at < 0 || run.started_at < 0) return "      ?";
  char text[32];
  snprintf(text, sizeof text, "%+6.0fs", at - run.started_at);
  return text;
}

struct PHASE {
  const char* name;
  double from;
  double to;
};

double first_at(const RUN_RECORD& run, std::initializer_list<LINE_KIND> kinds) {
  for (const RUN_EVENT& event : run.events) {
    if (event.at < 0) continue;
    for (LINE_KIND kind : kinds) {
      if (event.kind == kind) return event.at;
    }
  }
  return -1;
}

// The phases of a run over wall time, from its events.
std::vector<PHASE> run_phases(const RUN_RECORD& run) {
  std::vector<PHASE> phases;
  double end = run.ended_at;
  if (run.started_at < 0 || end < 0) return phases;
  double build = first_at(run, {kLineBuild, kLineRestore});
  double start = first_at(run, {kLineStart});
  double started = first_at(run, {kLineStarted});
  double online = first_at(run, {kLineOnline});
  std::vector<std::pair<const char*, double>> marks = {{"start-up", run.started_at},
                                                       {"build", build},
                                                       {"start", start},
                                                       {"coming online", started},
                                                       {"running", online}};
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].second < 0) continue;
    double to = end;
    for (size_t k = i + 1; k < marks.size(); ++k) {
      if (marks[k].second >= 0) {
        to = marks[k].second;
        break;
      }
    }
    phases.push_back({marks[i].first, marks[i].second, std::max(to, marks[i].second)});
  }
  double suspended_at = -1;
  for (const RUN_EVENT& event : run.events) {
    if (event.kind == kLineSuspend && suspended_at < 0) suspended_at = event.at;
    if (event.kind == kLineResume && suspended_at >= 0 && event.at >= 0) {
      phases.push_back({"suspended", suspended_at, event.at});
      suspended_at = -1;
    }
  }
  if (suspended_at >= 0) phases.push_back({"suspended", suspended_at, end});
  return phases;
}

bool story_event(const RUN_EVENT& event) {
  // The driver's own first preference read, every run, is noise here.
  return event.kind != kLineVersion;
}

}  // namespace

std::string json_string(const std::string& raw) {
  std::string text = clean_text(raw);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '?':
      default:
        out += c;
        break;
    }
  }
  return out + "\"";
}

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

std::string clock_text(double at) {
  if (at < 0) return "";
  time_t seconds = static_cast<time_t>(at);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string run_end_phrase(const RUN_RECORD& run) {
  if (!run.ended) return "unknown";
  std::string phrase = job_end_words(run.reason);
  if (!run.detail.empty()) phrase += " (" + run.detail + ")";
  if (run.restart_delay >= 0) {
    phrase += "; restarted after " + std::to_string(run.restart_delay) + " s";
  }
  if (run.has_status) phrase += "; exit status " + std::to_string(run.status);
  if (run.has_status && run.client_status >= 0) {
    phrase += " (the client sees " + std::to_string(run.client_status) + ")";
  }
  return phrase;
}

STORY story_from_text(const std::string& text, const std::string& source) {
  STORY story;
  story.source = source;
  RUN_READER reader;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    reader.add_line(std::string_view(text).substr(at, std::min(end - at, kMaxLineBytes)));
    at = end + 1;
  }
  reader.finish();
  story.runs = reader.runs();
  return story;
}

bool read_story(const std::string& path, STORY& story, std::string& error) {
  std::string file = path;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) file = path + "/stderr.txt";
  story = STORY();
  story.source = file;
  RUN_READER reader;
  LOG_READ_RESULT result = read_log_lines(
      file, kDefaultMaxFileBytes, [&reader](std::string_view line) { reader.add_line(line); });
  if (!result.opened) {
    error = file + ": " + result.error;
    return false;
  }
  reader.finish();
  story.runs = reader.runs();
  story.damaged = result.damaged;
  story.truncated = result.truncated;
  return true;
}

std::string story_end_sentence(const STORY& story) {
  if (story.runs.empty()) {
    return "The file holds no run of vmpilot: the end is unknown.";
  }
  const RUN_RECORD& last = story.runs.back();
  std::string sentence;
  if (!last.ended) {
    sentence = "The last run's end is unknown";
    sentence += last.from_closing_line
                    ? " (its closing line names a reason this tool does not know)"
                    : " (the file stops before an end vmpilot reports)";
    sentence += ": ";
  } else {
    sentence = "The task ended: " + run_end_phrase(last) + ". ";
  }
  sentence += end_advice(last.ended ? last.reason : 0, last.has_status, last.status);
  return sentence;
}

std::string format_story_text(const STORY& story) {
  std::string out = "Story of " + story.source + ": " + std::to_string(story.runs.size()) +
                    (story.runs.size() == 1 ? " run" : " runs");
  if (story.damaged) out += " (the compressed file is damaged; read up to the damage)";
  if (story.truncated) out += " (read up to the size limit)";
  out += "\n";
  int number = 0;
  for (const RUN_RECORD& run : story.runs) {
    ++number;
    out += "\nRun " + std::to_string(number) + " (pid " + std::to_string(run.pid) + ")";
    if (run.started_at >= 0) out += ", " + clock_text(run.started_at);
    if (run.started_at >= 0 && run.ended_at >= run.started_at) {
      out += " for " + seconds_phrase(run.ended_at - run.started_at);
    }
    if (!run.version.empty()) out += ", VirtualBox " + clean_text(run.version);
    out += "\n";
    for (const std::string& fact : run.host_facts) out += "  host: " + clean_text(fact) + "\n";
    for (const RUN_EVENT& event : run.events) {
      if (!story_event(event)) continue;
      char label[32];
      snprintf(label, sizeof label, "%-12s", kind_label(event.kind));
      out += "  " + offset_text(run, event.at) + "  " + label + " " + clean_text(event.text) + "\n";
    }
    if (run.dropped_events > 0) {
      out += "  (" + std::to_string(run.dropped_events) + " more events not shown)\n";
    }
    out += "  End: " + clean_text(run_end_phrase(run));
    if (run.run_seconds >= 0) out += "; run time " + seconds_phrase(run.run_seconds);
    if (run.cpu_seconds >= 0) out += "; CPU time " + seconds_phrase(run.cpu_seconds);
    out += "; " + std::to_string(run.checkpoints) +
           (run.checkpoints == 1 ? " checkpoint" : " checkpoints");
    if (run.trickle_ups_left > 0) {
      out += "; " + std::to_string(run.trickle_ups_left) +
             (run.trickle_ups_left == 1 ? " trickle-up" : " trickle-ups") + " not delivered";
    }
    out += "\n";
    if (!run.ended) {
      out += "  Lines that could not be placed:\n";
      for (const std::string& line : run.unplaced) out += "    | " + clean_text(line) + "\n";
    } else if (!run.end_message.empty()) {
      out += "  Because: " + clean_text(run.end_message) + "\n";
    }
  }
  out += "\n" + clean_text(story_end_sentence(story)) + "\n";
  return out;
}

namespace {

std::string json_number_or_null(double value, bool known) {
  if (!known || !std::isfinite(value)) return "null";
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string json_end(const RUN_RECORD& run) {
  std::string out = "{\"class\": " + json_string(end_class_name(run));
  out += ", \"known\": " + std::string(run.ended ? "true" : "false");
  out += ", \"from_closing_line\": " + std::string(run.from_closing_line ? "true" : "false");
  out += ", \"detail\": " + json_string(run.detail);
  out += ", \"exit_status\": " + json_number_or_null(run.status, run.has_status);
  out += ", \"restart_delay_seconds\": " +
         json_number_or_null(run.restart_delay, run.restart_delay >= 0);
  out += ", \"run_seconds\": " + json_number_or_null(run.run_seconds, run.run_seconds >= 0);
  out += ", \"cpu_seconds\": " + json_number_or_null(run.cpu_seconds, run.cpu_seconds >= 0);
  out += ", \"checkpoints\": " + std::to_string(run.checkpoints);
  out += ", \"message\": " + json_string(run.end_message);
  out += ", \"advice\": " +
         json_string(end_advice(run.ended ? run.reason : 0, run.has_status, run.status));
  out += ", \"unplaced\": [";
  for (size_t i = 0; i < run.unplaced.size(); ++i) {
    out += (i ? ", " : "") + json_string(run.unplaced[i]);
  }
  return out + "]}";
}

}  // namespace

std::string format_story_json(const STORY& story) {
  std::string out = "{\"file\": " + json_string(story.source);
  out += ", \"damaged\": " + std::string(story.damaged ? "true" : "false");
  out += ", \"truncated\": " + std::string(story.truncated ? "true" : "false");
  out += ", \"runs\": [";
  for (size_t r = 0; r < story.runs.size(); ++r) {
    const RUN_RECORD& run = story.runs[r];
    out += r ? ",\n  " : "\n  ";
    out += "{\"pid\": " + std::to_string(run.pid);
    out += ", \"started_at\": " +
           (run.started_at >= 0 ? json_string(clock_text(run.started_at)) : std::string("null"));
    out += ", \"ended_at\": " +
           (run.ended_at >= 0 ? json_string(clock_text(run.ended_at)) : std::string("null"));
    out += ", \"virtualbox\": " +
           (run.version.empty() ? std::string("null") : json_string(run.version));
    out += ", \"host_facts\": [";
    for (size_t i = 0; i < run.host_facts.size(); ++i) {
      out += (i ? ", " : "") + json_string(run.host_facts[i]);
    }
    out += "], \"events\": [";
    bool first = true;
    for (const RUN_EVENT& event : run.events) {
      if (!story_event(event)) continue;
      out += first ? "" : ", ";
      first = false;
      out += "{\"kind\": " + json_string(kind_label(event.kind));
      out += ", \"offset_seconds\": " +
             json_number_or_null(event.at - run.started_at, event.at >= 0 && run.started_at >= 0);
      out += ", \"text\": " + json_string(event.text) + "}";
    }
    out += "], \"dropped_events\": " + std::to_string(run.dropped_events);
    out += ", \"end\": " + json_end(run) + "}";
  }
  out += story.runs.empty() ? "]" : "\n]";
  out += ", \"end\": " + (story.runs.empty() ? std::string("null") : json_end(story.runs.back()));
  out += ", \"sentence\": " + json_string(story_end_sentence(story)) + "}\n";
  return out;
}

namespace {

const char* phase_colour(const char* name) {
  std::string n = name;
  if (n == "start-up") return "#9e9e9e";
  if (n == "build") return "#8d6e63";
  if (n == "start") return "#ffb300";
  if (n == "coming online") return "#fdd835";
  if (n == "running") return "#43a047";
  return "#1e88e5";  // suspended
}

std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string run_svg(const RUN_RECORD& run) {
  const double width = 860, left = 20, bar_y = 30, bar_h = 22, mark_y = 70;
  double from = run.started_at, to = run.ended_at;
  if (from < 0 || to < 0) return "<p>No times in this run's lines: no timeline.</p>\n";
  double span = std::max(1.0, to - from);
  auto x = [&](double at) { return left + (at - from) / span * width; };
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"130\" "
      "viewBox=\"0 0 900 130\" role=\"img\">\n";
  svg += "<title>" + html_escape("Run of pid " + std::to_string(run.pid)) + "</title>\n";
  for (const PHASE& phase : run_phases(run)) {
    double x0 = x(phase.from), x1 = std::max(x(phase.to), x0 + 1);
    bool suspended = std::string(phase.name) == "suspended";
    svg += "<rect x=\"" + number(x0) + "\" y=\"" + number(suspended ? bar_y + bar_h : bar_y) +
           "\" width=\"" + number(x1 - x0) + "\" height=\"" + number(suspended ? 8 : bar_h) +
           "\" fill=\"" + phase_colour(phase.name) + "\"><title>" +
           html_escape(std::string(phase.name) + ": " + seconds_phrase(phase.to - phase.from)) +
           "</title></rect>\n";
  }
  for (const RUN_EVENT& event : run.events) {
    if (event.at < 0 || !story_event(event)) continue;
    bool end =
        event.kind == kLineClosing || event.kind == kLineFinishCall || event.kind == kLineCrash;
    std::string colour = end ? "#d32f2f" : event.kind == kLineGuest ? "#7b1fa2" : "#37474f";
    svg += "<line x1=\"" + number(x(event.at)) + "\" y1=\"" + number(mark_y) + "\" x2=\"" +
           number(x(event.at)) + "\" y2=\"" + number(mark_y + (end ? 30 : 14)) + "\" stroke=\"" +
           colour + "\" stroke-width=\"" + (end ? "3" : "1.5") + "\"><title>" +
           html_escape(std::string(kind_label(event.kind)) + ": " + event.text) +
           "</title></line>\n";
  }
  std::string end_colour = !run.ended                      ? "#757575"
                           : run.reason == kJobEndComplete ? "#2e7d32"
                                                           : "#c62828";
  svg += "<circle cx=\"" + number(x(to)) + "\" cy=\"" + number(bar_y + bar_h / 2) +
         "\" r=\"7\" fill=\"" + end_colour + "\"><title>" + html_escape(run_end_phrase(run)) +
         "</title></circle>\n";
  svg += "<text x=\"" + number(left) + "\" y=\"20\" font-size=\"12\">" +
         html_escape(clock_text(from)) + "</text>\n";
  svg += "<text x=\"" + number(left + width) +
         "\" y=\"20\" font-size=\"12\" "
         "text-anchor=\"end\">" +
         html_escape(clock_text(to) + " (" + seconds_phrase(to - from) + ")") + "</text>\n";
  svg += "<text x=\"" + number(left) +
         "\" y=\"120\" font-size=\"13\" font-weight=\"bold\" "
         "fill=\"" +
         end_colour + "\">" + html_escape("End: " + run_end_phrase(run)) + "</text>\n";
  return svg + "</svg>\n";
}

}  // namespace

std::string format_story_html(const STORY& story) {
  std::string out =
      "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\"/>\n<title>" +
      html_escape("Story of " + story.source) +
      "</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1.5em;color:#212121}\n"
      "table{border-collapse:collapse;font-size:13px}\n"
      "td,th{border-bottom:1px solid #ddd;padding:2px 8px;text-align:left;vertical-align:top}\n"
      "td.text{font-family:monospace;white-space:pre-wrap}\n"
      ".end{background:#ffebee;font-weight:bold}\n.known{background:#e8f5e9}\n"
      ".legend span{display:inline-block;padding:0 6px;margin-right:4px;color:#fff}\n"
      "</style>\n</head>\n<body>\n";
  out += "<h1>" + html_escape("Story of " + story.source) + "</h1>\n";
  const RUN_RECORD* last = story.runs.empty() ? nullptr : &story.runs.back();
  bool good = last && last->ended && last->reason == kJobEndComplete;
  out += "<p class=\"" + std::string(good ? "known" : "end") + "\">" +
         html_escape(story_end_sentence(story)) + "</p>\n";
  out += "<p class=\"legend\">";
  for (const char* name : {"start-up", "build", "start", "coming online", "running", "suspended"}) {
    out += "<span style=\"background:" + std::string(phase_colour(name)) + "\">" +
           html_escape(name) + "</span>";
  }
  out += "</p>\n";
  int number_of_run = 0;
  for (const RUN_RECORD& run : story.runs) {
    ++number_of_run;
    out += "<h2>" +
           html_escape("Run " + std::to_string(number_of_run) + " (pid " + std::to_string(run.pid) +
                       ")" + (run.version.empty() ? "" : ", VirtualBox " + run.version)) +
           "</h2>\n";
    out += run_svg(run);
    out += "<table>\n<tr><th>at</th><th>what</th><th>line</th></tr>\n";
    for (const RUN_EVENT& event : run.events) {
      if (!story_event(event)) continue;
      bool end = event.kind == kLineClosing || event.kind == kLineFinishCall;
      out += std::string(end ? "<tr class=\"end\">" : "<tr>") + "<td>" +
             html_escape(offset_text(run, event.at)) + "</td><td>" +
             html_escape(kind_label(event.kind)) + "</td><td class=\"text\">" +
             html_escape(event.text) + "</td></tr>\n";
    }
    out += "</table>\n";
    if (!run.ended && !run.unplaced.empty()) {
      out += "<p>Lines that could not be placed:</p>\n<pre>";
      for (const std::string& line : run.unplaced) out += html_escape(line) + "\n";
      out += "</pre>\n";
    }
  }
  out += "</body>\n</html>\n";
  return out;
}

namespace {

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
      html_path = args[++i];
    } else if (arg.rfind("--html=", 0) == 0) {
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
  std::string report = json ? format_story_json(story) : format_story_text(story);
  fwrite(report.data(), 1, report.size(), stdout);
  if (!html_path.empty()) {
    std::ofstream page(html_path, std::ios::binary | std::ios::trunc);
    page << format_story_html(story);
    if (!page.good()) {
      fprintf(stderr, "vmpilot-check story: cannot write %s\n", html_path.c_str());
      return kStoryExitUnreadable;
    }
  }
  bool known = !story.runs.empty() && story.runs.back().ended;
  return known ? kStoryExitKnownEnd : kStoryExitUnknownEnd;
}
