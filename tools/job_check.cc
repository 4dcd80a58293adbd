/*
 * Turns a job file into diagnostics that say where a mistake stands and what it costs the task.
 * read_job_file reads the text within a bound, scans it into tokens and runs parse_job_file on a
 * scratch copy with stderr captured. locate_reader_messages then matches the printed messages to
 * tokens, moving forward through the file, and the well-formedness findings are merged in so that
 * one mistake gives one diagnostic. check_job_settings needs the job description and the tokens
 * from that reading, so it comes second; it judges the settings and, given a slot directory, the
 * files in it.
 */
#include "tools/job_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codes/error_codes.h"
#include "driver/startup.h"
#include "job/job_file.h"
#include "job/shared_names.h"
#include "tools/check_options.h"
#include "tools/job_elements.h"
#include "tools/stderr_capture.h"
#include "tools/volunteer_checks.h"
#include "tools/xml_wellformed.h"

namespace {

// How reading a job file went.
enum class READ_OUTCOME { kRead, kUnreadable, kNotRegular, kTooLarge };

// Reads at most kMaxJobFileBytes of `fd` into `text`; kTooLarge when more
// follows.
READ_OUTCOME read_bounded(int fd, std::string& text) {
  text.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before it delivers anything; that is no failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return READ_OUTCOME::kUnreadable;
    if (n == 0) return READ_OUTCOME::kRead;
    // Tested before the append, so `text` never grows past the bound. A file of exactly
    // kMaxJobFileBytes passes, because the next read returns 0. On kTooLarge `text` keeps what was
    // read so far, and read_job_file clears it.
    if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxJobFileBytes)) {
      return READ_OUTCOME::kTooLarge;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The job file at `path` ("-": standard input, which may be a pipe), read
// with vmpilot's own bound. Anything else than a regular file is refused
// unread: a FIFO would block, a device never end.
READ_OUTCOME read_job_text(const std::string& path, std::string& text) {
  if (path == "-") return read_bounded(STDIN_FILENO, text);
  // Without O_NONBLOCK the open itself would wait for a writer on a FIFO, before fstat could
  // refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return READ_OUTCOME::kUnreadable;
  struct stat info;
  READ_OUTCOME outcome = READ_OUTCOME::kUnreadable;
  // Asks the open descriptor and not the path, so the answer is about the very file that is read.
  // The size test only saves a pointless read: read_bounded still counts, since the file may grow
  // meanwhile.
  if (fstat(fd, &info) != 0) {
    outcome = READ_OUTCOME::kUnreadable;
  } else if (!S_ISREG(info.st_mode)) {
    outcome = READ_OUTCOME::kNotRegular;
  } else if (info.st_size > kMaxJobFileBytes) {
    outcome = READ_OUTCOME::kTooLarge;
  } else {
    // Regular files ignore O_NONBLOCK.
    outcome = read_bounded(fd, text);
  }
  close(fd);
  return outcome;
}

bool write_whole_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// mkdtemp needs the six X at the end and overwrites them in place. An empty TMPDIR counts as
// unset; taken literally it would put the directory in the root.
std::string scratch_pattern() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/vmpilot-check.XXXXXX";
}

// Runs parse_job_file on a copy of `text` in a scratch directory; returns its
// code, its messages in `messages`.
int run_reader(const std::string& text, JOB_DESCRIPTION& job, std::string& messages) {
  std::string pattern = scratch_pattern();
  if (!mkdtemp(pattern.data())) return kErrFopen;
  std::string dir = pattern;
  // parse_job_file is given no path, so the copy gets this fixed name and the process moves into
  // its directory for the call. The working directory belongs to the whole process: nothing else
  // may rely on it meanwhile.
  std::string job_path = dir + "/vbox_job.xml";
  int result = kErrFopen;
  char* old_cwd = getcwd(nullptr, 0);
  if (write_whole_file(job_path, text) && chdir(dir.c_str()) == 0) {
    // The capture starts just before the reader and is finished right after it, so `messages`
    // holds the reader's output and nothing of the set-up.
    STDERR_CAPTURE capture;
    result = parse_job_file(job);
    messages = capture.finish();
    if (old_cwd && chdir(old_cwd) != 0) {
      // The old directory vanished; paths given later are absolute or fail.
    }
  }
  free(old_cwd);
  unlink(job_path.c_str());
  rmdir(dir.c_str());
  return result;
}

