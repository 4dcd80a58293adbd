/*
 * Turns the text that VirtualBox prints or logs into values the VM code can act on: states, paths,
 * UUIDs, counts and guest log lines. The parsers search for fixed markers and read what follows,
 * sharing a few small helpers for UUIDs, digits and text up to a stop character. They keep no
 * state of their own; new_guest_log_lines remembers how far it got in the caller's `last`, which
 * must be passed again on the next poll.
 */
#include "vm/output_parsers.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// The table fills `flags` by position, so its columns must stay in the order of the VM_STATE_FLAGS
// fields.
struct STATE_ROW {
  const char* name;
  VM_STATE_FLAGS flags;
};

// live, paused, saving, restoring, crashed, known
const STATE_ROW kStateTable[] = {
    {"running", {true, false, false, false, false, true}},
    {"paused", {true, true, false, false, false, true}},
    {"starting", {true, false, false, false, false, true}},
    {"stopping", {true, false, false, false, false, true}},
    {"saving", {true, false, true, false, false, true}},
    {"restoring", {true, false, false, true, false, true}},
    {"livesnapshotting", {true, false, false, false, false, true}},
    {"deletingsnapshotlive", {true, false, false, false, false, true}},
    {"deletingsnapshotlivepaused", {true, false, false, false, false, true}},
    // Names of VirtualBox 5.0 and later: a snapshot of a running VM, and the
    // teleporting states, during which the VM process runs on.
    {"onlinesnapshotting", {true, false, false, false, false, true}},
    {"teleporting", {true, false, false, false, false, true}},
    {"teleportingpausedvm", {true, false, false, false, false, true}},
    {"teleportingin", {true, false, false, false, false, true}},
    {"aborted", {false, false, false, false, true, true}},
    // VirtualBox 7: the VM process died and the machine kept a saved state.
    {"aborted-saved", {false, false, false, false, true, true}},
    {"gurumeditation", {false, false, false, false, true, true}},
};

const char kUuidMarker[] = "(UUID: ";
const size_t kUuidMarkerLength = sizeof(kUuidMarker) - 1;

// The text from `begin` up to the first of `stops`, or to the end.
std::string text_until(const std::string& text, size_t begin, const char* stops) {
  size_t end = text.find_first_of(stops, begin);
  if (end == std::string::npos) end = text.size();
  return text.substr(begin, end - begin);
}

// The UUID after "(UUID: " in `line`, up to ")" or the end of the line.
bool uuid_in_line(const std::string& line, std::string& uuid) {
  // Callers may pass more than one line: the first marker counts, and stopping at a line feed
  // keeps an unclosed UUID from running into the next line.
  size_t marker = line.find(kUuidMarker);
  if (marker == std::string::npos) return false;
  uuid = text_until(line, marker + kUuidMarkerLength, ")\n");
  return !uuid.empty();
}

// Reads a run of decimal digits at `pos` into `value`; false when there is
// none or it does not fit an int.
bool read_digits(const std::string& text, size_t& pos, int& value) {
  size_t start = pos;
  long long number = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    number = number * 10 + (text[pos] - '0');
    // Checked after each digit, so `number` itself can't overflow: 2147483648 is refused at its
    // tenth digit. On failure `value` is unchanged, but `pos` may have moved.
    if (number > INT_MAX) return false;
    ++pos;
  }
  if (pos == start) return false;
  value = static_cast<int>(number);
  return true;
}

bool read_char(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Takes the first marker in the output: VMState="paused" gives paused. On failure `state` keeps
// its old value, so callers must look at the result.
bool parse_vm_state(const std::string& output, std::string& state) {
  static const char kMarker[] = "VMState=\"";
  size_t marker = output.find(kMarker);
  if (marker == std::string::npos) return false;
  size_t begin = marker + sizeof(kMarker) - 1;
  size_t end = output.find('"', begin);
  // A value cut off before its closing quote is not a state.
  if (end == std::string::npos) return false;
  state = output.substr(begin, end - begin);
  return true;
}

bool parse_settings_file(const std::string& output, std::string& path) {
  static const char kMarker[] = "CfgFile=\"";
  path.clear();
  size_t marker = output.find(kMarker);
  // Only at the start of a line: a value (a description) may hold the text.
  while (marker != std::string::npos && marker != 0 && output[marker - 1] != '\n') {
    marker = output.find(kMarker, marker + 1);
  }
  if (marker == std::string::npos) return false;
  size_t begin = marker + sizeof(kMarker) - 1;
  size_t end = output.find_first_of("\"\n", begin);
  // Meeting a line feed before the closing quote means the value was cut off; that and an empty
  // value count as failure, with `path` left empty.
  if (end == std::string::npos || output[end] != '"' || end == begin) return false;
  path = output.substr(begin, end - begin);
  return true;
}

// The match is exact, including case. A name outside the table, such as poweroff, gets a
// default-constructed VM_STATE_FLAGS.
VM_STATE_FLAGS flags_for_vm_state(const std::string& state) {
  for (const STATE_ROW& row : kStateTable) {
    if (state == row.name) return row.flags;
  }
  return VM_STATE_FLAGS();
}

bool parse_disk_owner_uuid(const std::string& output, std::string& uuid) {
  uuid.clear();
  return uuid_in_line(output, uuid);
}

// Walks the listing from its last complete line up to its first, so UUIDs come out in reverse
// order and snapshots listed below others precede them. A line with an asterisk is the current
// snapshot, left out unless `delete_all` is set.
std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_all) {
  std::vector<std::string> uuids;
  // Text after the last line feed is not a complete line.
  size_t end = listing.rfind('\n');
  if (end == std::string::npos) return uuids;
  while (true) {
    // For "a\nb\n", `end` is 3 and the search from 2 finds the feed at 1, so the line is "b"; the
    // next round takes "a" and stops at 0. With `end` at 0, `end - 1` would wrap round and search
    // the whole text, hence the test.
    size_t begin = end == 0 ? std::string::npos : listing.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = listing.substr(begin, end - begin);
    if (line.find("does not have any snapshots") != std::string::npos) break;
    std::string uuid;
    bool current = line.find('*') != std::string::npos;
    if ((delete_all || !current) && uuid_in_line(line, uuid)) uuids.push_back(uuid);
    if (begin == 0) break;
    end = begin - 1;
  }
  return uuids;
}

