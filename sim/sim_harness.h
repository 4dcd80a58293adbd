// Test support for running code against the simulated VirtualBox.
//
// A SIM_HARNESS makes a temporary root with a slot directory and a
// VirtualBox user home, points VBOX_USER_HOME at the home, puts the
// simulator's bin directory first on PATH and (with enter_slot) makes the
// slot directory the working directory. Its destructor kills the VM
// processes the simulator started for this home, restores the environment
// and the working directory, and removes the temporary root.
//
// Link vmpilot_simharness (TEST_DEPS); it builds the simulator first.
#ifndef VMPILOT_SIM_SIM_HARNESS_H_
#define VMPILOT_SIM_SIM_HARNESS_H_

#include <string>
#include <vector>

struct SIM_HARNESS {
  SIM_HARNESS();
  ~SIM_HARNESS();
  SIM_HARNESS(const SIM_HARNESS&) = delete;
  SIM_HARNESS& operator=(const SIM_HARNESS&) = delete;

  // Directory holding the simulated VBoxManage and sim_vm.
  static std::string bin_dir();

  // Makes the slot directory the working directory (undone by the destructor).
  void enter_slot();
  // Writes the scenario file (sim/README.md); false, with the offending
  // lines in `errors`, when a line cannot be read.
  bool write_scenario(const std::string& text, std::vector<std::string>* errors = nullptr);
  // Creates a file of `size` bytes in the slot directory (disk images).
  void make_slot_file(const std::string& name, size_t size = 4096);

  // Every VBoxManage call so far, each as its whole argument vector
  // ("VBoxManage", "-q", ...), in order.
  std::vector<std::vector<std::string>> calls() const;
  // Forgets the calls made so far.
  void clear_calls();
  // Number of calls whose arguments after "VBoxManage -q" hold `words`
  // (blank separated) in this order, not necessarily next to each other.
  int count_calls(const std::string& words) const;

  // Names of the registered machines and paths of the registered media.
  std::vector<std::string> registered_vms() const;
  std::vector<std::string> registered_media() const;
  // Run-time facts of a registered machine ("" / 0 when unknown).
  std::string vm_state(const std::string& name) const;
  int vm_pid(const std::string& name) const;
  // The machine's settings file and its execution log.
  std::string settings_file(const std::string& name) const;
  std::string vm_log_path(const std::string& name) const;
  // Number of snapshots of a registered machine.
  int snapshot_count(const std::string& name) const;

  // Runs the simulated VBoxManage with `args` (without the program name),
  // in the slot directory; returns the exit status, standard output and
  // error joined in `output`.
  int run_vboxmanage(const std::vector<std::string>& args, std::string& output) const;

  // Kills every VM process the simulator started for this home.
  void kill_vm_processes() const;

  std::string root;
  std::string slot_dir;
  std::string vbox_home;

 private:
  std::string old_path_, old_home_, old_scenario_, old_cwd_;
  bool had_home_ = false, had_scenario_ = false, entered_ = false;
};

#endif  // VMPILOT_SIM_SIM_HARNESS_H_