// A `text` shorter than `head` is no match: compare clamps the length and finds the two unequal.
bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The messages one per entry, without the log prefix; a line that starts
// no message continues the one before (texts may hold line feeds).
std::vector<std::string> split_messages(const std::string& output) {
  static const char* const kMarkers[] = {"parse_job_file(): ", "parse_port_forward: "};
  std::vector<std::string> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    size_t at = std::string::npos;
    for (const char* marker : kMarkers) {
      at = line.find(marker);
      // Character 6 tells the markers apart, 'j' against 'p'. A line with "parse_job_file():
      // unexpected tag foo" becomes "unexpected tag foo", while a port-forward line keeps its
      // marker for explain_message.
      if (at != std::string::npos) {
        // Keep "parse_port_forward: " so the two kinds stay apart.
        if (marker[6] == 'j') at += std::string(marker).size();
        break;
      }
    }
    // Lines before the first message continue nothing and are dropped.
    if (at != std::string::npos) {
      messages.push_back(line.substr(at));
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

// A token holding the value of a known element, which the reader's
// accessors consume without a message; stray text is sought elsewhere first.
bool is_element_value(const JOB_TOKENS& tokens, size_t i) {
  // A value needs a neighbour on both sides: in os_name, Linux26, /os_name the middle token
  // qualifies.
  if (i == 0 || i + 1 >= tokens.tokens.size()) return false;
  const JOB_TOKEN& before = tokens.tokens[i - 1];
  const JOB_TOKEN& after = tokens.tokens[i + 1];
  return before.is_tag && after.is_tag && find_job_element(before.text) &&
         after.text == "/" + before.text;
}

// The value the reader's accessor for `type` would take.
bool value_reads(const char* type, const std::string& text) {
  std::string kind = type;
  if (kind != "int" && kind != "double" && kind != "flag") return true;
  // Empty text counts as readable for int and double, but a flag needs a value between its tags.
  if (text.empty()) return kind != "flag";
  char* end = nullptr;
  errno = 0;
  if (kind == "double") {
    strtod(text.c_str(), &end);
  } else {
    // Base 0 accepts hexadecimal and octal too: "0x10" reads as 16 and "010" as 8.
    strtol(text.c_str(), &end, 0);
  }
  // The number has to use up the whole text, so "12abc" fails at the a. A value out of range fails
  // through errno, which is why that is cleared before the conversion.
  return errno == 0 && end && *end == 0;
}

// A known element the reader reports as unexpected holds a value it could
// not read; its well-formed occurrences were taken without a message.
bool is_readable_element(const JOB_TOKENS& tokens, size_t i) {
  // An empty element has its end tag as the next token, any other has a text and then the end tag.
  // Every other shape, and an unknown name, counts as not readable.
  const JOB_TOKEN& token = tokens.tokens[i];
  const JOB_ELEMENT* known = find_job_element(token.text);
  if (!known || i + 1 >= tokens.tokens.size()) return false;
  const JOB_TOKEN& next = tokens.tokens[i + 1];
  if (next.is_tag) return next.text == "/" + token.text && value_reads(known->type, "");
  return i + 2 < tokens.tokens.size() && tokens.tokens[i + 2].text == "/" + token.text &&
         value_reads(known->type, next.text);
}

// Searches from `from` on and passes over tokens the reader took without a message. For a numeric
// element given first as 60 and then as x, the message lands on the second. When all candidates
// look acceptable the first one is returned after all; a negative result means there is none.
int find_message_token(const JOB_TOKENS& tokens, size_t from, bool tag, const std::string& text) {
  for (int i = find_token(tokens, from, tag, text); i >= 0;
       i = find_token(tokens, static_cast<size_t>(i) + 1, tag, text)) {
    size_t at = static_cast<size_t>(i);
    if (tag ? !is_readable_element(tokens, at) : !is_element_value(tokens, at)) return i;
  }
  return find_token(tokens, from, tag, text);
}

// The start tag `element` whose value begins with `shown` (the reader shows
// at most 64 bytes and then "...").
int find_named_element(const JOB_TOKENS& tokens, size_t from, const std::string& element,
                       std::string shown) {
  // A long name arrives as 64 bytes and the dots, 67 in all; cutting the dots leaves a prefix to
  // compare with the token. A short name that itself ends in "..." is kept whole.
  if (shown.size() > 64 && shown.compare(shown.size() - 3, 3, "...") == 0) shown.resize(64);
  for (size_t i = from; i < tokens.tokens.size(); ++i) {
    const JOB_TOKEN& token = tokens.tokens[i];
    if (!token.is_tag) continue;
    // An empty name comes either from <name/>, caught here, or from <name></name>, where the next
    // token is a tag.
    if (token.text == element + "/" && shown.empty()) return static_cast<int>(i);
    if (token.text != element || i + 1 >= tokens.tokens.size()) continue;
    const JOB_TOKEN& next = tokens.tokens[i + 1];
    if (shown.empty() ? next.is_tag : (!next.is_tag && starts_with(next.text, shown))) {
      return static_cast<int>(i);
    }
  }
  // When no value matches, the first start tag of the element still gives the message a place.
  return find_token(tokens, from, true, element);
}

// An explained message is a warning; a reading that fails as a whole gets its error from
// read_job_file. `printed` keeps the reader's own words beside the explanation.
DIAGNOSTIC reader_diagnostic(const std::string& code, const std::string& message,
                             const std::string& printed) {
  DIAGNOSTIC d;
  d.severity = SEVERITY::kWarning;
  d.code = code;
  d.message = message;
  d.printed = printed;
  return d;
}

// Explains one message; `tag`/`text` is the token it is about.
DIAGNOSTIC explain_message(const std::string& message, bool& tag, std::string& text) {
  const std::string port_prefix = "parse_port_forward: ";
  if (starts_with(message, port_prefix)) {
    std::string body = message.substr(port_prefix.size());
    tag = true;
    if (starts_with(body, "unparsed ")) {
      text = body.substr(9);
      std::string name = text;
      if (!name.empty() && name.back() == '/') name.pop_back();
      const JOB_ELEMENT* known = find_job_element(name);
      std::string explained;
      if (known && known->in_port_forward) {
        explained = "<" + name + "> in port_forward holds no valid " + known->type +
                    " value; vmpilot ignores it";
      } else {
        explained = "port_forward holds '" + text +
                    "', which is not is_remote, host_port, guest_port or nports; vmpilot "
                    "ignores it";
        std::string closest = closest_job_element(name, ELEMENT_PLACE::kPortForward);
        if (!closest.empty()) explained += " (did you mean <" + closest + ">?)";
      }
      return reader_diagnostic("port-forward-unparsed", explained, message);
    }
    // The remaining port-forward messages name no token, so they are placed at the next end tag of
    // a forward. fold_ignored_elements walks back from there to the start tag.
    text = "/port_forward";
    if (body == "unspecified host port" || body == "unspecified guest port") {
      std::string which = body == "unspecified host port" ? "host_port" : "guest_port";
      return reader_diagnostic(
          "port-forward-incomplete",
          "port_forward without a non-zero " + which + ": vmpilot ignores the whole forward",
          message);
    }
    // Any other message with the port-forward prefix is taken to be about the range. A host_port
    // of 65530 with 10 nports, for example, would reach 65530 + 10 - 1 = 65539.
    return reader_diagnostic("port-forward-range",
                             "port_forward reaches outside the ports 1 to 65535 "
                             "(host_port or guest_port plus nports - 1): vmpilot ignores it",
                             message);
  }
  // split_messages cut this prefix off; it is put back so that `printed` shows the message as the
  // reader wrote it.
  std::string printed = "parse_job_file(): " + message;
  if (starts_with(message, "unexpected tag ")) {
    tag = true;
    text = message.substr(15);
    // "/foo" and "foo/" both become "foo" for the table lookup. `text` keeps its slash, because
    // the token is later found by it.
    std::string name = text[0] == '/' ? text.substr(1) : text;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const JOB_ELEMENT* known = find_job_element(name);
    // Asked before the value is judged: a child of port_forward that stands elsewhere has the
    // wrong place, whatever it holds.
    if (known && known->in_port_forward) {
      return reader_diagnostic(
          "unexpected-tag", "<" + text + "> belongs inside port_forward; vmpilot ignores it here",
          printed);
    }
    // An end tag says nothing about a value, so even that of a known element goes on to the
    // wording for end tags.
    if (known && text[0] != '/') {
      std::string message_text = "<" + name + "> holds no valid " + known->type +
                                 " value: vmpilot ignores the element and keeps its default";
      if (std::string(known->type) == "flag") {
        message_text += "; a flag is written <" + name + "/> (or <" + name + ">1</" + name +
                        ">, <" + name + ">0</" + name + "> for off)";
      }
      return reader_diagnostic("unreadable-value", message_text, printed);
    }
    std::string message_text = text[0] == '/'
                                   ? "unexpected end tag <" + text + ">: vmpilot ignores it"
                                   : "unknown element <" + text + ">: vmpilot ignores it";
    std::string closest = closest_job_element(name);
    if (!known && !closest.empty()) message_text += " (did you mean <" + closest + ">?)";
    return reader_diagnostic("unexpected-tag", message_text, printed);
  }
  if (starts_with(message, "unexpected text ")) {
    tag = false;
    text = message.substr(16);
    return reader_diagnostic(
        "unexpected-text", "unexpected text '" + text + "' outside any element: vmpilot ignores it",
        printed);
  }
  if (starts_with(message, "ignoring ")) {
    tag = true;
    std::string rest = message.substr(9);
    size_t space = rest.find(' ');
    text = rest.substr(0, space);
    return reader_diagnostic("shared-name-refused",
                             "<" + text + "> names no plain file of 1 to " +
                                 std::to_string(kMaxSharedNameBytes) +
                                 " bytes without '/' (nor . or ..); vmpilot ignores it",
                             printed);
  }
  // Empty text tells locate_reader_messages that there is no token to look for, so the diagnostic
  // stays without a line.
  tag = false;
  text.clear();
  return reader_diagnostic("reader-message", message, printed);
}

// The quoted name of an "ignoring ELEMENT 'NAME': ..." message.
std::string quoted_name(const std::string& message) {
  // Searching from both ends lets the name hold quotes itself: "ignoring ELEMENT 'a'b': reason"
  // gives a'b.
  size_t open = message.find('\'');
  size_t close = message.rfind("': ");
  if (open == std::string::npos || close == std::string::npos || close <= open) return "";
  return message.substr(open + 1, close - open - 1);
}

// The start tag of the element whose text is `value`, else its last one.
const JOB_TOKEN* tag_of_value(const JOB_TOKENS& tokens, const std::string& element,
                              const std::string& value) {
  // The result points into `tokens` and holds only while that vector is unchanged; null means no
  // such tag was found. The final token is no candidate, since no value could follow it.
  const JOB_TOKEN* last = nullptr;
  for (size_t i = 0; i + 1 < tokens.tokens.size(); ++i) {
    const JOB_TOKEN& token = tokens.tokens[i];
    const JOB_TOKEN& next = tokens.tokens[i + 1];
    if (!token.is_tag || token.text != element) continue;
    if (!next.is_tag && next.text == value) return &token;
    last = &token;
  }
  return last;
}

// Accepts decimal digits alone, so "512" passes while "512.0", "-1" and empty text do not. The
// length is not limited here; numbered_image_index does that itself before it converts.
bool is_number_text(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Any kind of entry counts, a directory too. stat follows links, so a dangling one counts as
// absent.
bool exists_in(const std::string& dir, const std::string& name) {
  struct stat info;
  return stat((dir + "/" + name).c_str(), &info) == 0;
}

// N of "vm_image_N.vdi", 0 for any other name.
int numbered_image_index(const std::string& name) {
  static const char kHead[] = "vm_image_";
  // sizeof kHead includes the terminating zero, so the head is 9 characters long and the shortest
  // name that passes has 14, as vm_image_1.vdi does.
  if (name.compare(0, sizeof kHead - 1, kHead) != 0 || name.size() < sizeof kHead + 4 ||
      name.compare(name.size() - 4, 4, ".vdi") != 0) {
    return 0;
  }
  std::string digits = name.substr(sizeof kHead - 1, name.size() - 4 - (sizeof kHead - 1));
  // Six digits at most keep atoi within an int. With leading zeros refused, vm_image_7.vdi gives
  // 7, while vm_image_07.vdi and vm_image_0.vdi give 0 and count as other names.
  if (digits.empty() || digits.size() > 6 || !is_number_text(digits) || digits[0] == '0') return 0;
  return atoi(digits.c_str());
}

// A disk image in `dir` under another name than `wanted`: vm_image_N.vdi
// (the lowest N) first, else any other .vdi file; "" when there is none.
std::string other_disk_image(const std::string& dir, const std::string& wanted) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return "";
  std::string numbered, other;
  int lowest = 0;
  // readdir promises no order, so the lowest number and the alphabetically first other name are
  // tracked. With b.vdi, vm_image_3.vdi and vm_image_2.vdi the answer is vm_image_2.vdi, however
  // they are listed.
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == wanted || name.size() < 5 || name.compare(name.size() - 4, 4, ".vdi") != 0)
      continue;
    if (name == "vm_cache.vdi") continue;  // the cache disk is no boot image
    int index = numbered_image_index(name);
    if (index > 0 && (lowest == 0 || index < lowest)) {
      lowest = index;
      numbered = name;
    } else if (index == 0 && (other.empty() || name < other)) {
      other = name;
    }
  }
  closedir(listing);
  return numbered.empty() ? other : numbered;
}

