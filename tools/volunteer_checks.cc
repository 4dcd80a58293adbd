/*
 * Turns a parsed job and its tokens into diagnostics for settings that fail or cause trouble on
 * other people's hosts. The checks read the job for the values the reader ended up with, and the
 * tokens for the text as written and its position. check_for_volunteer_hosts runs them into a list
 * of its own, then copies that to the caller's without repeats at one position. forward_tags works
 * out which element a port mapping came from, and check_ports relies on its result running
 * parallel to job.port_mappings.
 */
#include "tools/volunteer_checks.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "tools/vbox_os_types.h"

namespace {

void add(std::vector<DIAGNOSTIC>& out, SEVERITY severity, const JOB_TOKEN* at,
         const std::string& code, const std::string& message) {
  DIAGNOSTIC d;
  d.severity = severity;
  d.code = code;
  d.message = message;
  if (at) {
    d.line = at->line;
    d.column = at->column;
    d.end_column = at->end_column;
  }
  out.push_back(d);
}

// The last occurrence of a top-level element, or one with no tag.
ELEMENT_AT last_top_level(const JOB_TOKENS& tokens, const std::string& name) {
  ELEMENT_AT last;
  for (const ELEMENT_AT& at : find_elements(tokens, name)) {
    // A later element replaces an earlier one, as in the job: after a memory size of 512 and then
    // 16384 the job holds 16384, so the finding has to point at the second.
    if (!at.in_port_forward) last = at;
  }
  return last;
}

// A whole number as the reader takes it: C notation, 0x for hexadecimal
// and a leading 0 for octal.
bool c_integer(const std::string& text, long& value) {
  // strtol reads an empty text as 0 and leaves `end` on the terminator, which the test at the end
  // would take for success.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = strtol(text.c_str(), &end, 0);
  // The whole text must be used up and fit a long. `value` is overwritten even on false: 08080
  // leaves 0, since base 0 takes the first 0 as octal and stops at the 8.
  return errno == 0 && *end == 0;
}

// A leading 0 counts only with another digit after it, so 0 and 0x50 do not match while 010 and
// -010 do. 8 and 9 count as well, so that 080 is caught although it is no valid octal number.
// `text` must not be empty.
bool is_octal_looking(const std::string& text) {
  size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
  return text.size() > digits + 1 && text[digits] == '0' && text[digits + 1] >= '0' &&
         text[digits + 1] <= '9';
}

void check_octal(const JOB_TOKENS& tokens, std::vector<DIAGNOSTIC>& out) {
  for (const char* name : {"pf_guest_port", "pf_host_port", "host_port", "guest_port", "nports"}) {
    for (const ELEMENT_AT& at : find_elements(tokens, name)) {
      if (at.value.empty() || !is_octal_looking(at.value)) continue;
      long value = 0;
      // 0100 gives 100. A value of zeros alone has no such digit, and substr would throw on npos.
      size_t first_digit = at.value.find_first_not_of("+-0");
      std::string decimal = first_digit == std::string::npos ? "0" : at.value.substr(first_digit);
      std::string message = "<" + std::string(name) + "> " + at.value +
                            " starts with 0, so vmpilot reads it as an octal number";
      if (c_integer(at.value, value)) {
        message += ": " + std::to_string(value) + ", not " + decimal;
      } else {
        message += ", and 8 and 9 are no octal digits: it cannot read it at all";
      }
      add(out, SEVERITY::kWarning, at.tag, "int-octal", message + "; write " + decimal);
    }
  }
}

void check_times(const JOB_TOKENS& tokens, std::vector<DIAGNOSTIC>& out) {
  for (const char* name : {"job_duration", "minimum_checkpoint_interval"}) {
    ELEMENT_AT at = last_top_level(tokens, name);
    // strtod turns an empty text into 0 with nothing left over, which would pass for an interval
    // of 0 below.
    if (!at.tag || at.value.empty()) continue;
    char* end = nullptr;
    double value = strtod(at.value.c_str(), &end);
    if (*end == 0 && value == 0 && std::string(name) == "minimum_checkpoint_interval") {
      add(out, SEVERITY::kWarning, at.tag, "checkpoint-interval-zero",
          "<minimum_checkpoint_interval> 0: with no least interval vmpilot takes a snapshot as "
          "often as the client's checkpoint period lets it; each one pauses the VM and costs the "
          "volunteer disk space");
      continue;
    }
    // Left over text means a malformed number, which gets no finding here. Written as !(value <
    // 0), the test also passes over nan, which strtod accepts.
    if (*end != 0 || !(value < 0)) continue;
    add(out, SEVERITY::kError, at.tag, "negative-time",
        "<" + std::string(name) + "> " + at.value +
            " is negative: vmpilot refuses it as it refuses a malformed number, and keeps "
            "the default");
  }
}

void check_memory(const JOB_DESCRIPTION& job, const JOB_TOKENS& tokens,
                  std::vector<DIAGNOSTIC>& out) {
  long megabytes = 0;
  const std::string& text = job.memory_size_mb;
  // A sign, a unit or a fraction ends the check here. Base 10 then reads 04096 as 4096, unlike the
  // C notation of the port numbers.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return;
  errno = 0;
  megabytes = strtol(text.c_str(), nullptr, 10);
  // A size past the range of long becomes 4097, one over the limit, and so is reported as large.
  if (errno == ERANGE) megabytes = kLargeMemoryMb + 1;
  const JOB_TOKEN* at = last_top_level(tokens, "memory_size_mb").tag;
  if (megabytes < kSmallMemoryMb) {
    // Takes the number as gigabytes: 16 gives "16 GB is 16384". It is below 64 here, so the
    // product cannot overflow.
    std::string meant = std::to_string(megabytes) + " GB is " + std::to_string(megabytes * 1024);
    if (megabytes < kLeastMemoryMb) {
      add(out, SEVERITY::kError, at, "memory-too-small",
          "<memory_size_mb> " + text + " is below the " + std::to_string(kLeastMemoryMb) +
              " MB VirtualBox accepts: it refuses modifyvm --memory and the build fails on "
              "every host (" +
              meant + ")");
    } else {
      add(out, SEVERITY::kWarning, at, "memory-small",
          "<memory_size_mb> " + text +
              " MB is too little for a guest to boot: probably GB "
              "written as MB (" +
              meant + ")");
    }
    return;
  }
  if (megabytes <= kLargeMemoryMb) return;
  char gigabytes[32];
  snprintf(gigabytes, sizeof gigabytes, "%.1f", static_cast<double>(megabytes) / 1024);
  add(out, SEVERITY::kWarning, at, "memory-large",
      "<memory_size_mb> " + text + " asks for " + gigabytes +
          " GB, more than many volunteers' hosts can spare (above " +
          std::to_string(kLargeMemoryMb) +
          " MB): VirtualBox fails to start the VM there, or the host swaps");
}

void check_os_type(const JOB_DESCRIPTION& job, const JOB_TOKENS& tokens,
                   std::vector<DIAGNOSTIC>& out) {
  if (job.os_name.empty() || is_vbox_os_type(job.os_name)) return;
  std::string message = "<os_name> " + job.os_name +
                        " is none of the VirtualBox OS type ids this checker knows: VirtualBox "
                        "refuses to create a VM of an OS type it does not know";
  // Ubuntu64 is one edit from Ubuntu_64 and gets it as a hint; with no id near enough the message
  // goes out without one.
  std::string closest = closest_vbox_os_type(job.os_name);
  if (!closest.empty()) message += " (did you mean " + closest + "?)";
  add(out, SEVERITY::kError, last_top_level(tokens, "os_name").tag, "os-name-unknown", message);
}

// The host_port element each of job.port_mappings came from, in the same
// order. The reader appends each forward's nports mappings in file order
// and drops a forward it refuses, so the forwards are matched to the
// mappings one after another.
std::vector<const JOB_TOKEN*> forward_tags(const JOB_DESCRIPTION& job, const JOB_TOKENS& tokens) {
  // A mapping that no forward is matched to keeps null here, and add() then leaves its finding
  // without a position.
  std::vector<const JOB_TOKEN*> tags(job.port_mappings.size(), nullptr);
  std::map<int, ELEMENT_AT> hosts;  // by forward, the last host_port
  std::map<int, long> counts;
  for (const ELEMENT_AT& host : find_elements(tokens, "host_port")) {
    if (host.in_port_forward) hosts[host.port_forward] = host;
  }
  for (const ELEMENT_AT& count : find_elements(tokens, "nports")) {
    long nports = 1;
    if (count.in_port_forward && c_integer(count.value, nports))
      counts[count.port_forward] = nports;
  }
  int forwards = static_cast<int>(find_elements(tokens, "port_forward").size());
  size_t cursor = 0;
  // `cursor` is the next mapping without a tag and moves only when a forward matches. With 8080
  // and then 8079 of 2 ports, the mappings are 8080, 8079, 8080: the first forward tags entry 0,
  // the second entries 1 and 2. When a forward's host port differs from the mapping at `cursor`,
  // the next forward is tried on that same mapping.
  for (int k = 0; k < forwards && cursor < tags.size(); ++k) {
    auto host = hosts.find(k);
    long first = 0;
    if (host == hosts.end() || !c_integer(host->second.value, first)) continue;
    if (job.port_mappings[cursor].host_port != first) continue;  // refused: no mappings
    long nports = counts.count(k) ? counts[k] : 1;
    for (long i = 0; i < nports && cursor < tags.size(); ++i) tags[cursor++] = host->second.tag;
  }
  return tags;
}

void check_ports(const JOB_DESCRIPTION& job, const JOB_TOKENS& tokens,
                 std::vector<DIAGNOSTIC>& out) {
  if (!job.enable_network) return;  // no forward is made at all
  struct HOST_PORT {
    int port;
    bool is_remote;
    const JOB_TOKEN* at;
  };
  std::vector<HOST_PORT> ports;
  std::vector<const JOB_TOKEN*> tags = forward_tags(job, tokens);
  for (size_t i = 0; i < job.port_mappings.size(); ++i) {
    const PORT_MAPPING& mapping = job.port_mappings[i];
    ports.push_back({mapping.host_port, mapping.is_remote, tags[i]});
  }
  // A 0 in either means there is no such forward. It is added after the mappings, so ports[i] and
  // tags[i] still agree for those, and it counts as a loopback forward.
  if (job.pf_guest_port != 0 && job.pf_host_port != 0) {
    ports.push_back({job.pf_host_port, false, last_top_level(tokens, "pf_host_port").tag});
  }
  // Every occurrence of a port forwarded twice is reported, each naming
  // the lines of the others: either may be the one to change.
  std::map<int, std::vector<size_t>> by_port;
  for (size_t i = 0; i < ports.size(); ++i) by_port[ports[i].port].push_back(i);
  for (const auto& [port, uses] : by_port) {
    if (uses.size() < 2) continue;
    for (size_t i : uses) {
      const HOST_PORT& use = ports[i];
      std::set<int> other_lines;
      bool same_address = false;
      for (size_t j : uses) {
        if (j == i) continue;
        // One other use on the same address is enough for an error. With two loopback uses and a
        // remote one, the loopback ones are errors and the remote one a warning.
        same_address = same_address || ports[j].is_remote == use.is_remote;
        if (ports[j].at) other_lines.insert(ports[j].at->line);
      }
      std::string lines;
      for (int line : other_lines) lines += (lines.empty() ? "" : ", ") + std::to_string(line);
      std::string which = "host port " + std::to_string(port);
      if (same_address) {
        add(out, SEVERITY::kError, use.at, "host-port-repeated",
            which + " is also forwarded on line " + lines +
                " on the same address: VirtualBox refuses the second rule (\"A NAT rule for "
                "this host port and address already exists\") and the build fails");
      } else {
        add(out, SEVERITY::kWarning, use.at, "host-port-repeated",
            which + " is also forwarded on line " + lines +
                ", once on all interfaces and once on the loopback interface: which forward a "
                "connection reaches depends on the host");
      }
    }
  }
  for (const HOST_PORT& port : ports) {
    if (port.port >= 1024) continue;
    add(out, SEVERITY::kWarning, port.at, "host-port-privileged",
        "host port " + std::to_string(port.port) +
            " is below 1024: on Linux and macOS hosts only root may listen there, so "
            "VirtualBox, running as the volunteer, cannot make the forward");
  }
  // Goes over the mappings, not `ports`, because the message needs the guest port; the
  // pf_host_port forward is not remote anyway.
  for (size_t i = 0; i < job.port_mappings.size(); ++i) {
    const PORT_MAPPING& mapping = job.port_mappings[i];
    if (!mapping.is_remote) continue;
    add(out, SEVERITY::kWarning, tags[i], "port-forward-remote",
        "the forward of host port " + std::to_string(mapping.host_port) +
            " is_remote: it listens on all the volunteer's network interfaces, so others on "
            "their network reach guest port " +
            std::to_string(mapping.guest_port) + " and firewalls ask the volunteer");
  }
}

}  // namespace

void check_for_volunteer_hosts(const JOB_DESCRIPTION& job, const JOB_TOKENS& tokens,
                               std::vector<DIAGNOSTIC>& out) {
  std::vector<DIAGNOSTIC> found;
  check_os_type(job, tokens, found);
  check_memory(job, tokens, found);
  check_times(tokens, found);
  check_ports(job, tokens, found);
  check_octal(tokens, found);
  // A forward of several ports is one element: one finding of each kind.
  for (size_t i = 0; i < found.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) {
      repeated = found[j].code == found[i].code && found[j].line == found[i].line &&
                 found[j].column == found[i].column && found[i].line != 0;
    }
    if (!repeated) out.push_back(found[i]);
  }
}