// Returns 0 when no line starts with the label or its number is unusable: "Processor count: 8"
// gives 8, while "8x" or a negative count gives 0.
int parse_processor_count(const std::string& output) {
  static const char kLabel[] = "Processor count:";
  size_t at = 0;
  while ((at = output.find(kLabel, at)) != std::string::npos) {
    if (at == 0 || output[at - 1] == '\n') {
      const char* value = output.c_str() + at + sizeof(kLabel) - 1;
      char* end = nullptr;
      long count = strtol(value, &end, 10);
      if (end == value || (*end != '\0' && *end != '\n' && *end != '\r' && *end != ' ')) return 0;
      if (count <= 0) return 0;
      return count > INT_MAX ? INT_MAX : static_cast<int>(count);
    }
    at += 1;
  }
  return 0;
}

bool lists_a_snapshot(const std::string& listing) {
  return !snapshots_to_delete(listing, true).empty();
}

// Adds up the values of all c="..." attributes: c="100" and c="23" give 123. Text that is no
// number adds 0, and infinities and NaN are skipped because one of them would spoil the total.
double sum_statistics_counters(const std::string& output) {
  static const char kMarker[] = "c=\"";
  const size_t marker_length = sizeof(kMarker) - 1;
  double total = 0;
  size_t pos = output.find(kMarker);
  while (pos != std::string::npos) {
    size_t begin = pos + marker_length;
    std::string value = text_until(output, begin, "\"");
    double number = strtod(value.c_str(), nullptr);
    if (std::isfinite(number)) total += number;
    pos = output.find(kMarker, begin);
  }
  return total;
}

bool parse_log_stamp(const std::string& line, LOG_STAMP& stamp) {
  stamp = LOG_STAMP();
  size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  // Read into a local first, so a stamp that breaks off halfway, as in "00:01:x", leaves the
  // caller with the default stamp instead of a mixture.
  LOG_STAMP read;
  if (read_digits(line, pos, read.hours) && read_char(line, pos, ':') &&
      read_digits(line, pos, read.minutes) && read_char(line, pos, ':') &&
      read_digits(line, pos, read.seconds) && read_char(line, pos, '.') &&
      read_digits(line, pos, read.fraction)) {
    stamp = read;
    return true;
  }
  return false;
}

std::vector<std::string> new_guest_log_lines(const std::string& log_tail, LOG_STAMP& last) {
  static const char kMarker[] = "Guest Log:";
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < log_tail.size()) {
    size_t end = log_tail.find('\n', begin);
    if (end == std::string::npos) break;  // incomplete last line: a later poll
    std::string line = log_tail.substr(begin, end - begin);
    begin = end + 1;
    size_t marker = line.find(kMarker);
    if (marker == std::string::npos) continue;
    LOG_STAMP stamp;
    parse_log_stamp(line, stamp);
    // Successive tails may overlap; passing over stamps not later than `last` keeps lines from
    // being reported again. `last` moves on with each line taken, also within one call.
    if (!stamp.later_than(last)) continue;
    last = stamp;
    lines.push_back(line.substr(marker));
  }
  return lines;
}

// Text of up to 7999 bytes stays as it is. Longer text loses everything through its first line
// feed, so that it starts on a whole line; without a line feed it is unchanged.
void cut_to_line_boundary(std::string& text) {
  if (text.size() <= 7999) return;
  size_t first_feed = text.find('\n');
  if (first_feed != std::string::npos) text.erase(0, first_feed + 1);
}

bool contains_any(const std::string& text, const std::vector<const char*>& needles) {
  for (const char* needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The last line that starts with a digit wins, so warnings around the version are ignored:
// "WARNING: x\n12r3\n" gives "12r3". Without such a line the whole output is returned, joined into
// one line.
std::string parse_version_output(const std::string& output) {
  std::string version;
  bool found = false;
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    std::string line;
    for (size_t i = begin; i < end; ++i) {
      if (output[i] != '\r') line += output[i];
    }
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      version = line;
      found = true;
    }
    begin = end + 1;
  }
  if (found) return version;
  for (char c : output) {
    if (c != '\r' && c != '\n') version += c;
  }
  return version;
}

// Needs both one of the two spellings of the pack's name and the VBoxVRDP module; another
// extension pack alone doesn't count.
bool lists_desktop_extension_pack(const std::string& output) {
  return contains_any(
             output, {"Oracle VM VirtualBox Extension Pack", "Oracle VirtualBox Extension Pack"}) &&
         output.find("VBoxVRDP") != std::string::npos;
}

// Either warning is enough, and the wording must match exactly.
bool reports_missing_kernel_driver(const std::string& output) {
  return contains_any(output, {"WARNING: The vboxdrv kernel module is not loaded.",
                               "WARNING: The character device /dev/vboxdrv does not exist."});
}