// A diagnostic at the last start tag of the element `name` (or about no
// line when it does not occur).
void add_at(std::vector<DIAGNOSTIC>& out, SEVERITY severity, const JOB_TOKENS& tokens,
            const std::string& name, const std::string& code, const std::string& message) {
  DIAGNOSTIC d;
  d.severity = severity;
  d.code = code;
  d.message = message;
  // There is no break: a later occurrence overwrites the place of an earlier one. The self-closed
  // form counts as a start tag too.
  for (const JOB_TOKEN& token : tokens.tokens) {
    if (token.is_tag && (token.text == name || token.text == name + "/")) {
      d.line = token.line;
      d.column = token.column;
      d.end_column = token.end_column;
    }
  }
  out.push_back(d);
}

void add(std::vector<DIAGNOSTIC>& out, SEVERITY severity, int line, const std::string& code,
         const std::string& message) {
  DIAGNOSTIC d;
  d.severity = severity;
  d.line = line;
  d.code = code;
  d.message = message;
  out.push_back(d);
}

// Scalar elements given twice: only the last counts, which is rarely meant.
void check_repeats(const JOB_TOKENS& tokens, std::vector<DIAGNOSTIC>& out) {
  for (const JOB_ELEMENT& element : job_elements()) {
    std::string type = element.type;
    // Lists and forwards may be given more than once, and the children of a forward recur with
    // each forward.
    if (element.in_port_forward || type == "list" || type == "port_forward") continue;
    int count = 0;
    int depth = 0;
    const JOB_TOKEN* last = nullptr;
    std::vector<int> lines;
    for (const JOB_TOKEN& token : tokens.tokens) {
      // Children of port_forward are not the top-level elements.
      if (token.is_tag && token.text == "port_forward") ++depth;
      // The guard keeps a stray end tag from taking the depth below zero, where top-level elements
      // would no longer be counted.
      if (token.is_tag && token.text == "/port_forward" && depth > 0) --depth;
      if (depth == 0 && token.is_tag &&
          (token.text == element.name || token.text == std::string(element.name) + "/")) {
        ++count;
        last = &token;
        lines.push_back(token.line);
      }
    }
    if (count > 1) {
      std::string others;
      for (size_t i = 0; i + 1 < lines.size(); ++i) {
        others += (i ? ", " : "") + std::to_string(lines[i]);
      }
      DIAGNOSTIC d;
      d.severity = SEVERITY::kWarning;
      d.code = "element-repeated";
      d.line = last->line;
      d.column = last->column;
      d.end_column = last->end_column;
      d.message = std::string("<") + element.name + "> is given " + std::to_string(count) +
                  " times (before on line " + others +
                  "); only the last one vmpilot can read counts";
      out.push_back(d);
    }
  }
}

