/*
 * Gives the calling process a private, temporary VirtualBox environment backed by the simulator.
 * The constructor creates a directory tree and points PATH and VBOX_USER_HOME at it, so child
 * processes inherit the setup; the destructor undoes this and removes the tree. The query methods
 * read the files below vbox_home anew on each call, and so see what the simulated commands have
 * written by then. Environment and working directory belong to the whole process, so objects whose
 * lifetimes overlap must be destroyed in reverse order.
 */
#include "sim/sim_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "sim/sim_scenario.h"
#include "sim/sim_state.h"
#include "sim/sim_text.h"

extern char** environ;

namespace {

// Returns the first registered machine whose name or UUID matches. `vm` is also the scratch space
// for each file tried, so after false it may hold another machine's data.
bool load_vm(const std::string& home, const std::string& name, SIM_VM& vm) {
  SIM_REGISTRY registry;
  load_registry(home, registry);
  for (const std::string& path : registry.machines) {
    if (load_vm_settings(path, vm) && (vm.name == name || vm.uuid == name)) return true;
  }
  return false;
}

}  // namespace

std::string SIM_HARNESS::bin_dir() {
  const char* build = getenv("VMPILOT_BUILD_DIR");
  if (build && *build) return std::string(build) + "/sim/bin";
  return SIM_BIN_DIR;
}

SIM_HARNESS::SIM_HARNESS() {
  char pattern[] = "/tmp/vmpilot_sim.XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
  root = mkdtemp(pattern) ? pattern : "/tmp/vmpilot_sim.failed";
  slot_dir = root + "/slot";
  vbox_home = root + "/vbox_home";
  make_dirs(slot_dir);
  make_dirs(vbox_home);
  const char* path = getenv("PATH");
  old_path_ = path ? path : "/usr/bin:/bin";
  // The simulator's directory goes in front, so its programs are found before installed ones of
  // the same name.
  setenv("PATH", (bin_dir() + ":" + old_path_).c_str(), 1);
  const char* home = getenv("VBOX_USER_HOME");
  // Remembers whether the variable was set at all, since unset and empty have to be restored
  // differently.
  had_home_ = home != nullptr;
  old_home_ = home ? home : "";
  setenv("VBOX_USER_HOME", vbox_home.c_str(), 1);
  const char* scenario = getenv("SIM_VBOX_SCENARIO");
  had_scenario_ = scenario != nullptr;
  old_scenario_ = scenario ? scenario : "";
  unsetenv("SIM_VBOX_SCENARIO");
}

