// The fleet's triage as one self-contained HTML page: bar charts of the end
// classes and of each class's causes, the failure rates per VirtualBox and
// vmpilot version, and each cause's example files. No script, nothing
// fetched; every text from the files is escaped.
#include <stdio.h>

#include <algorithm>
#include <utility>

#include "tools/story.h"
#include "tools/triage.h"

namespace {

// One row of bar_chart. The label and caption are plain text that bar_chart escapes, but the
// colour goes into the fill attribute as it is, so it has to be a constant of this code and not
// text from a log.
struct BAR {
  std::string label;
  double value = 0;     // 0..1 of the chart's width
  std::string caption;  // written after the bar
  std::string colour;
};

std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The 100.0 comes first so that the division is done in floating point: 1 of 3 gives "33.3%". A
// whole of zero gives "0.0%" instead of dividing by zero.
std::string percent_text(long part, long whole) {
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
  return text;
}

// A horizontal bar chart that scales with the page.
std::string bar_chart(const std::string& title, const std::vector<BAR>& bars) {
  // Units of the viewBox, not pixels. Labels end before 330, bars reach at most 330 + 420 = 750,
  // and the last 250 units are left for the caption.
  const double label_w = 330, bar_w = 420, row_h = 22, width = 1000;
  // The 8 is a margin of 4 above and 4 below the rows, which is why y starts at 4. Three bars give
  // 8 + 66 = 74.
  double height = 8 + row_h * static_cast<double>(bars.size());
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " +
                    number(width) + " " + number(height) +
                    "\" preserveAspectRatio=\"xMinYMin meet\" role=\"img\">\n<title>" +
                    html_escape(title) + "</title>\n";
  double y = 4;
  for (const BAR& bar : bars) {
    // A value of 0.5 gives 210 units. Values above 1 stop at 420 so they can't run into the
    // caption, and zero still draws a sliver of 1 unit so that the row shows where its bar begins.
    double w = std::max(1.0, std::min(1.0, bar.value) * bar_w);
    // The cut is made before html_escape, so it can't split an entity. The full label stays in the
    // nested title element, which browsers show as a tooltip.
    std::string label = bar.label.size() > 56 ? bar.label.substr(0, 53) + "..." : bar.label;
    svg += "<text x=\"" + number(label_w - 6) + "\" y=\"" + number(y + 15) +
           "\" font-size=\"12\" text-anchor=\"end\">" + html_escape(label) + "<title>" +
           html_escape(bar.label) + "</title></text>\n";
    svg += "<rect x=\"" + number(label_w) + "\" y=\"" + number(y + 3) + "\" width=\"" + number(w) +
           "\" height=\"" + number(row_h - 6) + "\" fill=\"" + bar.colour + "\"/>\n";
    svg += "<text x=\"" + number(label_w + w + 6) + "\" y=\"" + number(y + 15) +
           "\" font-size=\"12\">" + html_escape(bar.caption) + "</text>\n";
    y += row_h;
  }
  return svg + "</svg>\n";
}

// The order of the tests decides the colour: unknown ends are grey even when tasks were lost, and
// green needs neither lost nor delayed tasks. A tie goes to red, so 2 lost and 2 delayed is red
// while 1 lost and 3 delayed is orange.
const char* class_colour(const TRIAGE_CLASS& klass, const std::string& name) {
  if (name == "unknown") return "#9e9e9e";
  if (klass.lost == 0 && klass.delayed == 0) return "#43a047";
  if (klass.lost >= klass.delayed) return "#e53935";
  return "#fb8c00";
}

// The map hands out its keys in order and the sort is stable, so versions with equal counts stay
// in key order and the same counts give the same page.
std::vector<std::pair<std::string, long>> sorted_counts(const BOUNDED_COUNTS& counts) {
  std::vector<std::pair<std::string, long>> list(counts.all().begin(), counts.all().end());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return list;
}

// The rows come from the tasks counter; lost and delayed are only looked up under its keys. The
// bar shows the lost share alone and the delayed share is in the caption: 3 tasks with 1 lost give
// a bar of 140 units and "lost 33.3%, delayed 0.0% of 3".
std::string version_section(const char* title, const BOUNDED_COUNTS& tasks,
                            const BOUNDED_COUNTS& lost, const BOUNDED_COUNTS& delayed) {
  std::vector<BAR> bars;
  std::string table =
      "<table>\n<tr><th>version</th><th>tasks</th><th>lost</th><th>delayed</th></tr>\n";
  for (const auto& [version, count] : sorted_counts(tasks)) {
    long l = lost.get(version), d = delayed.get(version);
    double rate = count > 0 ? static_cast<double>(l) / count : 0;
    bars.push_back({version, rate,
                    "lost " + percent_text(l, count) + ", delayed " + percent_text(d, count) +
                        " of " + std::to_string(count),
                    "#e53935"});
    table += "<tr><td>" + html_escape(version) + "</td><td>" + std::to_string(count) + "</td><td>" +
             percent_text(l, count) + " (" + std::to_string(l) + ")</td><td>" +
             percent_text(d, count) + " (" + std::to_string(d) + ")</td></tr>\n";
  }
  // bar_chart gets the raw title because it escapes it itself; escaping it here as well would show
  // entities in the chart's title.
  return "<h2>" + html_escape(title) + "</h2>\n" +
         bar_chart(std::string(title) + ": share of lost tasks", bars) + table + "</table>\n";
}

}  // namespace