// One mistake, one diagnostic: the reader reports an element it ignores as
// its start tag, its text and its end tag; the two that follow are folded
// into the first.
std::vector<DIAGNOSTIC> fold_ignored_elements(const std::vector<DIAGNOSTIC>& located,
                                              const std::vector<int>& indexes,
                                              const JOB_TOKENS& tokens) {
  std::vector<DIAGNOSTIC> out;
  std::vector<int> out_indexes;  // the token each of `out` is about
  // `located` and `indexes` run in parallel. If tokens 5, 6 and 7 are foo, bar and /foo and each
  // was reported, the finding for 5 takes in the other two and `i` jumps to the last of them.
  for (size_t i = 0; i < located.size(); ++i) {
    DIAGNOSTIC d = located[i];
    int index = indexes[i];
    bool in_forward = d.code == "port-forward-unparsed";
    // Only a start tag with an end tag to come can take in others. A self-closed tag has none, and
    // a negative index has no token to look at.
    bool starts_element =
        (d.code == "unexpected-tag" || d.code == "unreadable-value" || in_forward) && index >= 0 &&
        tokens.tokens[index].is_tag && tokens.tokens[index].text[0] != '/' &&
        tokens.tokens[index].text.back() != '/';
    if (starts_element) {
      std::string end_tag = "/" + tokens.tokens[index].text;
      // The port-forward reader names its texts and end tags as "unparsed" too.
      const char* text_code = in_forward ? "port-forward-unparsed" : "unexpected-text";
      const char* end_code = in_forward ? "port-forward-unparsed" : "unexpected-tag";
      // `next` is to end on the finding for the end tag. A text finding is stepped over only when
      // it is about the very next token, so stray text further on keeps its own diagnostic.
      size_t next = i + 1;
      int expected = index + 1;
      if (next < located.size() && located[next].code == text_code && indexes[next] == expected &&
          !tokens.tokens[expected].is_tag) {
        ++next;
      }
      // The text may have been taken without a message (a flag's "true").
      bool closes = next < located.size() && located[next].code == end_code &&
                    indexes[next] >= expected && indexes[next] <= index + 2 &&
                    tokens.tokens[indexes[next]].text == end_tag;
      // The end tag lies one token on for an empty element and two with a text between; one
      // further away belongs to another element.
      if (closes) {
        for (size_t j = i + 1; j <= next; ++j) d.printed += "\n" + located[j].printed;
        // The span is the whole element where it stands on one line.
        const JOB_TOKEN& end = tokens.tokens[indexes[next]];
        d.end_column = end.line == d.line && end.end_column ? end.end_column : d.end_column;
        i = next;
      }
    }
    // A forward that lacks the port a misspelt child meant is the same
    // mistake: one finding, which says what it costs.
    if (d.code == "port-forward-incomplete" && index >= 0) {
      // Reads the port back from the wording of explain_message, as the "did you mean" search
      // below does, so those texts have to change together.
      std::string missing =
          d.message.find("host_port") != std::string::npos ? "<host_port>" : "<guest_port>";
      // The forward's own start tag: findings before it are about others.
      int forward_start = index;
      // Starts from the forward's end tag, where the finding was placed, and stops at token 0 if
      // no start tag turns up.
      while (forward_start > 0 && !(tokens.tokens[forward_start].is_tag &&
                                    tokens.tokens[forward_start].text == "port_forward")) {
        --forward_start;
      }
      // Goes back through the findings already kept until one is of another kind or lies before
      // this forward. When a child's finding suggests the missing port, or reports a bad value for
      // it, that finding takes over the cost to the whole forward, and the one about the missing
      // port is dropped through its empty code.
      for (size_t j = out.size(); j-- > 0;) {
        DIAGNOSTIC& before = out[j];
        if (before.code != "port-forward-unparsed" || out_indexes[j] < forward_start) break;
        bool meant = before.message.find("(did you mean " + missing + "?)") != std::string::npos ||
                     before.message.compare(0, missing.size() + 1, missing + " ") == 0;
        if (!meant) continue;
        before.message += ": the forward has no " + missing.substr(1, missing.size() - 2) +
                          ", so vmpilot ignores the whole forward";
        before.printed += "\n" + d.printed;
        d.code.clear();
        break;
      }
      if (d.code.empty()) continue;
    }
    out.push_back(d);
    out_indexes.push_back(index);
  }
  return out;
}

