/*
 * Gathers a project's own settings for the job check from two sources. A search upward from the
 * job file's directory yields a path, and the file there is read whole, then parsed line by line
 * into a CHECK_CONFIG. The comments in the job file are found by scanning it as plain text,
 * without an XML parser, and become byte ranges with the codes disabled in them. Both parsers
 * split code lists and look codes up in the rule catalogue through the same helpers, and both stop
 * at the first mistake with a message that starts with the file's name and line.
 */
#include "tools/check_config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tools/check_rules.h"
#include "tools/edit_distance.h"

const char kConfigFileName[] = ".vmpilot-check";

namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;

// Cuts '\r' as well, so a file with CRLF line ends reads like one with plain newlines.
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Follows links and accepts an entry of whichever kind, so a .git that is a plain file also marks
// a repository's root.
bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// "a, b,c" into its codes; false when one is empty.
bool split_list(const std::string& list, std::vector<std::string>& codes) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string code =
        trimmed(list.substr(start, comma == std::string::npos ? comma : comma - start));
    // A trailing comma ends up here too: for "a," the second round starts at the end of the list
    // and takes an empty piece. Codes already pushed stay in the vector, so a caller must drop it
    // on false.
    if (code.empty()) return false;
    codes.push_back(code);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool known_codes(const std::vector<std::string>& codes, std::string& error) {
  for (const std::string& code : codes) {
    if (!check_known_code(code, error)) return false;
  }
  return true;
}

}  // namespace

bool check_known_code(const std::string& code, std::string& error) {
  if (find_check_rule(code)) return true;
  std::string best;
  // The hint must be closer than this limit. For the 15 characters of unchecked-slots it is max(3,
  // 5) + 1 = 6, so a distance of up to 5 is accepted. With nothing that close, best stays empty
  // and the message has no hint.
  size_t best_distance = std::max<size_t>(3, code.size() / 3) + 1;
  for (const CHECK_RULE& rule : check_rules()) {
    size_t distance = edit_distance(code, rule.code);
    // A code cut short (remote-desktop) is meant too.
    std::string known = rule.code;
    // remote-desktop is 15 characters short of remote-desktop-extension-pack, far over its limit
    // of 5, so a prefix counts as distance 1. Shorter scraps than 4 characters get no such help.
    if (code.size() >= 4 && known.compare(0, code.size(), code) == 0) distance = 1;
    if (distance < best_distance) {
      best_distance = distance;
      best = rule.code;
    }
  }
  error = "unknown code " + code + (best.empty() ? "" : " (did you mean " + best + "?)") +
          "; --list-rules lists them";
  return false;
}

