// Running machines: startvm, controlvm, debugvm, snapshot.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/sim_commands.h"
#include "sim/sim_text.h"
#include "sim/sim_vm_log.h"

namespace {

// Carries out the commands that act on a machine's process, its state and its snapshots. A start
// rotates the logs, launches sim_vm as a detached process and records the pid it sends back
// through a pipe; pause, resume and stop are then real signals to that process. The recorded state
// lives in SIM_VM and is set alongside, while checks and messages mostly use ctx.shown_state,
// which can differ from it. Most commands validate arguments, find the machine and check its state
// before they change anything.
const char* progress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// VBox.log -> VBox.log.1 -> .2 -> .3, as VirtualBox keeps its log history.
void rotate_logs(const SIM_VM& vm) {
  std::string log = vm.log_path();
  make_dirs(dir_name(log));
  // The oldest goes first: in the other order each rename would overwrite the log that has yet to
  // move. The old .3 is replaced. A missing file makes its rename fail, which is ignored because a
  // young machine has no full history. Afterwards there is no VBox.log until someone writes a new
  // one.
  rename((log + ".2").c_str(), (log + ".3").c_str());
  rename((log + ".1").c_str(), (log + ".2").c_str());
  rename(log.c_str(), (log + ".1").c_str());
}

std::string log_header(const std::string& version) {
  std::string header;
  header +=
      log_stamp(0.000010) + " VirtualBox VM " + version + " linux.amd64 (simulated) release log\n";
  header += log_stamp(0.000020) + " Log opened " + iso_time(sim_now()) + "\n";
  header += log_stamp(0.000030) + " Build Type: release\n";
  header += log_stamp(0.000040) + " OS Product: Linux\n";
  return header;
}

// Waits up to `seconds` for the process to end.
bool wait_for_end(int pid, const std::string& marker, double seconds) {
  // The VM process is not a child of this one, having been reparented at launch, so waitpid cannot
  // be used and it is polled every 10 ms. The process is checked before the clock, so one that has
  // already ended counts as ended however short the limit.
  double until = sim_now() + seconds;
  while (process_running(pid, marker)) {
    if (sim_now() > until) return false;
    usleep(10000);
  }
  return true;
}

void stop_process(SIM_VM& vm) {
  if (vm.pid > 0 && process_running(vm.pid, vm.uuid)) {
    // A paused machine's process is stopped and would not act on SIGTERM until continued, so
    // SIGCONT comes first. If it has not ended after 5 seconds it is killed, with 2 more to
    // disappear; the call can thus take about 7 seconds.
    kill(vm.pid, SIGCONT);
    kill(vm.pid, SIGTERM);
    if (!wait_for_end(vm.pid, vm.uuid, 5)) {
      kill(vm.pid, SIGKILL);
      wait_for_end(vm.pid, vm.uuid, 2);
    }
  }
  // Cleared in every case, including when the process had already ended by itself, so a stale pid
  // is not signalled later.
  vm.pid = 0;
}

// Writes the VM's state lines for `change` into its log, as the VM
// process does when VBoxManage asks it to change.
void log_state_change(SIM_CONTEXT& ctx, const SIM_VM& vm, const std::string& change, bool paused) {
  // Times in the log count from the start of the machine, hence the subtraction.
  append_log_lines(vm.log_path(), sim_now() - vm.started_at,
                   state_change_lines(ctx.scenario, change, paused));
}

// State and time change together here, as showvminfo prints state_since as the moment of the last
// change. Assigning vm.state directly would leave the old time.
void set_state(SIM_VM& vm, const std::string& state) {
  vm.state = state;
  vm.state_since = sim_now();
}

// Starts sim_vm detached from the caller (new session, reparented to init)
// and returns its pid once it has written the head of its log; 0 on failure.
int launch_process(SIM_CONTEXT& ctx, const SIM_VM& vm) {
  int ready[2];
  // Close-on-exec keeps the pipe's own descriptors from leaking into programs that are executed.
  if (pipe2(ready, O_CLOEXEC) != 0) return 0;
  std::string program = ctx.bin_dir + "/sim_vm";
  std::string scenario = scenario_path(ctx.home);
  pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return 0;
  }
  if (child == 0) {
    setsid();
    pid_t vm_pid = fork();
    // The process in the middle exits at once, which orphans the VM process and lets the waitpid
    // below return quickly. The launcher therefore does not learn the VM's pid from fork and has
    // to read it from the pipe.
    if (vm_pid != 0) _exit(vm_pid < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Descriptor 3 is the number announced with --ready-fd. Closing 4 to 1023 afterwards drops
    // other inherited descriptors, so the VM does not hold the caller's files or pipes open.
    dup2(ready[1], 3);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    // An ignored signal stays ignored across exec, so the default is put back for the new program.
    signal(SIGPIPE, SIG_DFL);
    // Real VirtualBox's VM processes carry the VM's name and UUID.
    execl(program.c_str(), "sim_vm", "--comment", vm.name.c_str(), "--startvm", vm.uuid.c_str(),
          "--home", ctx.home.c_str(), "--uuid", vm.uuid.c_str(), "--settings",
          vm.settings_file.c_str(), "--scenario", scenario.c_str(), "--ready-fd", "3",
          "--restoring", vm.started_from_saved ? "1" : "0", static_cast<char*>(nullptr));
    // Reached only if execl fails. The exit closes the pipe, the launcher reads its end with no
    // text, and the pid becomes 0.
    _exit(127);
  }
  // The launcher must give up its own write end, or the read below would not see the end of the
  // pipe when the VM side closes it.
  close(ready[1]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  // The 10 seconds cover the whole exchange, not each read, so a slow writer cannot stretch them.
  double until = sim_now() + 10;
  for (;;) {
    double left = until - sim_now();
    if (left <= 0) break;
    pollfd p = {ready[0], POLLIN, 0};
    // Adding 1 rounds the wait up: with 0.0004 seconds left the cast gives 0, and poll would
    // return at once in a busy loop. A timeout or an interrupted call goes back to the check of
    // the time left.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buffer[64];
    ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, n);
  }
  close(ready[0]);
  // Empty text gives 0, which the caller takes as a failed launch.
  int pid = atoi(text.c_str());
  if (pid > 0)
    append_file(launched_pids_path(ctx.home), std::to_string(pid) + " " + vm.uuid + "\n");
  return pid;
}

int not_running(SIM_CONTEXT& ctx, const SIM_VM& vm) {
  ctx.err += "VBoxManage: error: Machine '" + vm.name + "' is not currently running\n";
  return 1;
}

int invalid_state(SIM_CONTEXT& ctx, const SIM_VM& vm) {
  return ctx.fail(kInvalidVmState,
                  "Machine '" + vm.name + "' is in invalid state '" + ctx.shown_state(vm) + "'");
}

bool on_or_off(const std::string& value) { return value == "on" || value == "off"; }

// Prints the children of `parent` in stored order, each followed by its own children. Top-level
// snapshots, whose parent is "", are indented by 3 spaces and a grandchild at depth 2 by 9; the
// current one is marked with " *".
void print_snapshot_tree(SIM_CONTEXT& ctx, const SIM_VM& vm, const std::string& parent, int depth) {
  for (const SIM_SNAPSHOT& s : vm.snapshots) {
    if (s.parent != parent) continue;
    ctx.out += std::string(3 * (depth + 1), ' ') + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
               (s.uuid == vm.current_snapshot ? " *" : "") + "\n";
    // The limit bounds the recursion whatever the parent links say; children of a snapshot at
    // depth 1000 are not printed.
    if (depth < 1000) print_snapshot_tree(ctx, vm, s.uuid, depth + 1);
  }
}

}  // namespace