// These two codes only say that the reading failed. A structural fault tells why, so merge_passes
// folds them into it even when they stand on another line.
bool is_reader_failure(const DIAGNOSTIC& d) {
  return d.code == "root-not-vbox_job" || d.code == "end-tag-missing";
}

// Each place gets one diagnostic across both passes. A structural fault
// found by the well-formedness pass takes in what the reader said on its
// lines, and the reader's failure (kErrXmlParse) when there is one; where the pass
// is only stricter than vmpilot, the reader's diagnostic on that line comes
// first and the pass's finding is added to it.
std::vector<DIAGNOSTIC> merge_passes(const std::vector<XML_FINDING>& findings,
                                     std::vector<DIAGNOSTIC> from_reader, int reader_result) {
  std::vector<DIAGNOSTIC> out;
  for (const XML_FINDING& finding : findings) {
    DIAGNOSTIC d = finding.diagnostic;
    if (d.severity == SEVERITY::kError) {
      for (auto it = from_reader.begin(); it != from_reader.end();) {
        bool on_its_lines =
            std::find(finding.lines.begin(), finding.lines.end(), it->line) != finding.lines.end();
        if (on_its_lines || (reader_result == kErrXmlParse && is_reader_failure(*it))) {
          if (!it->printed.empty()) d.printed += (d.printed.empty() ? "" : "\n") + it->printed;
          it = from_reader.erase(it);
        } else {
          ++it;
        }
      }
      // The reader's own failure diagnostic has been folded in by now, so its consequence is
      // carried over into this message.
      if (reader_result == kErrXmlParse) d.message += "; vmpilot finishes the task with -112";
      out.push_back(d);
      continue;
    }
    // A finding that is no error joins the first reader diagnostic on its line, and stands alone
    // only when there is none.
    auto same_line = std::find_if(from_reader.begin(), from_reader.end(),
                                  [&d](const DIAGNOSTIC& r) { return r.line == d.line; });
    if (same_line != from_reader.end()) {
      same_line->message += "\n  also: " + d.message + " [" + d.code + "]";
    } else {
      out.push_back(d);
    }
  }
  // What is left of the reader's diagnostics follows the findings of the pass, so the result is
  // not in line order.
  out.insert(out.end(), from_reader.begin(), from_reader.end());
  return out;
}

}  // namespace

