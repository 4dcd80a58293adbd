#include "testclient/client_script.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The whole text has to be a finite number: "1.5" passes, while "1.5x", "inf" and "1e999" fail.
// out changes only on success.
bool parse_number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod reports overflow through errno but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  double value = strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool parse_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  // long may be wider than int, so the range is checked before the cast. The limits are symmetric,
  // which refuses -2147483648 as well.
  if (errno != 0 || *end != '\0' || value < -2147483647L || value > 2147483647L) return false;
  out = static_cast<int>(value);
  return true;
}

// Splits off the first blank-separated word of `text`.
std::string next_word(std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) {
    text.clear();
    return "";
  }
  size_t end = text.find_first_of(" \t", start);
  std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // From "5 hold status_out" the word is "5", and " hold status_out" remains for the next call.
  text = end == std::string::npos ? "" : text.substr(end);
  return word;
}

// Only leading blanks go; blanks at the end stay part of the argument.
std::string rest_of(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start);
}

bool is_slot_name(const std::string& name) {
  return name == "status_out" || name == "graphics_out" || name == "trickle_up_out";
}

void append_section(std::string& out, const char* name, const ELEMENT_LIST& list) {
  out += "<";
  out += name;
  out += ">\n";
  // Values are written as they are, so markup in a value becomes part of the document.
  for (const auto& [key, value] : list.items) out += "<" + key + ">" + value + "</" + key + ">\n";
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

// Keeps names unique: setting a name again replaces its value and leaves it at its old place in
// the order.
void ELEMENT_LIST::set(const std::string& name, const std::string& value) {
  for (auto& item : items) {
    if (item.first == name) {
      item.second = value;
      return;
    }
  }
  items.emplace_back(name, value);
}

// The pointer leads into the list itself, so do not keep it across a set().
const std::string* ELEMENT_LIST::find(const std::string& name) const {
  for (const auto& item : items) {
    if (item.first == name) return &item.second;
  }
  return nullptr;
}

// Without a dot the value goes to the top level; the prefixes host, prefs and proxy choose a
// section, so "host.cpus=4" sets cpus to 4 in host_info. An unknown section or an empty name gives
// false and changes nothing, while an empty value is accepted.
bool INIT_VALUES::apply(const std::string& assignment) {
  // The first equals sign divides, and dots are looked for only before it: "a=b=c.d" sets a to
  // "b=c.d".
  size_t equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  std::string name = assignment.substr(0, equals);
  std::string value = assignment.substr(equals + 1);
  size_t dot = name.find('.');
  ELEMENT_LIST* list = &top;
  if (dot != std::string::npos) {
    std::string section = name.substr(0, dot);
    name = name.substr(dot + 1);
    if (section == "host") {
      list = &host_info;
    } else if (section == "prefs") {
      list = &global_preferences;
    } else if (section == "proxy") {
      list = &proxy_info;
    } else {
      return false;
    }
  }
  if (name.empty()) return false;
  list->set(name, value);
  return true;
}

std::string build_init_data(const INIT_VALUES& values) {
  std::string out = "<app_init_data>\n";
  for (const auto& [key, value] : values.top.items)
    out += "<" + key + ">" + value + "</" + key + ">\n";
  append_section(out, "host_info", values.host_info);
  append_section(out, "global_preferences", values.global_preferences);
  append_section(out, "proxy_info", values.proxy_info);
  out += "</app_init_data>\n";
  return out;
}

// An unknown escape, or a backslash at the very end, stays as it is: \q remains two characters.
std::string unescape_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == 'n' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        // Skips the second character of the pair, so that an escaped backslash does not begin
        // another escape.
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string escape_text(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes from 128 up do not turn negative: 0xe9 is written as \xe9.
  // unescape_text does not turn this hexadecimal form back.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 32 || c >= 127) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool parse_script_line(const std::string& line, SCRIPT_EVENT& event, bool& is_event,
                       std::string& error) {
  is_event = false;
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::string time_word = next_word(text);
  if (time_word.empty() || time_word[0] == '#') return true;
  event = SCRIPT_EVENT();
  if (!parse_number(time_word, event.at) || event.at < 0) {
    error = "bad time: " + time_word;
    return false;
  }
  std::string action = next_word(text);
  std::string argument = rest_of(text);
  if (action == "control") {
    event.kind = EVENT_KIND::kControl;
    event.text = unescape_text(argument);
    if (event.text.empty()) {
      error = "control needs a message";
      return false;
    }
  } else if (action == "suspend" || action == "resume" || action == "quit" || action == "abort") {
    event.kind = EVENT_KIND::kControl;
    event.text = "<" + action + "/>";
  } else if (action == "reread") {
    event.kind = EVENT_KIND::kReread;
    for (std::string word = next_word(text); !word.empty(); word = next_word(text)) {
      INIT_VALUES probe;
      if (!probe.apply(word)) {
        error = "bad assignment: " + word;
        return false;
      }
      event.assignments.push_back(word);
    }
  } else if (action == "network" || action == "heartbeat") {
    event.kind = action == "network" ? EVENT_KIND::kNetwork : EVENT_KIND::kHeartbeats;
    const char* on = action == "network" ? "suspend" : "start";
    const char* off = action == "network" ? "resume" : "stop";
    if (argument == on) {
      event.flag = true;
    } else if (argument == off) {
      event.flag = false;
    } else {
      error = action + " needs " + on + " or " + off;
      return false;
    }
  } else if (action == "wss" || action == "max_wss") {
    event.kind = action == "wss" ? EVENT_KIND::kWss : EVENT_KIND::kMaxWss;
    if (!parse_number(argument, event.number)) {
      error = action + " needs a number";
      return false;
    }
  } else if (action == "hold" || action == "drain") {
    event.kind = action == "hold" ? EVENT_KIND::kHold : EVENT_KIND::kDrain;
    if (!is_slot_name(argument)) {
      error = action + " needs status_out, graphics_out or trickle_up_out";
      return false;
    }
    event.text = argument;
  } else if (action == "die") {
    event.kind = EVENT_KIND::kDie;
  } else if (action == "kill-on") {
    event.kind = EVENT_KIND::kKillOn;
    if (argument != "trickle-file" && argument != "trickle-notice" && argument != "trickle-taken") {
      error = "kill-on needs trickle-file, trickle-notice or trickle-taken";
      return false;
    }
    event.text = argument;
  } else if (action == "exit") {
    event.kind = EVENT_KIND::kExitClient;
  } else {
    error = "unknown action: " + action;
    return false;
  }
  is_event = true;
  return true;
}

bool parse_client_args(const std::vector<std::string>& args, CLIENT_CONFIG& config,
                       std::string& error) {
  auto add_line = [&](const std::string& line) {
    SCRIPT_EVENT event;
    bool is_event = false;
    if (!parse_script_line(line, event, is_event, error)) return false;
    if (is_event) config.events.push_back(event);
    return true;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) {
      error = "missing value after " + option;
      return false;
    }
    const std::string& value = args[++i];
    if (option == "--slot") {
      config.slot_dir = value;
    } else if (option == "--init") {
      if (!config.init.apply(value)) {
        error = "bad --init " + value;
        return false;
      }
    } else if (option == "--host" || option == "--prefs" || option == "--proxy") {
      if (!config.init.apply(option.substr(2) + "." + value)) {
        error = "bad " + option + " " + value;
        return false;
      }
    } else if (option == "--init-file") {
      config.init_file = value;
    } else if (option == "--file") {
      config.job_files.push_back(value);
    } else if (option == "--shm") {
      if (value == "mmap") {
        config.shm_mode = SHM_MODE::kMappedFile;
      } else if (value == "sysv") {
        config.shm_mode = SHM_MODE::kSystemV;
      } else {
        error = "--shm takes mmap or sysv";
        return false;
      }
    } else if (option == "--client-pid") {
      if (value == "self") {
        config.client_pid = -1;
      } else if (!parse_int(value, config.client_pid) || config.client_pid <= 0) {
        error = "--client-pid takes self or a process id";
        return false;
      }
    } else if (option == "--ignore-signal" || option == "--block-signal") {
      int number = 0;
      if (!parse_int(value, number) || number < 1 || number > 64) {
        error = option + " takes a signal number";
        return false;
      }
      (option == "--ignore-signal" ? config.ignored_signals : config.blocked_signals)
          .push_back(number);
    } else if (option == "--heartbeat-period" || option == "--timeout" || option == "--poll" ||
               option == "--wss" || option == "--max-wss") {
      double number = 0;
      if (!parse_number(value, number) || number < 0) {
        error = "bad number for " + option;
        return false;
      }
      if (option == "--heartbeat-period") config.heartbeat_period = number;
      if (option == "--timeout") config.timeout = number;
      if (option == "--poll") config.poll_interval = number;
      if (option == "--wss") {
        config.has_wss = true;
        config.wss = number;
      }
      if (option == "--max-wss") {
        config.has_max_wss = true;
        config.max_wss = number;
      }
    } else if (option == "--event") {
      if (!add_line(value)) return false;
    } else if (option == "--script") {
      std::ifstream in(value);
      if (!in) {
        error = "cannot read script " + value;
        return false;
      }
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        if (!add_line(line)) {
          error = value + ":" + std::to_string(number) + ": " + error;
          return false;
        }
      }
    } else if (option == "--transcript") {
      config.transcript = value;
    } else {
      error = "unknown option " + option;
      return false;
    }
  }
  config.program.assign(args.begin() + static_cast<long>(i), args.end());
  if (config.slot_dir.empty()) {
    error = "--slot is required";
    return false;
  }
  if (config.program.empty()) {
    error = "no program given after --";
    return false;
  }
  if (config.poll_interval <= 0) config.poll_interval = 0.05;
  std::stable_sort(config.events.begin(), config.events.end(),
                   [](const SCRIPT_EVENT& a, const SCRIPT_EVENT& b) { return a.at < b.at; });
  return true;
}
