/*
 * Turns scenario text into a SIM_SCENARIO and decides which calls a fault applies to.
 * load_scenario hands a file's text to parse_scenario, which picks a branch by the first word of a
 * line: plain settings are stored directly, "fault" lines go through parse_fault, "guest" and
 * "vm_log" lines through parse_event. A line that cannot be read is recorded in errors and parsing
 * goes on. A fault applies when SIM_FAULT::matches accepts the command's arguments and fires_on
 * accepts the call number the caller supplies.
 */
#include "sim/sim_scenario.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/sim_text.h"

namespace {

// Returns -1 for anything but a hex digit, so unescape can test both digits before it combines
// them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\n", "\t", "\xHH" and "\\" in scenario texts.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "\x41" gives "A" (4 * 16 + 1 = 65), while "\x4" falls to the next
    // branch, loses its backslash and gives "x4".
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      // Any other escaped character stands for itself, which covers "\\". A single backslash at
      // the very end is kept by the last branch.
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The whole text must be a number, so "5s" fails, though value has been overwritten by then. Empty
// text is refused first because strtod would stop at its end and pass it as 0.
bool read_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return end && *end == '\0';
}

// The text after the first `skip` words of `line`.
std::string rest_after_words(const std::string& line, int skip) {
  // Walks the line itself instead of joining split words, so repeated spaces inside the remaining
  // text survive. With fewer than `skip` words, i stops at the end and the result is empty.
  size_t i = 0;
  for (int w = 0; w < skip; ++w) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

// "fault fail at=2 startvm vm1 : boom" gives action "fail", at 2, words "startvm" and "vm1", and
// text "boom". On false the fault may be half filled, and parse_scenario drops it.
bool parse_fault(const std::string& line, SIM_FAULT& fault) {
  std::string head = line;
  // Only the first " : " separates, so the text may contain further ones. It is cut off before
  // splitting, or its words would count as command words.
  size_t colon = line.find(" : ");
  if (colon != std::string::npos) {
    head = line.substr(0, colon);
    fault.text = unescape(line.substr(colon + 3));
  }
  std::vector<std::string> words = split_words(head);
  if (words.size() < 3) return false;
  fault.action = words[1];
  if (fault.action != "fail" && fault.action != "hang" && fault.action != "silent" &&
      fault.action != "print" && fault.action != "signal" && fault.action != "exit" &&
      fault.action != "flood") {
    return false;
  }
  fault.key = line;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    double v;
    // Options are recognised only before the first command word; after it, "at=3" is an argument
    // to match. rfind with position 0 tests for a prefix.
    if (fault.words.empty() && w.rfind("code=", 0) == 0) {
      fault.code = w.substr(5);
    } else if (fault.words.empty() && w.rfind("form=", 0) == 0) {
      fault.form = w.substr(5);
      if (fault.form != "own" && fault.form != "own_log" && fault.form != "no_object") return false;
    } else if (fault.words.empty() && w.rfind("at=", 0) == 0) {
      if (!read_number(w.substr(3), v) || v < 1) return false;
      fault.at = static_cast<int>(v);
    } else if (fault.words.empty() && w.rfind("times=", 0) == 0) {
      // Zero is allowed here, unlike for at=, because fires_on reads it as no end.
      if (!read_number(w.substr(6), v) || v < 0) return false;
      fault.times = static_cast<int>(v);
    } else if (fault.words.empty() && w.rfind("seconds=", 0) == 0) {
      if (!read_number(w.substr(8), v) || v < 0) return false;
      fault.seconds = v;
    } else if (fault.words.empty() && w.rfind("number=", 0) == 0) {
      if (!read_number(w.substr(7), v) || v < 0) return false;
      fault.number = v;
    } else {
      fault.words.push_back(w);
    }
  }
  // A form goes only with "fail". The last check refuses a line that has options but no command.
  if (!fault.form.empty() && fault.action != "fail") return false;
  return !fault.words.empty();
}

bool parse_event(const std::vector<std::string>& words, const std::string& line, SIM_EVENT& event) {
  if (words.size() < 3 || !read_number(words[1], event.at)) return false;
  if (words[0] == "vm_log") {
    // A "vm_log" line has no action word, so its text starts one word earlier than that of a
    // "guest" line.
    event.action = "raw";
    event.text = unescape(rest_after_words(line, 2));
    return true;
  }
  event.action = words[2];
  if (event.action == "file" || event.action == "link") {
    // Only the name is required: "guest 5 file a.txt" is accepted with empty text.
    if (words.size() < 4) return false;
    event.name = words[3];
    event.text = unescape(rest_after_words(line, 4));
    return true;
  }
  if (event.action == "log" || event.action == "floppy_reply") {
    event.text = unescape(rest_after_words(line, 3));
    return true;
  }
  return event.action == "floppy";
}

}  // namespace

