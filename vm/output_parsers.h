// Pure readers of VBoxManage output and VirtualBox log text.
//
// Each takes the text as printed and returns what the VM control acts on.
// None of them reads past the text or loops on garbled, truncated or empty
// input: what cannot be read is reported as absent.
#ifndef VMPILOT_VM_OUTPUT_PARSERS_H_
#define VMPILOT_VM_OUTPUT_PARSERS_H_

#include <string>
#include <vector>

#include "vm/vbox_machine.h"

// The state flags one VMState value stands for.
struct VM_STATE_FLAGS {
  bool is_live = false;
  bool is_paused = false;
  bool is_saving = false;
  bool is_restoring = false;
  bool has_crashed = false;
  // False for a value outside the known table (all flags then false).
  bool known = false;
};

// The value of the first VMState="..." line of `showvminfo --machinereadable`;
// false when the marker or its closing quote is missing.
bool parse_vm_state(const std::string& output, std::string& state);
// The value of the first CfgFile="..." line (the VM's settings file) of
// `showvminfo --machinereadable`; false when there is none or it is cut off.
bool parse_settings_file(const std::string& output, std::string& path);
// Flags for a VMState value, compared exactly.
VM_STATE_FLAGS flags_for_vm_state(const std::string& state);

// The UUID after the first "(UUID: " of a showhdinfo output, up to the next
// ")" (or the end of that line); false when there is none or it is empty.
bool parse_disk_owner_uuid(const std::string& output, std::string& uuid);

// UUIDs to delete from a snapshot listing, in deletion order: complete lines
// from the last to the first, stopping at a "does not have any snapshots"
// line; lines with "*" (the current snapshot) are kept unless `delete_all`.
// A UUID runs from "(UUID: " to the next ")" or the end of the line.
std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_all);

// A snapshot listing names at least one snapshot (a line with a UUID
// before any "does not have any snapshots" line, as snapshots_to_delete reads it).
bool lists_a_snapshot(const std::string& listing);

// Sum of every c="..." counter of a debugvm statistics output. A value that
// is not a finite number counts as 0.
double sum_statistics_counters(const std::string& output);

// The stamp "%d:%d:%d.%d" at the start of a VM log line; false, and all
// fields 0, when it is not there in full.
bool parse_log_stamp(const std::string& line, LOG_STAMP& stamp);

// The "Guest Log:" parts of the complete lines of `log_tail` whose stamps
// are later than `last`, in order; `last` advances to each printed stamp.
// A line without a stamp counts as stamped 00:00:00.0, which is never later,
// so it is never printed (printing it would repeat it on every poll).
std::vector<std::string> new_guest_log_lines(const std::string& log_tail, LOG_STAMP& last);

// The tail rule after reading the last 8192 bytes of a file: a text longer
// than 7999 characters loses everything up to and including its first line
// feed, so that it starts at a line boundary.
void cut_to_line_boundary(std::string& text);

// The version in a `--version` output: the last line that starts with a
// digit, without its CR characters (wrappers and VBoxManage itself may print
// warnings before it, on either stream). An output without such a line is
// taken whole, with every CR and LF removed.
std::string parse_version_output(const std::string& output);

// The `list extpacks` output names the extension pack (by its name before
// or from 7.1 on) and a "VBoxVRDP" remote desktop module.
bool lists_desktop_extension_pack(const std::string& output);

// The output carries one of the warnings that the VirtualBox kernel driver
// is missing ("kernel module is not loaded", or the packaged wrapper's
// "character device /dev/vboxdrv does not exist").
bool reports_missing_kernel_driver(const std::string& output);

// The number on the "Processor count:" line of a `list hostinfo` output
// (a line of its own, not "Processor online count:"); 0 when there is none
// or it is not a positive number.
int parse_processor_count(const std::string& output);

// True when `text` contains at least one of `needles`.
bool contains_any(const std::string& text, const std::vector<const char*>& needles);

#endif  // VMPILOT_VM_OUTPUT_PARSERS_H_