std::string find_config_file(const std::string& start_dir) {
  // realpath gives an absolute path without links or "..", which the loop needs to climb by
  // cutting at slashes. It fails for a directory that does not exist; its buffer is malloc'ed,
  // hence the free.
  char* resolved = realpath(start_dir.empty() ? "." : start_dir.c_str(), nullptr);
  if (!resolved) return "";
  std::string dir = resolved;
  free(resolved);
  for (;;) {
    std::string candidate = (dir == "/" ? "" : dir) + "/" + kConfigFileName;
    if (exists(candidate)) return candidate;
    // Tested after the candidate, so a file in the repository's root is still found while nothing
    // above it is looked at.
    if (exists(dir + "/.git") || dir == "/") return "";
    size_t slash = dir.rfind('/');
    // For "/repo" the slash is at 0, and the empty prefix has to become "/" or the loop would not
    // end.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

bool parse_config_text(const std::string& text, const std::string& name, CHECK_CONFIG& config,
                       std::string& error) {
  size_t start = 0;
  // The number goes up on skipped lines as well, since blank and comment lines count in the place
  // a message gives.
  for (int line_number = 1; start < text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    std::string line = trimmed(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::string where = name + ":" + std::to_string(line_number) + ": ";
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = where + "not a \"key = value\" line";
      return false;
    }
    std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    if (key == "ignore") {
      std::vector<std::string> codes;
      if (!split_list(value, codes)) {
        error = where + "ignore wants one or more codes, as in ignore = unchecked-slot, os-64-bit";
        return false;
      }
      if (!known_codes(codes, error)) {
        error = where + error;
        return false;
      }
      // Codes of repeated ignore lines add up, whereas the last fail-on line wins.
      config.has_ignore = true;
      config.ignore.insert(config.ignore.end(), codes.begin(), codes.end());
    } else if (key == "fail-on") {
      if (value == "error") {
        config.fail_on = FAIL_ON::kError;
      } else if (value == "warning") {
        config.fail_on = FAIL_ON::kWarning;
      } else if (value == "never") {
        config.fail_on = FAIL_ON::kNever;
      } else {
        error = where + "fail-on wants error, warning or never";
        return false;
      }
      config.has_fail_on = true;
    } else if (key.compare(0, 9, "severity.") == 0) {
      std::string code = key.substr(9);
      if (!check_known_code(code, error)) {
        error = where + error;
        return false;
      }
      // Not null here: check_known_code has just found the same code.
      std::string kind = find_check_rule(code)->severity;
      if (kind == "not checked") {
        error = where + code + " is a check left out, not a finding: it has no severity";
        return false;
      }
      if (value != "error" && value != "warning") {
        error = where + key + " wants error or warning";
        return false;
      }
      config.severities.push_back({code, value == "error" ? SEVERITY::kError : SEVERITY::kWarning});
    } else {
      error = where + "unknown key " + key + " (the keys are ignore, fail-on and severity.CODE)";
      return false;
    }
  }
  return true;
}

bool read_config_file(const std::string& path, CHECK_CONFIG& config, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which S_ISREG then refuses.
  // fstat looks at the open descriptor, so the checks hold for the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    if (fd >= 0) close(fd);
    error = path + ": cannot be read as a configuration file (a regular file of at most " +
            std::to_string(kMaxConfigBytes) + " bytes)";
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxConfigBytes) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  config.path = path;
  return parse_config_text(text, path, config, error);
}

namespace {

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The offset just past the element that starts with '<' at `at`: its
// self-closing tag, or its end tag; the end of the text when it has none.
size_t element_end(const std::string& text, size_t at) {
  size_t name_end = at + 1;
  while (name_end < text.size() && !strchr(" \t\r\n/>", text[name_end])) ++name_end;
  // In "<colour>red</colour>" at 0, name_end is 7 and the name "colour"; the end tag starts at 11,
  // its '>' is at 19, and the result is 20.
  std::string name = text.substr(at + 1, name_end - at - 1);
  size_t close = text.find('>', at);
  if (close == std::string::npos) return text.size();
  if (close > at && text[close - 1] == '/') return close + 1;
  // Elements of one name do not nest in a job file.
  size_t end_tag = text.find("</" + name, close);
  if (end_tag == std::string::npos) return text.size();
  size_t end_close = text.find('>', end_tag);
  return end_close == std::string::npos ? text.size() : end_close + 1;
}

// The first element start at or after `at`, past blanks, comments and
// processing instructions; npos when none.
size_t next_element(const std::string& text, size_t at) {
  while (at < text.size()) {
    size_t lt = text.find('<', at);
    if (lt == std::string::npos || lt + 1 >= text.size()) return std::string::npos;
    // Must come before the "<!" case: a comment may hold a '>', which would end it too early
    // there.
    if (text.compare(lt, 4, "<!--") == 0) {
      size_t close = text.find("-->", lt + 4);
      if (close == std::string::npos) return std::string::npos;
      at = close + 3;
    } else if (text[lt + 1] == '?' || text[lt + 1] == '!') {
      size_t close = text.find('>', lt);
      if (close == std::string::npos) return std::string::npos;
      at = close + 1;
    } else {
      // An end tag is no element start, so a disable comment placed last inside its parent finds
      // nothing to cover.
      return is_name_start(text[lt + 1]) ? lt : std::string::npos;
    }
  }
  return std::string::npos;
}

}  // namespace

bool find_inline_disables(const std::string& text, const std::string& name,
                          std::vector<INLINE_DISABLE>& out, std::string& error) {
  static const char kMarker[] = "vmpilot-check";
  size_t root = next_element(text, 0);
  int line = 1;
  size_t counted = 0;
  for (size_t open = text.find("<!--"); open != std::string::npos;
       open = text.find("<!--", open + 4)) {
    size_t close = text.find("-->", open + 4);
    if (close == std::string::npos) break;
    std::string body = trimmed(text.substr(open + 4, close - open - 4));
    // Counts on from the previous comment instead of from the top, so the text is gone through
    // once for line numbers.
    line += static_cast<int>(std::count(text.begin() + counted, text.begin() + open, '\n'));
    counted = open;
    if (body.compare(0, sizeof kMarker - 1, kMarker) != 0) continue;
    std::string rest = trimmed(body.substr(sizeof kMarker - 1));
    std::string where = name + ":" + std::to_string(line) + ": ";
    if (rest.compare(0, 8, "disable=") != 0) {
      error =
          where + "a vmpilot-check comment is written <!-- vmpilot-check disable=CODE[,CODE] -->";
      return false;
    }
    INLINE_DISABLE disable;
    disable.line = line;
    if (!split_list(rest.substr(8), disable.codes)) {
      error = where + "disable= wants one or more codes";
      return false;
    }
    if (!known_codes(disable.codes, error)) {
      error = where + error;
      return false;
    }
    size_t element = next_element(text, close + 3);
    // The codes were checked above, so an unknown one is refused even in a comment that covers
    // nothing.
    if (element == std::string::npos) continue;  // nothing follows: it covers nothing
    // The next element is the root just when the comment stands before it, since root is the first
    // element of the text.
    disable.whole_file = element == root;
    disable.begin = element;
    disable.end = element_end(text, element);
    out.push_back(disable);
    open = close;
  }
  return true;
}