// The command must be equal, while the other words may have arguments between them: "startvm
// headless" matches "startvm vm1 --type headless". As next only moves forward, order counts and a
// repeated word needs two arguments.
bool SIM_FAULT::matches(const std::vector<std::string>& args) const {
  if (args.empty() || words.empty() || args[0] != words[0]) return false;
  size_t next = 1;
  for (size_t w = 1; w < words.size(); ++w) {
    while (next < args.size() && args[next] != words[w]) ++next;
    if (next >= args.size()) return false;
    ++next;
  }
  return true;
}

// With at=2 and times=3, calls 2, 3 and 4 fault and call 5 does not.
bool SIM_FAULT::fires_on(int call_number) const {
  return call_number >= at && (times == 0 || call_number < at + times);
}

bool version_at_least(const std::string& version, int major, int minor) {
  int read_major = 0, read_minor = 0;
  // Reading stops after the second number, so "7.1.4r165100" gives 7 and 1. Comparing numbers puts
  // 7.10 after 7.2, which comparing text would not.
  if (sscanf(version.c_str(), "%d.%d", &read_major, &read_minor) != 2) return false;
  return read_major > major || (read_major == major && read_minor >= minor);
}

SIM_SCENARIO parse_scenario(const std::string& text) {
  SIM_SCENARIO s;
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so the numbers in errors are those of
    // the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words = split_words(line);
    if (words.empty() || words[0][0] == '#') continue;
    const std::string& key = words[0];
    double v = 0;
    bool ok = true;
    bool has_number = words.size() >= 2 && read_number(words[1], v);
    if (key == "version") {
      s.version = rest_after_words(line, 1);
    } else if (key == "version_warning" && words.size() >= 3 &&
               (words[1] == "stdout" || words[1] == "stderr")) {
      s.version_warnings.push_back({words[1] == "stderr", unescape(rest_after_words(line, 2))});
    } else if (key == "vboxdrv_warning" && words.size() == 1) {
      s.vboxdrv_warning = true;
    } else if (key == "vboxdrv_warning" && words.size() == 2 && words[1] == "device") {
      s.vboxdrv_warning = true;
      s.vboxdrv_device = true;
    } else if (key == "no_pid_line" && words.size() == 1) {
      s.no_pid_line = true;
    } else if (key == "no_poweroff" && words.size() == 1) {
      s.no_poweroff = true;
    } else if (key == "stays_saving" && words.size() == 1) {
      s.stays_saving = true;
    } else if (key == "start_log" && words.size() >= 2) {
      s.start_log = unescape(rest_after_words(line, 1));
    } else if (key == "guest_additions" && words.size() >= 2) {
      s.guest_additions = rest_after_words(line, 1);
    } else if (key == "extpack" && words.size() == 2 &&
               (words[1] == "absent" || words[1] == "present" || words[1] == "no_vrdp")) {
      s.extpack = words[1];
    } else if (key == "processor_count" && has_number) {
      s.processor_count = static_cast<int>(v);
    } else if (key == "starting_seconds" && has_number) {
      s.starting_seconds = v;
    } else if (key == "crash_after" && has_number) {
      s.crash_after = v;
    } else if (key == "poweroff_after" && has_number) {
      s.poweroff_after = v;
    } else if (key == "guru_after" && has_number) {
      s.guru_after = v;
    } else if (key == "cpu_burn" && has_number && v >= 0 && v <= 1) {
      s.cpu_burn = v;
    } else if (key == "net_rate" && has_number && words.size() == 3) {
      s.rx_rate = v;
      ok = read_number(words[2], s.tx_rate);
    } else if (key == "outside_snapshot" && has_number && words.size() == 3) {
      s.outside_snapshot_at = v;
      ok = read_number(words[2], s.outside_snapshot_seconds) && s.outside_snapshot_seconds >= 0;
    } else if (key == "outside_save" && has_number && words.size() == 2) {
      s.outside_save_at = v;
    } else if (key == "vm_log_states" && words.size() == 2 &&
               (words[1] == "full" || words[1] == "vmm" || words[1] == "none")) {
      s.vm_log_states = words[1];
    } else if (key == "fault") {
      SIM_FAULT f;
      ok = parse_fault(line, f);
      if (ok) s.faults.push_back(f);
    } else if (key == "guest" || key == "vm_log") {
      SIM_EVENT e;
      ok = parse_event(words, line, e);
      if (ok) s.events.push_back(e);
    } else {
      // Also reached by a known key with a wrong value or word count, such as "extpack maybe",
      // since the branch conditions include those checks.
      ok = false;
    }
    if (!ok) s.errors.push_back("line " + std::to_string(number) + ": " + line);
  }
  return s;
}

std::string scenario_path(const std::string& home) {
  const char* named = getenv("SIM_VBOX_SCENARIO");
  // A path from the environment is returned without looking for the file; only the local one must
  // exist.
  if (named && *named) return named;
  std::string local = home + "/scenario.txt";
  return file_exists(local) ? local : "";
}

SIM_SCENARIO load_scenario(const std::string& path) {
  std::string text;
  // With an empty path the text stays empty, and parse_scenario returns the defaults with no
  // errors.
  if (!path.empty()) read_file(path, text);
  return parse_scenario(text);
}