std::vector<DIAGNOSTIC> locate_reader_messages(const std::string& messages,
                                               const JOB_TOKENS& tokens) {
  std::vector<DIAGNOSTIC> located;
  std::vector<int> indexes;
  // Each search starts after the token found last, so two messages with the same text land on two
  // occurrences. This relies on the messages coming in file order; one without a match leaves the
  // cursor where it was.
  size_t cursor = 0;
  for (const std::string& message : split_messages(messages)) {
    bool tag = false;
    std::string text;
    DIAGNOSTIC d = explain_message(message, tag, text);
    int index = -1;
    if (d.code == "shared-name-refused") {
      index = find_named_element(tokens, cursor, text, quoted_name(message));
    } else if (d.code == "port-forward-unparsed") {
      // The port-forward reader names texts and tags alike: take the nearer.
      int as_tag = find_message_token(tokens, cursor, true, text);
      int as_text = find_message_token(tokens, cursor, false, text);
      // A negative index means not found, so the smaller of the two is taken only when both exist.
      index = as_tag < 0 ? as_text : as_text < 0 ? as_tag : std::min(as_tag, as_text);
    } else if (!text.empty()) {
      index = find_message_token(tokens, cursor, tag, text);
    }
    if (index >= 0) {
      d.line = tokens.tokens[index].line;
      d.column = tokens.tokens[index].column;
      d.end_column = tokens.tokens[index].end_column;
      cursor = static_cast<size_t>(index) + 1;
    }
    // Pushed even without a token, so that `indexes` keeps one entry for each diagnostic, -1 where
    // there is no place.
    located.push_back(d);
    indexes.push_back(index);
  }
  return fold_ignored_elements(located, indexes, tokens);
}

