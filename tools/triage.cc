#include "tools/triage.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "tools/log_reader.h"
#include "tools/story.h"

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
  least->over_count = least->count;
  least->count += 1;
  least->item = item;
}

std::vector<TOP_LIST::ENTRY> TOP_LIST::entries() const {
  std::vector<ENTRY> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ENTRY& a, const ENTRY& b) {
    return a.count != b.count ? a.count > b.count : a.item < b.item;
  });
  return sorted;
}

std::string message_key(const std::string& message) {
  std::string key;
  key.reserve(message.size());
  size_t i = 0;
  while (i < message.size() && key.size() < 200) {
    char c = message[i];
    if (c >= '0' && c <= '9') {
      size_t end = i;
      while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
      bool code = i > 0 && (message[i - 1] == '-' || message[i - 1] == 'x');
      if (end - i >= 4 && !code) {
        key += '#';
      } else {
        key.append(message, i, end - i);
      }
      i = end;
      continue;
    }
    key += c;
    ++i;
  }
  return key;
}

namespace {

// The end of one file's task: its last run, and the number of runs.
struct FILE_END {
  bool any = false;
  long runs = 0;
  std::string klass;
  std::string message;
  std::string version;
  std::vector<std::string> facts;
};

void keep_run(const RUN_RECORD& run, void* context) {
  FILE_END& end = *static_cast<FILE_END*>(context);
  // Text without a single line of vmpilot (another file in a download
  // directory) is no run of a task.
  if (run.pid == 0 && run.events.empty()) return;
  end.any = true;
  end.runs += 1;
  end.klass = end_class_name(run);
  if (run.ended) {
    end.message = run.end_message;
  } else {
    end.message = run.unplaced.empty() ? "" : run.unplaced.back();
  }
  if (!run.version.empty()) end.version = run.version;
  end.facts = run.host_facts;
}

void count_end(const FILE_END& end, TRIAGE& triage) {
  if (!end.any) {
    triage.empty += 1;
    return;
  }
  triage.runs += end.runs;
  TRIAGE_CLASS& klass = triage.classes[end.klass];
  klass.tasks += 1;
  klass.runs += end.runs;
  klass.messages.add(end.message.empty() ? "(no message)" : message_key(end.message));
  klass.versions.add(end.version.empty() ? "(not detected)" : end.version);
  for (const std::string& fact : end.facts) klass.host_facts.add(fact);
}

void show_progress(const TRIAGE& triage, bool force) {
  static time_t last = 0;
  time_t now = time(nullptr);
  if (!force && now == last) return;
  last = now;
  fprintf(stderr, "\rtriage: %ld files, %.0f MB read, %ld unreadable", triage.files,
          triage.bytes / 1e6, triage.unreadable);
  fflush(stderr);
}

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
  if (depth > 32) return;
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    triage.files += 1;
    triage.unreadable += 1;
    if (triage.unreadable_examples.size() < 10) triage.unreadable_examples.push_back(path);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    struct stat child_info;
    if (lstat(child.c_str(), &child_info) != 0) continue;
    if (S_ISDIR(child_info.st_mode)) {
      walk(child, options, triage, depth + 1);
    } else if (S_ISREG(child_info.st_mode)) {
      triage_file(child, options, triage);
    }
  }
}

std::string percent(long part, long whole) {
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
  return text;
}

std::string count_text(const TOP_LIST::ENTRY& entry) {
  return (entry.over_count > 0 ? "~" : "") + std::to_string(entry.count);
}

// Classes by their number of tasks, the most first.
std::vector<std::pair<std::string, const TRIAGE_CLASS*>> ordered(const TRIAGE& triage) {
  std::vector<std::pair<std::string, const TRIAGE_CLASS*>> list;
  for (const auto& entry : triage.classes) list.push_back({entry.first, &entry.second});
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second->tasks > b.second->tasks; });
  return list;
}

long task_total(const TRIAGE& triage) {
  long total = 0;
  for (const auto& entry : triage.classes) total += entry.second.tasks;
  return total;
}