// Leaves the log of a start that failed, after moving the earlier logs back by one. Each line of
// `text` gets its own time stamp: "one\ntwo" becomes two log lines, a newline at the end adds no
// empty one, and empty text leaves just the header and the closing line.
void write_failed_start_log(const SIM_VM& vm, const std::string& text) {
  rotate_logs(vm);
  std::string log = log_header("simulated");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    log += log_stamp(0.5) + " " + text.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  log += log_stamp(0.6) + " Power off: the virtual machine failed to start\n";
  write_file_atomic(vm.log_path(), log);
}

int cmd_startvm(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 2) return ctx.syntax_error("Missing VM name");
  for (size_t i = 2; i < ctx.args.size(); ++i) {
    // Options come in pairs, so --type as the last argument, without a value, is refused as well.
    if (ctx.args[i] != "--type" || i + 1 >= ctx.args.size()) {
      return ctx.syntax_error("Invalid parameter '" + ctx.args[i] + "'");
    }
    const std::string& type = ctx.args[++i];
    if (type != "headless" && type != "gui" && type != "sdl" && type != "separate") {
      return ctx.syntax_error("Invalid session type '" + type + "'");
    }
  }
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  if (vm->has_process()) {
    return ctx.fail(kInvalidObjectState, "The machine '" + vm->name +
                                             "' is already locked by a session (or being locked "
                                             "or unlocked)");
  }
  ctx.out += "Waiting for VM \"" + vm->name + "\" to power on...\n";
  // Must be read before set_state overwrites the state, and before the launch, which passes it on
  // as --restoring.
  vm->started_from_saved = vm->state == "saved";
  // Done before the launch so that the new process begins its own VBox.log. A launch that fails
  // has therefore moved the old log too.
  rotate_logs(*vm);
  int pid = launch_process(ctx, *vm);
  if (pid <= 0) {
    set_state(*vm, ctx.aborted_state(*vm));
    ctx.err += "VBoxManage: error: The virtual machine '" + vm->name +
               "' has terminated unexpectedly during startup with exit code 1 (0x1).  More "
               "details may be available in '" +
               vm->log_path() + "'\n";
    char details[200];
    snprintf(details, sizeof details,
             "VBoxManage: error: Details: code %s (0x%08x), component MachineWrap, interface "
             "IMachine\n",
             kGenericFailure.name, kGenericFailure.value);
    ctx.err += details;
    return 1;
  }
  vm->pid = pid;
  set_state(*vm, "running");
  // The start, the end of the starting phase and the counters are all measured from the one
  // instant set_state took, so they cannot drift apart.
  vm->started_at = vm->state_since;
  vm->starting_until = vm->state_since + ctx.scenario.starting_seconds;
  vm->counters_at = vm->state_since;
  ctx.out += "VM \"" + vm->name + "\" has been successfully started.\n";
  return 0;
}

