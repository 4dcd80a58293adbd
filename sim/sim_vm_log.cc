/*
 * Turns the name of a state change into the lines VBox.log gets for it. A table lists the steps of
 * each change; state_change_lines() picks the row, then filters and words its steps by the
 * scenario's form and version. sim_vm writes the result through its own log, while
 * append_log_lines() serves callers that have only the log's path. Nothing is remembered between
 * calls, so callers must ask for changes in a sensible order.
 */
#include "sim/sim_vm_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "sim/sim_text.h"

namespace {

// Steps of a change: "C:Name" is the console's line, "V:FROM>TO" the VMM's.
struct CHANGE {
  const char* name;
  // In the order they are logged. The two-character prefix is required: the reader tests the first
  // character and skips both.
  std::vector<const char*> steps;
};

// Within a row each "V" step starts in the state the previous one ended in. Rows that follow each
// other must join up too: "start" ends in POWERING_ON, where "running" begins.
const CHANGE kChanges[] = {
    {"start", {"V:CREATING>CREATED", "C:Starting", "V:CREATED>POWERING_ON"}},
    {"running", {"V:POWERING_ON>RUNNING", "C:Running"}},
    {"restore", {"V:CREATING>CREATED", "C:Restoring", "V:CREATED>LOADING", "V:LOADING>SUSPENDED"}},
    {"restored", {"V:SUSPENDED>RESUMING", "V:RESUMING>RUNNING", "C:Running"}},
    {"pause", {"V:RUNNING>SUSPENDING", "V:SUSPENDING>SUSPENDED", "C:Paused"}},
    {"resume", {"V:SUSPENDED>RESUMING", "V:RESUMING>RUNNING", "C:Running"}},
    {"poweroff",
     {"C:Stopping", "V:RUNNING>POWERING_OFF", "V:POWERING_OFF>OFF", "C:PoweredOff",
      "V:OFF>DESTROYING", "V:DESTROYING>TERMINATED"}},
    {"poweroff_paused",
     {"C:Stopping", "V:SUSPENDED>POWERING_OFF", "V:POWERING_OFF>OFF", "C:PoweredOff",
      "V:OFF>DESTROYING", "V:DESTROYING>TERMINATED"}},
    {"save_paused",
     {"C:Saving", "V:SUSPENDED>SAVING", "V:SAVING>SUSPENDED", "V:SUSPENDED>POWERING_OFF",
      "V:POWERING_OFF>OFF", "C:Saved", "V:OFF>DESTROYING", "V:DESTROYING>TERMINATED"}},
    {"save",
     {"C:Saving", "V:RUNNING>SUSPENDING", "V:SUSPENDING>SUSPENDED", "V:SUSPENDED>SAVING",
      "V:SAVING>SUSPENDED", "V:SUSPENDED>POWERING_OFF", "V:POWERING_OFF>OFF", "C:Saved",
      "V:OFF>DESTROYING", "V:DESTROYING>TERMINATED"}},
    {"snapshot_begin", {"C:OnlineSnapshotting", "V:RUNNING>RUNNING_LS"}},
    {"snapshot_end",
     {"V:RUNNING_LS>SUSPENDING_LS", "V:SUSPENDING_LS>SUSPENDED_LS", "V:SUSPENDED_LS>SAVING",
      "V:SAVING>SUSPENDED", "V:SUSPENDED>RESUMING", "V:RESUMING>RUNNING", "C:Running"}},
    {"guru", {"V:RUNNING>GURU_MEDITATION", "C:Stuck"}},
};

}  // namespace

std::string state_line_form(const SIM_SCENARIO& scenario) {
  if (!scenario.vm_log_states.empty()) return scenario.vm_log_states;
  return version_at_least(scenario.version, 5, 0) ? "full" : "vmm";
}

std::vector<std::string> state_change_lines(const SIM_SCENARIO& scenario, const std::string& change,
                                            bool paused) {
  std::vector<std::string> lines;
  std::string form = state_line_form(scenario);
  if (form == "none") return lines;
  // Before 5.0 a live snapshot's state had the older name.
  bool renamed = version_at_least(scenario.version, 5, 0);
  // Only these two changes have a "_paused" row, which starts from SUSPENDED; elsewhere `paused`
  // has no effect. A name without a row, such as "crash", yields no lines.
  std::string name = change;
  if (paused && (change == "poweroff" || change == "save")) name += "_paused";
  for (const CHANGE& c : kChanges) {
    if (name != c.name) continue;
    for (const char* step : c.steps) {
      std::string text = step + 2;
      if (step[0] == 'C') {
        if (form != "full") continue;
        if (text == "OnlineSnapshotting" && !renamed) text = "LiveSnapshotting";
        lines.push_back("Console: Machine state changed to '" + text + "'");
      } else {
        size_t arrow = text.find('>');
        // The full stop follows the form, not the version: 4.3 with "full" has none.
        lines.push_back("Changing the VM state from '" + text.substr(0, arrow) + "' to '" +
                        text.substr(arrow + 1) + "'" + (form == "vmm" ? "." : ""));
      }
    }
  }
  return lines;
}

void append_log_lines(const std::string& path, double elapsed,
                      const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string text;
  std::string stamp = log_stamp(elapsed);
  for (const std::string& line : lines) text += stamp + " " + line + "\n";
  // Without O_CREAT a missing log stays missing and the lines are dropped. O_APPEND puts them at
  // the end even while the VM process writes to the same file.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}