// Starts `reading` afresh and returns its result, 0 when the reader accepted the file. If the file
// cannot be read, `job` stays as it came in, so the result has to be looked at before the job is
// used.
int read_job_file(const std::string& path, JOB_DESCRIPTION& job, JOB_READING& reading) {
  reading = JOB_READING();
  struct stat info;
  // A directory can be opened for reading and would then be reported as not regular, with -108. It
  // is told apart first because its outcome is -112.
  if (path != "-" && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    reading.result = kErrXmlParse;
    add(reading.diagnostics, SEVERITY::kError, 0, "job-file-is-directory",
        path + " is a directory, not a job file; vmpilot would finish the task with -112");
    return reading.result;
  }
  READ_OUTCOME outcome = read_job_text(path, reading.text);
  if (outcome != READ_OUTCOME::kRead) {
    reading.result = kErrFopen;
    // A read that stopped midway may have left part of the file, which must not pass for the
    // whole.
    reading.text.clear();
    std::string name = job_display_name(path);
    if (outcome == READ_OUTCOME::kNotRegular) {
      add(reading.diagnostics, SEVERITY::kError, 0, "job-file-not-regular",
          name +
              " is no regular file (a FIFO, a device or a socket): it is not read, and "
              "vmpilot refuses it (\"can't open job file\") and finishes the task with -108");
    } else if (outcome == READ_OUTCOME::kTooLarge) {
      add(reading.diagnostics, SEVERITY::kError, 0, "job-file-too-large",
          name + " is larger than " + std::to_string(kMaxJobFileBytes) +
              " bytes, the most vmpilot reads: vmpilot refuses it (\"can't open job file\") "
              "and finishes the task with -108");
    } else {
      add(reading.diagnostics, SEVERITY::kError, 0, "job-file-unreadable",
          "cannot read the job file " + name + "; vmpilot would finish the task with -108");
    }
    return reading.result;
  }
  // The tokens come from the same text the reader gets, which is what lets its messages be matched
  // to them. The root and last lines found here also place the failures below.
  scan_job_tokens(reading.text, reading.tokens);
  std::string messages;
  reading.result = run_reader(reading.text, job, messages);
  std::vector<DIAGNOSTIC> from_reader = locate_reader_messages(messages, reading.tokens);
  // The text itself was read by now, so this failure is about the scratch copy and not about the
  // file the user named.
  if (reading.result == kErrFopen) {
    add(from_reader, SEVERITY::kError, 0, "job-file-unreadable",
        "the job file could not be handed to the reader");
  } else if (reading.result != 0 && !reading.tokens.root_ok) {
    add(from_reader, SEVERITY::kError, reading.tokens.root_line, "root-not-vbox_job",
        "the first element is not <vbox_job>; vmpilot finishes the task with -112");
  } else if (reading.result != 0) {
    add(from_reader, SEVERITY::kError, reading.tokens.last_line, "end-tag-missing",
        "the file ends before </vbox_job> (an element may lack its end tag); vmpilot "
        "finishes the task with -112");
  }
  reading.diagnostics = merge_passes(check_well_formed(reading.text), from_reader, reading.result);
  return reading.result;
}

// With contextualization the ISO takes the place of the disk image, and only then does a cache
// disk count; check_job_settings warns when one is asked for without it.
std::vector<std::string> expected_slot_images(const JOB_DESCRIPTION& job, const VM_NAMES& names) {
  std::vector<std::string> images;
  if (job.enable_isocontextualization) {
    images.push_back(names.context_iso_file);
    if (job.enable_cache_disk) images.push_back(names.cache_disk_file);
  } else {
    images.push_back(names.disk_image_file);
  }
  return images;
}