int cmd_controlvm(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 3) return ctx.syntax_error("Not enough parameters");
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  if (!vm->has_process()) return not_running(ctx, *vm);
  const std::string& action = ctx.args[2];
  // Taken once, before any change, so the later tests and the log lines see the state the command
  // met.
  std::string shown = ctx.shown_state(*vm);
  bool runs = shown == "running" || shown == "starting";
  std::string value = ctx.args.size() > 3 ? ctx.args[3] : "";
  if (action == "pause") {
    if (!runs) return invalid_state(ctx, *vm);
    log_state_change(ctx, *vm, "pause", false);
    // SIGSTOP freezes the process without ending it, so the machine keeps its pid and its lock,
    // and resume needs just SIGCONT.
    kill(vm->pid, SIGSTOP);
    set_state(*vm, "paused");
  } else if (action == "resume") {
    if (shown != "paused") return invalid_state(ctx, *vm);
    kill(vm->pid, SIGCONT);
    log_state_change(ctx, *vm, "resume", false);
    set_state(*vm, "running");
  } else if (action == "poweroff" || action == "acpipowerbutton") {
    if (shown == "saving") return invalid_state(ctx, *vm);
    ctx.out += progress;
    // With this switch the command prints its progress and succeeds while the machine runs on, as
    // if the guest had ignored it.
    if (ctx.scenario.no_poweroff) return 0;
    if (ctx.scenario.stays_saving) {
      // The machine is left in "saving" with its process alive.
      set_state(*vm, "saving");
      return 0;
    }
    log_state_change(ctx, *vm, "poweroff", shown == "paused");
    stop_process(*vm);
    set_state(*vm, "poweroff");
  } else if (action == "savestate") {
    ctx.out += progress;
    log_state_change(ctx, *vm, "save", shown == "paused");
    stop_process(*vm);
    // "saved" is what cmd_startvm looks for to start the process as a restore.
    set_state(*vm, "saved");
  } else if (action == "reset") {
    if (!runs) return invalid_state(ctx, *vm);
  } else if (action.rfind("setlinkstate", 0) == 0 && action.size() == 13 && action[12] >= '1' &&
             action[12] <= '8') {
    if (!on_or_off(value)) return ctx.syntax_error("Invalid link state '" + value + "'");
    // Exactly 13 characters ending in 1 to 8 get here, so "setlinkstate12" is refused. The digit
    // makes the key: "setlinkstate1" sets "--cableconnected1".
    vm->options["--cableconnected" + action.substr(12)] = value;
  } else if (action == "cpuexecutioncap") {
    char* end = nullptr;
    long cap = strtol(value.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "50%" leaves "%" and is refused. Empty
    // text needs its own test, because there the end pointer is at the terminator too.
    if (value.empty() || *end != '\0') return ctx.syntax_error("Invalid CPU cap '" + value + "'");
    if (cap < 1 || cap > 100)
      return ctx.fail(kInvalidArg, "Invalid CPU execution cap value: " + value);
    vm->cpu_cap = static_cast<int>(cap);
  } else if (action.rfind("natpf", 0) == 0 && action.size() == 6 && action[5] >= '1' &&
             action[5] <= '8') {
    size_t i = 2;
    int status = change_nat_rules(ctx, *vm, action[5] - '0', i);
    if (status != 0) return status;
    // i begins at the action's index and is expected to end on the last argument used, so anything
    // beyond it is one too many.
    if (i + 1 != ctx.args.size()) return ctx.syntax_error("Too many parameters");
  } else {
    return ctx.syntax_error("Invalid parameter '" + action + "'");
  }
  return 0;
}