std::string format_triage_html(const TRIAGE& triage) {
  // Shares are taken of the tasks in the classes and not of triage.files, which also counts
  // unreadable files and files without a run.
  long total = 0;
  for (const auto& entry : triage.classes) total += entry.second.tasks;
  // Pointers into triage.classes, so that sorting doesn't copy whole classes. They stay valid
  // because triage is const here and outlives the call.
  std::vector<std::pair<std::string, const TRIAGE_CLASS*>> classes;
  for (const auto& entry : triage.classes) classes.push_back({entry.first, &entry.second});
  std::stable_sort(classes.begin(), classes.end(),
                   [](const auto& a, const auto& b) { return a.second->tasks > b.second->tasks; });

  // The markup is kept well-formed as XML too, with meta and br closed, and the style sheet is
  // inline so the page needs no second file.
  std::string out =
      "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\"/>\n<meta name=\"viewport\" content=\"width=device-width\"/>\n"
      "<title>Triage of " +
      std::to_string(triage.files) +
      " files</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1.5em;color:#212121;max-width:100%}\n"
      "svg.chart{width:100%;max-width:1400px;height:auto;display:block}\n"
      "table{border-collapse:collapse;font-size:13px;margin:0.5em 0}\n"
      "td,th{border-bottom:1px solid #ddd;padding:2px 8px;text-align:left;vertical-align:top}\n"
      "code,.path{font-family:monospace;overflow-wrap:anywhere}\n"
      "</style>\n</head>\n<body>\n";
  out += "<h1>Triage of " + std::to_string(triage.files) + " files</h1>\n";
  out += "<p>" + std::to_string(total) + " tasks, " + std::to_string(triage.runs) +
         " runs: " + std::to_string(triage.succeeded) + " succeeded, " +
         std::to_string(triage.lost) + " lost (finished with an error), " +
         std::to_string(triage.delayed) + " delayed (temporary exit). " +
         std::to_string(triage.unreadable) + " unreadable, " + std::to_string(triage.damaged) +
         " damaged, " + std::to_string(triage.truncated) + " read at head and tail, " +
         std::to_string(triage.empty) + " without a run.</p>\n";

  std::vector<BAR> bars;
  for (const auto& [name, klass] : classes) {
    bars.push_back({name, total > 0 ? static_cast<double>(klass->tasks) / total : 0,
                    std::to_string(klass->tasks) + " (" + percent_text(klass->tasks, total) +
                        "; lost " + std::to_string(klass->lost) + ", delayed " +
                        std::to_string(klass->delayed) + ")",
                    class_colour(*klass, name)});
  }
  out += "<h2>How the tasks ended</h2>\n" + bar_chart("Tasks per end class", bars);
  out += version_section("Failure rate per VirtualBox version", triage.virtualbox_tasks,
                         triage.virtualbox_lost, triage.virtualbox_delayed);
  out += version_section("Failure rate per vmpilot version", triage.vmpilot_tasks,
                         triage.vmpilot_lost, triage.vmpilot_delayed);
  // Killed runs are counted apart from the unknown kinds because a later run of the same task
  // followed, so either of the two is enough to show the table.
  if (!triage.unknown_kinds.empty() || triage.killed_runs > 0) {
    out += "<h2>Unknown ends</h2>\n<table>\n";
    for (const auto& [kind, count] : triage.unknown_kinds) {
      out += "<tr><td>" + html_escape(kind) + "</td><td>" + std::to_string(count) + "</td></tr>\n";
    }
    out += "<tr><td>runs killed (no closing line, a later run followed)</td><td>" +
           std::to_string(triage.killed_runs) + "</td></tr>\n</table>\n";
  }

  // The anchors are numbered in the sorted order, because class names hold spaces. The same class
  // can therefore have another anchor in another report.
  int class_number = 0;
  for (const auto& [name, klass] : classes) {
    ++class_number;
    out += "<h2 id=\"class" + std::to_string(class_number) + "\">" + html_escape(name) + ": " +
           std::to_string(klass->tasks) + " tasks</h2>\n";
    // Sorted once and used for both the chart and the table below it, so their rows are in the
    // same order.
    std::vector<const TRIAGE_CAUSE*> causes;
    for (const TRIAGE_CAUSE& cause : klass->causes) causes.push_back(&cause);
    std::stable_sort(
        causes.begin(), causes.end(),
        [](const TRIAGE_CAUSE* a, const TRIAGE_CAUSE* b) { return a->tasks > b->tasks; });
    // Here a bar is the share of this class's tasks, not of the whole fleet's. A "~" marks a count
    // that may include tasks of an evicted cause.
    std::vector<BAR> cause_bars;
    for (const TRIAGE_CAUSE* cause : causes) {
      cause_bars.push_back({cause->cause,
                            klass->tasks > 0 ? static_cast<double>(cause->tasks) / klass->tasks : 0,
                            (cause->over_count > 0 ? "~" : "") + std::to_string(cause->tasks),
                            class_colour(*klass, name)});
    }
    out += bar_chart("Causes of " + name, cause_bars);
    out +=
        "<table>\n<tr><th>cause</th><th>tasks</th><th>lost</th><th>delayed</th>"
        "<th>VirtualBox (share of its tasks)</th><th>example files</th></tr>\n";
    for (const TRIAGE_CAUSE* cause : causes) {
      // Each percentage divides this cause's tasks by the whole fleet's tasks of that version: 1
      // of 3 gives 33.3%. The version is escaped before the br tags are joined in, so the row
      // below must add this string unescaped.
      std::string versions;
      for (const auto& [version, count] : sorted_counts(cause->virtualbox)) {
        versions += (versions.empty() ? "" : "<br/>") + html_escape(version) + " " +
                    percent_text(count, triage.virtualbox_tasks.get(version));
      }
      std::string examples;
      for (const std::string& example : cause->examples) {
        // The std::string is needed here: both sides of the plus would otherwise be character
        // pointers, which can't be added.
        examples += (examples.empty() ? "" : "<br/>") + std::string("<span class=\"path\">") +
                    html_escape(example) + "</span>";
      }
      out += "<tr><td><code>" + html_escape(cause->cause) + "</code></td><td>" +
             std::to_string(cause->tasks) + "</td><td>" + std::to_string(cause->lost) +
             "</td><td>" + std::to_string(cause->delayed) + "</td><td>" + versions + "</td><td>" +
             examples + "</td></tr>\n";
    }
    out += "</table>\n";
  }
  // The examples are capped, so this list can be shorter than the unreadable count at the top of
  // the page.
  if (!triage.unreadable_examples.empty()) {
    out += "<h2>Unreadable files</h2>\n<ul>\n";
    for (const std::string& example : triage.unreadable_examples) {
      out += "<li class=\"path\">" + html_escape(example) + "</li>\n";
    }
    out += "</ul>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}