// Appends to `out` and goes on after each finding, so one run shows them all. `job` and `reading`
// have to come from the same read_job_file call, because the places are looked up in its tokens.
// An empty `slot_dir` leaves out the checks of files.
void check_job_settings(const JOB_DESCRIPTION& job, const VM_NAMES& names,
                        const JOB_READING& reading, const std::string& slot_dir,
                        std::vector<DIAGNOSTIC>& out) {
  const JOB_TOKENS& tokens = reading.tokens;

  if (job.os_name.empty()) {
    add_at(out, SEVERITY::kError, tokens, "os_name", "os-name-missing",
           "no <os_name>: VirtualBox refuses to create a VM without an OS type");
  } else if (job.os_name.find("_64") != std::string::npos) {
    add_at(out, SEVERITY::kWarning, tokens, "os_name", "os-64-bit",
           "OS type " + job.os_name +
               " is 64-bit and needs hardware acceleration: on hosts without VT-x/AMD-V, "
               "under another hypervisor, with acceleration failed before, or with a client "
               "of 7.2.16 or older and one CPU, the task exits temporarily and never runs");
  }
  if (job.memory_size_mb.empty()) {
    add_at(out, SEVERITY::kError, tokens, "memory_size_mb", "memory-size-missing",
           "no <memory_size_mb>: vmpilot refuses the job file before it builds anything "
           "(\"can't parse job file: -112\") and finishes the task with -112");
    // Runs check_job_description only to catch the words it prints. add_at has just appended the
    // diagnostic, so out.back() below is the one those words belong to; nothing may be added in
    // between.
    STDERR_CAPTURE capture;
    check_job_description(job);
    std::string printed = capture.finish();
    size_t marker = printed.find("parse_job_file(): ");
    if (marker != std::string::npos) {
      printed.erase(0, marker);
      while (!printed.empty() && printed.back() == '\n') printed.pop_back();
      out.back().printed = printed;
    }
  } else if (!is_number_text(job.memory_size_mb)) {
    add_at(out, SEVERITY::kError, tokens, "memory_size_mb", "memory-size-not-a-number",
           "<memory_size_mb> '" + job.memory_size_mb +
               "' is not a whole number of megabytes: VirtualBox rejects it and the build fails");
  }
  if (!job.enable_network && job.pf_guest_port != 0) {
    add_at(out, SEVERITY::kWarning, tokens, "pf_guest_port", "port-forward-without-network",
           "<pf_guest_port> without <enable_network>: no forward is made and no web "
           "graphics address is published");
  }
  if (!job.enable_network && !job.port_mappings.empty()) {
    add_at(out, SEVERITY::kWarning, tokens, "port_forward", "port-forward-without-network",
           "<port_forward> without <enable_network>: none of the " +
               std::to_string(job.port_mappings.size()) + " forward(s) is made");
  }
  if (job.pf_host_port != 0 && job.pf_guest_port == 0) {
    add_at(out, SEVERITY::kWarning, tokens, "pf_host_port", "pf-host-port-unused",
           "<pf_host_port> without <pf_guest_port> has no effect");
  }
  if (job.enable_remotedesktop) {
    add_at(out, SEVERITY::kWarning, tokens, "enable_remotedesktop", "remote-desktop-extension-pack",
           "the remote desktop needs the VirtualBox extension pack, which most volunteers do "
           "not have: there the job runs without a remote desktop");
  }
  if (job.enable_cache_disk && !job.enable_isocontextualization) {
    add_at(out, SEVERITY::kWarning, tokens, "enable_cache_disk", "cache-disk-unused",
           "<enable_cache_disk> without <enable_isocontextualization>: the cache disk is "
           "never attached");
  }
  if (!job.enable_shared_directory) {
    bool uses_shared = !job.copy_to_shared.empty() || !job.trickle_triggers.empty() ||
                       !job.completion_trigger_file.empty();
    if (uses_shared) {
      // Names the first of the three that is in use, so the warning has one element to point at
      // even when several are affected.
      const char* first = !job.copy_to_shared.empty()     ? "copy_to_shared"
                          : !job.trickle_triggers.empty() ? "trickle_trigger_file"
                                                          : "completion_trigger_file";
      add_at(out, SEVERITY::kWarning, tokens, first, "shared-directory-disabled",
             std::string("<") + first +
                 "> without <enable_shared_directory>: vmpilot makes no shared directory, "
                 "copies nothing into it and never sees the guest's trigger files");
    }
  }
  if (job.job_duration == 0 && job.completion_trigger_file.empty() &&
      job.fraction_done_filename.empty()) {
    add_at(out, SEVERITY::kError, tokens, "job_duration", "job-never-ends",
           "the job can never end: <job_duration> is 0 (no limit) and there is neither a "
           "<completion_trigger_file> nor a <fraction_done_filename>, so the VM runs until the "
           "volunteer aborts the task");
  }
  check_repeats(tokens, out);
  check_for_volunteer_hosts(job, tokens, out);
  if (slot_dir.empty()) return;
  for (const std::string& image : expected_slot_images(job, names)) {
    if (exists_in(slot_dir, image)) continue;
    // Only the disk image is looked for under another name; for the rest `other` stays empty and
    // the image is reported as missing.
    std::string other = image == names.disk_image_file ? other_disk_image(slot_dir, image) : "";
    if (other.empty()) {
      add(out, SEVERITY::kError, 0, "image-missing",
          image + " is not in " + slot_dir + ": the job's VM cannot be built without it");
      continue;
    }
    std::string message = image + " is not in " + slot_dir + ", but " + other + " is: ";
    // With vm_image.vdi wanted and vm_image_2.vdi present, the index is 2 and the advice is
    // --vmimage 2. Index 0 leaves the plain vm_image.vdi or a name that has to be changed.
    int index = numbered_image_index(other);
    if (index > 0) {
      message += "vmpilot builds from it only when it runs with --vmimage " +
                 std::to_string(index) + " (check with --vmimage " + std::to_string(index) + ")";
    } else if (other == "vm_image.vdi") {
      message += "vmpilot builds from it only when it runs without --vmimage";
    } else {
      message += "vmpilot looks for " + image + " only; ship the image under that name";
    }
    add(out, SEVERITY::kError, 0, "image-other-name", message);
  }
  for (const std::string& name : job.copy_to_shared) {
    if (!exists_in(slot_dir, name)) {
      add(out, SEVERITY::kWarning, 0, "copy-to-shared-missing",
          "<copy_to_shared> " + name + " is not in " + slot_dir +
              ": vmpilot reports the failed copy and the guest goes without it");
      // Looks for the element with this very name, so that among several <copy_to_shared> each
      // warning points at its own. Without a match the last such element is used, and without any
      // the warning keeps no line.
      if (const JOB_TOKEN* at = tag_of_value(tokens, "copy_to_shared", name)) {
        out.back().line = at->line;
        out.back().column = at->column;
        out.back().end_column = at->end_column;
      }
    }
  }
}