SIM_HARNESS::~SIM_HARNESS() {
  // Has to run first, because the list of launched processes lies in the tree that is removed
  // last. The working directory is also restored before that, as it may be inside the tree.
  kill_vm_processes();
  if (entered_ && chdir(old_cwd_.c_str()) != 0) {
    // The old directory is gone; stay where we are.
  }
  setenv("PATH", old_path_.c_str(), 1);
  if (had_home_) {
    setenv("VBOX_USER_HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("VBOX_USER_HOME");
  }
  if (had_scenario_) setenv("SIM_VBOX_SCENARIO", old_scenario_.c_str(), 1);
  remove_tree(root);
}

void SIM_HARNESS::enter_slot() {
  // Only the first call saves the working directory; a later one would save the slot itself as the
  // place to return to.
  if (!entered_) {
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd ? cwd : "/";
    free(cwd);
    entered_ = true;
  }
  if (chdir(slot_dir.c_str()) != 0) {
    // Callers see the failure through the working directory.
  }
}

// The text is written even when it has parse errors, but the result is true only if the write
// succeeded and there were none.
bool SIM_HARNESS::write_scenario(const std::string& text, std::vector<std::string>* errors) {
  SIM_SCENARIO parsed = parse_scenario(text);
  if (errors) *errors = parsed.errors;
  return write_file_atomic(vbox_home + "/scenario.txt", text) && parsed.errors.empty();
}

void SIM_HARNESS::make_slot_file(const std::string& name, size_t size) {
  write_file_atomic(slot_dir + "/" + name, std::string(size, '\0'));
}

std::vector<std::vector<std::string>> SIM_HARNESS::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::string text;
  read_file(calls_log_path(vbox_home), text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts as a call.
    if (end == std::string::npos) end = text.size();
    calls.push_back(decode_call(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return calls;
}

void SIM_HARNESS::clear_calls() { unlink(calls_log_path(vbox_home).c_str()); }

// Counts the calls that contain the words in the given order, with gaps allowed: "storageattach
// --port 1" matches "storageattach web --storagectl SATA --port 1". The first two fields of a call
// are not searched, and an empty `words` matches every call.
int SIM_HARNESS::count_calls(const std::string& words) const {
  std::istringstream split(words);
  std::vector<std::string> wanted;
  for (std::string word; split >> word;) wanted.push_back(word);
  int count = 0;
  for (const std::vector<std::string>& call : calls()) {
    size_t next = 0;
    for (size_t i = 2; i < call.size() && next < wanted.size(); ++i) {
      if (call[i] == wanted[next]) ++next;
    }
    if (next == wanted.size()) ++count;
  }
  return count;
}

std::vector<std::string> SIM_HARNESS::registered_vms() const {
  std::vector<std::string> names;
  SIM_REGISTRY registry;
  load_registry(vbox_home, registry);
  for (const std::string& path : registry.machines) {
    SIM_VM vm;
    if (load_vm_settings(path, vm)) names.push_back(vm.name);
  }
  return names;
}

std::vector<std::string> SIM_HARNESS::registered_media() const {
  std::vector<std::string> paths;
  SIM_REGISTRY registry;
  load_registry(vbox_home, registry);
  for (const SIM_MEDIUM& m : registry.media) paths.push_back(m.path);
  return paths;
}

std::string SIM_HARNESS::vm_state(const std::string& name) const {
  SIM_VM vm;
  if (!load_vm(vbox_home, name, vm)) return "";
  // The settings may still carry the last state of a process that has since died, so the process
  // itself is checked.
  if (vm.has_process() && !process_running(vm.pid, vm.uuid)) return "aborted";
  return vm.state;
}

int SIM_HARNESS::vm_pid(const std::string& name) const {
  SIM_VM vm;
  return load_vm(vbox_home, name, vm) ? vm.pid : 0;
}

std::string SIM_HARNESS::settings_file(const std::string& name) const {
  SIM_VM vm;
  return load_vm(vbox_home, name, vm) ? vm.settings_file : "";
}

std::string SIM_HARNESS::vm_log_path(const std::string& name) const {
  SIM_VM vm;
  return load_vm(vbox_home, name, vm) ? vm.log_path() : "";
}

int SIM_HARNESS::snapshot_count(const std::string& name) const {
  SIM_VM vm;
  return load_vm(vbox_home, name, vm) ? static_cast<int>(vm.snapshots.size()) : 0;
}

// Runs the simulated VBoxManage in the slot directory, collects stdout and stderr together in
// `output`, and returns its exit code. The result is -1 if it could not be started or did not exit
// normally.
int SIM_HARNESS::run_vboxmanage(const std::vector<std::string>& args, std::string& output) const {
  output.clear();
  std::string program = bin_dir() + "/VBoxManage";
  std::vector<char*> argv = {const_cast<char*>("VBoxManage")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from leaking into the child; the dup2 copies on 1 and 2 do not
  // carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, slot_dir.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never report the end of
  // the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buffer[4096];
  ssize_t n;
  // The pipe is drained before waitpid, because a child that fills the pipe would block and never
  // exit.
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) {
      output.append(buffer, n);
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SIM_HARNESS::kill_vm_processes() const {
  std::string text;
  read_file(launched_pids_path(vbox_home), text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words = split_words(text.substr(pos, end - pos));
    pos = end + 1;
    if (words.size() != 2) continue;
    int pid = atoi(words[0].c_str());
    // The second word is checked along with the pid, so a pid since reused by an unrelated process
    // is not killed.
    if (process_running(pid, words[1])) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
  }
}