std::string csv_field(const std::string& text) {
  std::string cleaned;
  for (char c : text) cleaned += (c == '\n' || c == '\r') ? ' ' : c;
  if (cleaned.find_first_of(",\"") == std::string::npos) return cleaned;
  std::string out = "\"";
  for (char c : cleaned) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string json_top(const TOP_LIST& list) {
  std::string out = "[";
  bool first = true;
  for (const TOP_LIST::ENTRY& entry : list.entries()) {
    out += first ? "" : ", ";
    first = false;
    out += "{\"value\": " + json_string(entry.item) +
           ", \"count\": " + std::to_string(entry.count) +
           ", \"approximate\": " + (entry.over_count > 0 ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace

void triage_file(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage) {
  triage.files += 1;
  FILE_END end;
  RUN_READER reader(false);
  reader.on_run = keep_run;
  reader.on_run_context = &end;
  LOG_READ_RESULT result = read_log_lines(
      path, options.max_file_bytes, [&reader](std::string_view line) { reader.add_line(line); });
  if (!result.opened) {
    triage.unreadable += 1;
    if (triage.unreadable_examples.size() < 10) {
      triage.unreadable_examples.push_back(path + ": " + result.error);
    }
    if (options.progress) show_progress(triage, false);
    return;
  }
  reader.finish();
  triage.bytes += static_cast<double>(result.bytes);
  if (result.damaged) triage.damaged += 1;
  if (result.truncated) triage.truncated += 1;
  count_end(end, triage);
  if (options.progress) show_progress(triage, false);
}

void triage_path(const std::string& path, const TRIAGE_OPTIONS& options, TRIAGE& triage) {
  walk(path, options, triage, 0);
}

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
    reader.add_line(std::string_view(text).substr(at, std::min(stop - at, kMaxLineBytes)));
    at = stop + 1;
  }
  reader.finish();
  count_end(end, triage);
}

std::string format_triage_text(const TRIAGE& triage) {
  long total = task_total(triage);
  std::string out = "Triage of " + std::to_string(triage.files) +
                    " files: " + std::to_string(total) + " tasks, " + std::to_string(triage.runs) +
                    " runs";
  out += "; " + std::to_string(triage.unreadable) + " unreadable, " +
         std::to_string(triage.damaged) + " damaged, " + std::to_string(triage.truncated) +
         " cut at the size limit, " + std::to_string(triage.empty) + " without a run\n\n";
  char row[256];
  snprintf(row, sizeof row, "%-52s %8s %7s %6s\n", "how the task ended", "tasks", "share", "runs");
  out += row;
  for (const auto& [name, klass] : ordered(triage)) {
    snprintf(row, sizeof row, "%-52s %8ld %7s %6ld\n", name.c_str(), klass->tasks,
             percent(klass->tasks, total).c_str(), klass->runs);
    out += row;
  }
  for (const auto& [name, klass] : ordered(triage)) {
    out += "\n== " + name + " (" + std::to_string(klass->tasks) + " tasks, " +
           percent(klass->tasks, total) + ")\n";
    out += "   messages:\n";
    for (const TOP_LIST::ENTRY& entry : klass->messages.entries()) {
      snprintf(row, sizeof row, "%9s  ", count_text(entry).c_str());
      out += row + entry.item + "\n";
    }
    out += "   VirtualBox:";
    for (const TOP_LIST::ENTRY& entry : klass->versions.entries()) {
      out += " " + entry.item + " (" + count_text(entry) + ")";
    }
    out += "\n";
    if (klass->host_facts.size() > 0) {
      out += "   host facts:\n";
      for (const TOP_LIST::ENTRY& entry : klass->host_facts.entries()) {
        snprintf(row, sizeof row, "%9s  ", count_text(entry).c_str());
        out += row + entry.item + "\n";
      }
    }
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
  out += ", \"bytes\": " + std::to_string(static_cast<long long>(triage.bytes));
  out += ", \"classes\": [";
  bool first = true;
  for (const auto& [name, klass] : ordered(triage)) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    char share[32];
    snprintf(share, sizeof share, "%.6f",
             total > 0 ? static_cast<double>(klass->tasks) / total : 0);
    out += "{\"class\": " + json_string(name) + ", \"tasks\": " + std::to_string(klass->tasks) +
           ", \"share\": " + share + ", \"runs\": " + std::to_string(klass->runs) +
           ", \"messages\": " + json_top(klass->messages) +
           ", \"versions\": " + json_top(klass->versions) +
           ", \"host_facts\": " + json_top(klass->host_facts) + "}";
  }
  out += first ? "]" : "\n]";
  out += ", \"unreadable_examples\": [";
  for (size_t i = 0; i < triage.unreadable_examples.size(); ++i) {
    out += (i ? ", " : "") + json_string(triage.unreadable_examples[i]);
  }
  return out + "]}\n";
}

std::string format_triage_csv(const TRIAGE& triage) {
  long total = task_total(triage);
  std::string out = "class,tasks,share,runs,what,value,count,approximate\n";
  for (const auto& [name, klass] : ordered(triage)) {
    char share[32];
    snprintf(share, sizeof share, "%.6f",
             total > 0 ? static_cast<double>(klass->tasks) / total : 0);
    std::string head = csv_field(name) + "," + std::to_string(klass->tasks) + "," + share + "," +
                       std::to_string(klass->runs) + ",";
    out += head + "total,," + std::to_string(klass->tasks) + ",false\n";
    auto rows = [&](const char* what, const TOP_LIST& list) {
      for (const TOP_LIST::ENTRY& entry : list.entries()) {
        out += head + what + "," + csv_field(entry.item) + "," + std::to_string(entry.count) + "," +
               (entry.over_count > 0 ? "true" : "false") + "\n";
      }
    };
    rows("message", klass->messages);
    rows("virtualbox", klass->versions);
    rows("host_fact", klass->host_facts);
  }
  return out;
}

namespace {

const char kTriageUsage[] =
    "Usage: vmpilot-check triage [--json | --csv] [--max-file-mb N] FILE_OR_DIR...\n"
    "Reads many stderr.txt files (plain or gzip; directories are read whole) and\n"
    "tells how the tasks ended: tasks per end class with their share, and per\n"
    "class the most common messages, VirtualBox versions and host facts.\n"
    "  --json, --csv     machine-readable output instead of the table\n"
    "  --max-file-mb N   read at most N MB of each file, uncompressed (default 64)\n"
    "A progress line is shown on a terminal. Exit status: 0 every file was read,\n"
    "6 some file could not be read (the others are still counted), 3 usage error.\n";

}  // namespace

const char* triage_usage() { return kTriageUsage; }

int run_triage_command(const std::vector<std::string>& args) {
  bool json = false, csv = false;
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
    } else if (arg == "--max-file-mb" && i + 1 < args.size()) {
      char* end = nullptr;
      long megabytes = strtol(args[++i].c_str(), &end, 10);
      if (!end || *end || megabytes <= 0 || megabytes > 65536) {
        fprintf(stderr, "vmpilot-check triage: --max-file-mb needs a number of MB\n%s",
                kTriageUsage);
        return kStoryExitUsage;
      }
      options.max_file_bytes = static_cast<size_t>(megabytes) << 20;
    } else if (!arg.empty() && arg[0] == '-') {
      fprintf(stderr, "vmpilot-check triage: unknown option %s\n%s", arg.c_str(), kTriageUsage);
      return kStoryExitUsage;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty() || (json && csv)) {
    fprintf(stderr, "vmpilot-check triage: %s\n%s",
            paths.empty() ? "no file or directory given" : "--json and --csv exclude each other",
            kTriageUsage);
    return kStoryExitUsage;
  }
  options.progress = isatty(STDERR_FILENO) != 0;
  TRIAGE triage;
  for (const std::string& path : paths) triage_path(path, options, triage);
  if (options.progress) {
    show_progress(triage, true);
    fputs("\n", stderr);
  }
  std::string report = json  ? format_triage_json(triage)
                       : csv ? format_triage_csv(triage)
                             : format_triage_text(triage);
  fwrite(report.data(), 1, report.size(), stdout);
  return triage.unreadable > 0 ? kStoryExitUnreadable : 0;
}
