// Scenario files: how one simulated VirtualBox run misbehaves.
//
// The file is named by SIM_VBOX_SCENARIO, else <VBOX_USER_HOME>/scenario.txt;
// without one VirtualBox behaves well. sim/README.md describes the format.
#ifndef VMPILOT_SIM_SIM_SCENARIO_H_
#define VMPILOT_SIM_SIM_SCENARIO_H_

#include <string>
#include <vector>

// "fault ACTION [code=HEX|NAME] [form=FORM] [at=N] [times=K] [seconds=S]
// [number=X] WORD... [: TEXT]"
struct SIM_FAULT {
  std::string action;  // fail, hang, silent, print, signal, exit, flood
  std::string code = "0x80004005";
  // How a failure reads: "" (a start that died, or a plain error), "own"
  // (startvm prints the start's own error, no VBox.log is written),
  // "own_log" (the same, with a fresh VBox.log), "no_object" (the service
  // cannot be reached: "Failed to create the VirtualBox object!").
  std::string form;
  std::string text;
  int at = 1;                      // first matching call that faults, counted from 1
  int times = 1;                   // consecutive matching calls that fault; 0: all from `at` on
  double seconds = 3600;           // how long a hang lasts
  double number = -1;              // signal number, exit status or byte count
  std::vector<std::string> words;  // command, then words that must follow in order
  std::string key;                 // the line, naming the fault's call counter

  bool matches(const std::vector<std::string>& args) const;
  bool fires_on(int call_number) const;
};

// "guest SECONDS ACTION ..." and "vm_log SECONDS TEXT": things the VM does
// at a time after its start.
struct SIM_EVENT {
  double at = 0;
  std::string action;  // file, link, log, floppy, floppy_reply, raw
  std::string name;    // file name for "file" and "link"
  std::string text;
};

// A warning printed before the version, on standard output or error.
struct SIM_WARNING {
  bool on_stderr = false;
  std::string text;
};

struct SIM_SCENARIO {
  std::string version = "7.1.4r165100";
  std::vector<SIM_WARNING> version_warnings;
  bool vboxdrv_warning = false;
  bool vboxdrv_device = false;              // the packaged wrapper's form of the warning
  std::string guest_additions = "default";  // default, none, blank, or a path
  std::string extpack = "absent";           // absent, present, no_vrdp
  int processor_count = 4;
  double starting_seconds = 0;
  bool no_pid_line = false;
  double crash_after = -1;
  double poweroff_after = -1;
  double guru_after = -1;
  double cpu_burn = 0;
  double rx_rate = 1000, tx_rate = 500;  // bytes per second
  bool no_poweroff = false;
  bool stays_saving = false;
  // Another manager snapshots the running VM at this time after its start
  // for outside_snapshot_seconds (negative: never).
  double outside_snapshot_at = -1;
  double outside_snapshot_seconds = 0;
  // Another manager saves the running VM's state at this time after its
  // start (negative: never): the VM reads "saved" and its process ends.
  double outside_save_at = -1;
  // The form of VBox.log's state lines (sim/sim_vm_log.h): "full", "vmm",
  // "none"; empty: as the version writes them.
  std::string vm_log_states;
  // What a failed start writes into its fresh VBox.log instead of the
  // fault's text ("start_log TEXT"; empty: the fault's text).
  std::string start_log;
  std::vector<SIM_FAULT> faults;
  std::vector<SIM_EVENT> events;
  std::vector<std::string> errors;  // lines that could not be read
};

// The version text is major.minor or later (false when it does not read):
// newer versions print some texts differently.
bool version_at_least(const std::string& version, int major, int minor);

SIM_SCENARIO parse_scenario(const std::string& text);
// The scenario file in force for `home` ("" when there is none).
std::string scenario_path(const std::string& home);
SIM_SCENARIO load_scenario(const std::string& path);

#endif  // VMPILOT_SIM_SIM_SCENARIO_H_