int cmd_debugvm(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 3) return ctx.syntax_error("Not enough parameters");
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  if (ctx.args[2] != "statistics")
    return ctx.syntax_error("Invalid parameter '" + ctx.args[2] + "'");
  std::string pattern;
  bool reset = false;
  for (size_t i = 3; i < ctx.args.size(); ++i) {
    if (ctx.args[i] == "--reset") {
      reset = true;
    } else if (ctx.args[i] == "--pattern" && i + 1 < ctx.args.size()) {
      pattern = ctx.args[++i];
    } else if (ctx.args[i] != "--descriptions") {
      return ctx.syntax_error("Invalid parameter '" + ctx.args[i] + "'");
    }
  }
  if (!vm->has_process()) {
    return ctx.fail(kInvalidVmState, "Machine '" + vm->name + "' is not currently running");
  }
  // A counter either points at a live field of the machine, which --reset can set to zero, or has
  // a null pointer and prints `fixed`.
  struct COUNTER {
    std::string name;
    double* value;
    double fixed;
  };
  std::vector<COUNTER> counters;
  for (int nic = 1; nic <= 8; ++nic) {
    // Adapter 1 is "nat" unless set otherwise, the others are absent. Names count from 0, so
    // adapter 1 appears as "/Devices/E1000#0/", and it alone has live byte counts.
    std::string type = vm->option("--nic" + std::to_string(nic), nic == 1 ? "nat" : "none");
    if (type == "none") continue;
    std::string device = "/Devices/E1000#" + std::to_string(nic - 1) + "/";
    counters.push_back({device + "ReceiveBytes", nic == 1 ? &vm->rx_bytes : nullptr, 0});
    counters.push_back({device + "TransmitBytes", nic == 1 ? &vm->tx_bytes : nullptr, 0});
  }
  counters.push_back({"/PGM/Page/cAllPages", nullptr, 65536});
  // Nanoseconds since the last state change: 2.5 seconds give 2500000000.
  counters.push_back({"/TM/CPU/00/cNsTotal", nullptr, (sim_now() - vm->state_since) * 1e9});
  // Starts with one empty entry for the text before the first '|', so "a|b" splits into "a" and
  // "b".
  std::vector<std::string> patterns(1);
  for (char c : pattern) {
    if (c == '|') {
      patterns.emplace_back();
    } else {
      patterns.back() += c;
    }
  }
  if (!reset)
    ctx.out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (const COUNTER& c : counters) {
    bool wanted = pattern.empty();
    for (const std::string& p : patterns) {
      wanted = wanted || (!p.empty() && fnmatch(p.c_str(), c.name.c_str(), 0) == 0);
    }
    if (!wanted) continue;
    if (reset) {
      // A reset clears the selected live counters and prints nothing, not even the XML frame.
      if (c.value) *c.value = 0;
      continue;
    }
    char line[256];
    snprintf(line, sizeof line, "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n",
             c.value ? *c.value : c.fixed, c.name.c_str());
    ctx.out += line;
  }
  if (!reset) ctx.out += "</Statistics>\n";
  return 0;
}

int cmd_snapshot(SIM_CONTEXT& ctx) {
  if (ctx.args.size() < 3) return ctx.syntax_error("Not enough parameters");
  SIM_VM* vm = ctx.find_vm(ctx.args[1]);
  if (!vm) return 1;
  const std::string& action = ctx.args[2];
  if (action == "take") {
    if (ctx.args.size() < 4 || ctx.args[3].empty())
      return ctx.syntax_error("Missing snapshot name");
    // Filled in separately and added to the machine after all options are checked, so a bad option
    // leaves the snapshots unchanged.
    SIM_SNAPSHOT s;
    s.uuid = new_uuid();
    s.name = ctx.args[3];
    s.parent = vm->current_snapshot;
    // Remembers whether a process existed, because a later restore chooses the machine's state by
    // it.
    s.online = vm->has_process();
    for (size_t i = 4; i < ctx.args.size(); ++i) {
      if (ctx.args[i] == "--description" && i + 1 < ctx.args.size()) {
        s.description = ctx.args[++i];
      } else if (ctx.args[i] != "--live" && ctx.args[i] != "--pause") {
        return ctx.syntax_error("Invalid parameter '" + ctx.args[i] + "'");
      }
    }
    // A running VM's snapshot is a live one, in its log as such.
    if (ctx.shown_state(*vm) == "running") {
      log_state_change(ctx, *vm, "snapshot_begin", false);
      log_state_change(ctx, *vm, "snapshot_end", false);
    }
    vm->snapshots.push_back(s);
    vm->current_snapshot = s.uuid;
    ctx.out += progress;
    ctx.out += "Snapshot taken. UUID: " + s.uuid + "\n";
    return 0;
  }
  if (action == "list") {
    if (vm->snapshots.empty()) {
      ctx.out += "This machine does not have any snapshots\n";
      return 1;
    }
    // Snapshots whose parent is gone are shown at the top level.
    for (SIM_SNAPSHOT& s : vm->snapshots) {
      // This changes the machine's own records, not a copy for printing.
      if (!s.parent.empty() && !vm->find_snapshot(s.parent)) s.parent.clear();
    }
    print_snapshot_tree(ctx, *vm, "", 0);
    return 0;
  }
  if (action == "delete") {
    if (ctx.args.size() != 4) return ctx.syntax_error("Incorrect number of parameters");
    const SIM_SNAPSHOT* found = vm->find_snapshot(ctx.args[3]);
    if (!found) {
      return ctx.fail(kObjectNotFound, "Could not find a snapshot named '" + ctx.args[3] + "'");
    }
    // A copy is needed: `found` points into the vector that is changed and erased from below.
    SIM_SNAPSHOT gone = *found;
    int children = 0;
    for (const SIM_SNAPSHOT& s : vm->snapshots) children += s.parent == gone.uuid;
    // One child can take the deleted snapshot's place, but several are refused.
    if (children > 1) {
      return ctx.fail(kInvalidObjectState, "Snapshot '" + gone.name + "' of the machine '" +
                                               vm->name + "' has more than one child snapshot (" +
                                               std::to_string(children) + ")");
    }
    for (SIM_SNAPSHOT& s : vm->snapshots) {
      // In a chain A, B, C, deleting B makes A the parent of C. If B was current, A becomes
      // current.
      if (s.parent == gone.uuid) s.parent = gone.parent;
    }
    if (vm->current_snapshot == gone.uuid) vm->current_snapshot = gone.parent;
    for (size_t i = 0; i < vm->snapshots.size(); ++i) {
      // erase moves the next element into slot i, so i steps back to look there again. At 0 the
      // unsigned index wraps around and the loop's ++i brings it back to 0.
      if (vm->snapshots[i].uuid == gone.uuid) vm->snapshots.erase(vm->snapshots.begin() + i--);
    }
    ctx.out += progress;
    return 0;
  }
  if (action == "restorecurrent" || action == "restore") {
    std::string key = vm->current_snapshot;
    if (action == "restore") {
      if (ctx.args.size() != 4) return ctx.syntax_error("Missing snapshot name");
      key = ctx.args[3];
    }
    const SIM_SNAPSHOT* s = vm->find_snapshot(key);
    if (!s) {
      return ctx.fail(kObjectNotFound, key.empty()
                                           ? "This machine does not have any snapshots"
                                           : "Could not find a snapshot named '" + key + "'");
    }
    if (vm->has_process()) {
      return ctx.fail(kInvalidVmState, "Cannot restore the snapshot while the machine '" +
                                           vm->name + "' is running");
    }
    ctx.out += "Restoring snapshot " + s->uuid + "\n" + progress;
    vm->current_snapshot = s->uuid;
    // A snapshot taken with a live process comes back as "saved", so the next startvm restores;
    // one taken while off comes back as "poweroff".
    set_state(*vm, s->online ? "saved" : "poweroff");
    return 0;
  }
  return ctx.syntax_error("Invalid parameter '" + action + "'");
}
