/*
 * Carries one simulated VBoxManage call from its arguments to its exit status, letting a
 * scenario's fault take the place of the command. run_command() loads the scenario, takes the
 * state lock, loads the machines and brings them up to date; only then does pick_fault() decide
 * between apply_fault() and a handler from the table. Fault counts are kept in a file under the
 * home directory, so a fault can wait for a later call made by another process. The SIM_CONTEXT
 * methods give the handlers common lookups, state names and error texts.
 */
#include "sim/sim_commands.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "sim/sim_text.h"

namespace {

struct SIM_COMMAND {
  const char* name;
  // A handler must not return -1: run_command() uses it to mean that no row matched.
  int (*handler)(SIM_CONTEXT&);
};

// Two names may share a handler, as showhdinfo and showmediuminfo do, but a name may stand only
// once: run_command() does not stop at the first match, so both handlers would run and the last
// status would win.
const SIM_COMMAND commands[] = {
    {"--version", cmd_version},
    {"-v", cmd_version},
    {"list", cmd_list},
    {"showvminfo", cmd_showvminfo},
    {"showhdinfo", cmd_showhdinfo},
    {"showmediuminfo", cmd_showhdinfo},
    {"createvm", cmd_createvm},
    {"registervm", cmd_registervm},
    {"unregistervm", cmd_unregistervm},
    {"modifyvm", cmd_modifyvm},
    {"storagectl", cmd_storagectl},
    {"storageattach", cmd_storageattach},
    {"closemedium", cmd_closemedium},
    {"sharedfolder", cmd_sharedfolder},
    {"bandwidthctl", cmd_bandwidthctl},
    {"startvm", cmd_startvm},
    {"controlvm", cmd_controlvm},
    {"debugvm", cmd_debugvm},
    {"snapshot", cmd_snapshot},
};

// Codes a fault may name; `description` is what VBoxManage prints after the
// code when the service gives no error information.
struct NAMED_CODE {
  SIM_CODE code;
  const char* description;
};
// Searched both ways: code_value() goes from a scenario's name to the number, and code_name() from
// the number to the printed name. A code missing here can still be given in hexadecimal, but is
// then printed under the fallback name.
const NAMED_CODE kNamedCodes[] = {
    {kObjectNotFound, "Object corresponding to the supplied arguments does not exist"},
    {kInvalidVmState, "Current virtual machine state prevents the operation"},
    {kFileError, "File not accessible or erroneous file contents"},
    {kInvalidObjectState, "Current object state prohibits operation"},
    {kObjectInUse, "Object being in use prohibits operation"},
    {kInvalidArg, "Invalid argument value"},
    {kGenericFailure, "Unspecified error"},
    {{"VBOX_E_IPRT_ERROR", 0x80bb0005u}, "Runtime subsystem error"},
    {kServerExecFailure, "Server execution failed"},
    {kFactoryNotRegistered, "Class not registered"},
    {kSocketFail, "IPC daemon socket error"},
};

const NAMED_CODE* find_code(unsigned value) {
  for (const NAMED_CODE& c : kNamedCodes) {
    if (c.code.value == value) return &c;
  }
  return nullptr;
}

const char* code_name(unsigned value) {
  const NAMED_CODE* c = find_code(value);
  // An unlisted value keeps its own number beside the fallback name: 0x80001234 is printed as
  // "NS_ERROR_FAILURE (0x80001234)".
  return c ? c->code.name : "NS_ERROR_FAILURE";
}

// A fault's code=: hexadecimal, or one of the names above.
unsigned code_value(const std::string& code) {
  for (const NAMED_CODE& c : kNamedCodes) {
    if (code == c.code.name) return c.code.value;
  }
  // With base 16 the "0x" is optional, so 0x80bb0004 and 80bb0004 give the same value.
  return static_cast<unsigned>(strtoul(code.c_str(), nullptr, 16));
}

// Each line of `text` as VBoxManage prints an error ("VBoxManage: error: "
// in front, unless the line has it already).
std::string error_lines(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // rfind() from position 0 is a test for the prefix. "a\nb\n" becomes two lines, the last
    // newline adding no empty third one, but an empty line in the middle does get the prefix.
    out += (line.rfind("VBoxManage", 0) == 0 ? "" : "VBoxManage: error: ") + line + "\n";
  }
  return out;
}

std::string fault_counts_path(const std::string& home) { return home + "/sim_fault_counts.txt"; }

// Counts this call for every fault it matches; returns the first that fires.
const SIM_FAULT* pick_fault(SIM_CONTEXT& ctx) {
  // The counts come from earlier calls, so this must run under the state lock; otherwise two calls
  // at once could read the same number.
  std::string text;
  read_file(fault_counts_path(ctx.home), text);
  std::vector<SIM_RECORD> counts = parse_records(text);
  const SIM_FAULT* chosen = nullptr;
  bool counted = false;
  for (const SIM_FAULT& f : ctx.scenario.faults) {
    if (!f.matches(ctx.args)) continue;
    SIM_RECORD* record = nullptr;
    for (SIM_RECORD& r : counts) {
      if (r.get("key") == f.key) record = &r;
    }
    if (!record) {
      // The pointer into counts is fetched anew for each fault, because push_back() may move the
      // records. Faults with equal keys share one record.
      counts.push_back({"count", {{"key", f.key}}});
      record = &counts.back();
    }
    int n = static_cast<int>(record->get_number("n")) + 1;
    record->set_number("n", n);
    counted = true;
    // There is no break after the first hit: later faults must still count this call, or their
    // numbers would depend on which other faults fired. The third matching call has n = 3.
    if (!chosen && f.fires_on(n)) chosen = &f;
  }
  // Written before the fault is applied, so that a call which then hangs or kills itself has been
  // counted.
  if (counted) write_file_atomic(fault_counts_path(ctx.home), format_records(counts));
  return chosen;
}

// Acts out one fault instead of the command and returns the exit status. An action not named below
// is treated as a failure with a result code. The arguments must not be empty, since the failure
// texts use the first one.
int apply_fault(SIM_CONTEXT& ctx, const SIM_FAULT& f, SIM_LOCK& lock) {
  if (f.action == "hang") {
    // Released before the wait, so that other calls can go on while this one hangs.
    lock.release();
    double until = sim_now() + f.seconds;
    // nanosleep() returns early when a signal is handled, so the time left is taken from the clock
    // on each turn. 2.5 seconds are split into 2 seconds and 500000000 nanoseconds.
    for (double left = f.seconds; left > 0; left = until - sim_now()) {
      timespec ts = {static_cast<time_t>(left), static_cast<long>((left - (long)left) * 1e9)};
      nanosleep(&ts, nullptr);
    }
    // A hang that ends is a slow call that did nothing.
    return 0;
  }
  if (f.action == "silent") return 0;
  if (f.action == "signal") {
    // Dies without saving anything, after printing TEXT.
    if (write(STDOUT_FILENO, f.text.data(), f.text.size()) < 0) {
    }
    // With the default action restored, a SIGSEGV ends the process even if a handler was installed
    // or the signal was ignored.
    signal(SIGSEGV, SIG_DFL);
    int number = f.number < 0 ? SIGKILL : static_cast<int>(f.number);
    kill(getpid(), number);
    // Reached when the chosen signal did not end the process, for example because it is ignored.
    // SIGKILL cannot be caught or ignored.
    kill(getpid(), SIGKILL);
  }
  if (f.action == "exit") {
    ctx.out += f.text;
    // A negative number means the default, 1; an explicit 0 gives a call that prints its text and
    // succeeds.
    return f.number < 0 ? 1 : static_cast<int>(f.number);
  }
  if (f.action == "print") {
    ctx.out += f.text;
    return 0;
  }
  // fail
  if (f.code == "RPC_S_SERVER_UNAVAILABLE") {
    ctx.err += "VBoxManage: error: The RPC server is unavailable.\n";
    ctx.err += "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE\n";
    return 1;
  }
  unsigned value = code_value(f.code);
  char details[200];
  if (f.form == "no_object") {
    // VBoxManage could not reach the service: no error information, only
    // the code and its description.
    const NAMED_CODE* c = find_code(value);
    snprintf(details, sizeof details,
             "VBoxManage: error: Code %s (0x%08X) - %s (extended info not available)\n",
             code_name(value), value, c ? c->description : "Unspecified error");
    ctx.err += "VBoxManage: error: Failed to create the VirtualBox object!\n";
    ctx.err += details;
    ctx.err +=
        "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
        "start.\n";
    return 1;
  }
  if (ctx.args[0] == "startvm" && ctx.args.size() > 1) {
    // Searched here and not with find_vm(), which would add its own not-found error to the output.
    // When no registered machine matches, the general failure at the end is used.
    for (auto& [uuid, vm] : ctx.vms) {
      if (!ctx.is_registered(vm) || (vm.name != ctx.args[1] && vm.uuid != ctx.args[1])) continue;
      // The scenario's start_log goes before the fault's text, so the log can tell more than the
      // error output does.
      const std::string& log_text =
          ctx.scenario.start_log.empty() ? f.text : ctx.scenario.start_log;
      ctx.out += "Waiting for VM \"" + vm.name + "\" to power on...\n";
      if (f.form.empty()) {
        // The VM process died while starting: what went wrong is in its log;
        // VBoxManage names the process's exit code before the result code.
        write_failed_start_log(vm, log_text);
        ctx.err += "VBoxManage: error: The virtual machine '" + vm.name +
                   "' has terminated unexpectedly during startup with exit code 1 (0x1).  More "
                   "details may be available in '" +
                   vm.log_path() + "'\n";
        snprintf(details, sizeof details,
                 "VBoxManage: error: Details: code %s (0x%08x), component MachineWrap, interface "
                 "IMachine\n",
                 code_name(value), value);
        ctx.err += details;
        return 1;
      }
      // The start's own error, as the console reports it; with "own" the VM
      // process never got as far as its log, so the logs stay as they were.
      if (f.form == "own_log") write_failed_start_log(vm, log_text);
      ctx.err += error_lines(f.text);
      // A text that brings its own result code line is left as it is, so the code is not printed
      // twice.
      if (f.text.find("Details: code") == std::string::npos) {
        snprintf(details, sizeof details,
                 "VBoxManage: error: Details: code %s (0x%08x), component ConsoleWrap, interface "
                 "IConsole\n",
                 code_name(value), value);
        ctx.err += details;
      }
      return 1;
    }
  }
  ctx.err += "VBoxManage: error: Simulated failure of '" + ctx.args[0] + "'\n";
  if (!f.text.empty()) {
    ctx.err += "VBoxManage: error: " + f.text;
    if (f.text.back() != '\n') ctx.err += "\n";
  }
  snprintf(details, sizeof details,
           "VBoxManage: error: Details: code %s (0x%08x), component SimVirtualBox, interface "
           "ISimulated\n",
           code_name(value), value);
  ctx.err += details;
  return 1;
}

// Settings that cannot be loaded leave the machine out of ctx.vms, but its path stays in the
// registry and is written back by save_machines().
void load_machines(SIM_CONTEXT& ctx) {
  load_registry(ctx.home, ctx.registry);
  for (const std::string& path : ctx.registry.machines) {
    SIM_VM vm;
    if (load_vm_settings(path, vm)) ctx.vms[vm.uuid] = vm;
  }
}

void save_machines(SIM_CONTEXT& ctx) {
  for (auto& [uuid, vm] : ctx.vms) {
    bool deleted = false;
    for (const std::string& d : ctx.deleted) deleted = deleted || d == uuid;
    // Saving a deleted machine would bring its settings file back. A machine whose folder is gone
    // is passed over too.
    if (!deleted && file_exists(vm.folder())) save_vm_settings(vm);
  }
  save_registry(ctx.home, ctx.registry);
}

void ensure_additions_image(const std::string& home) {
  std::string path = default_additions_path(home);
  // An image that is already there is left untouched, whatever it holds.
  if (file_exists(path)) return;
  make_dirs(dir_name(path));
  write_file_atomic(path, "simulated guest additions image\n");
}

}  // namespace

// Names and UUIDs are compared exactly. The map is ordered by UUID, so of two registered machines
// with the same name the one with the lower UUID is returned. The pointer leads into vms and is
// valid while that entry exists.
SIM_VM* SIM_CONTEXT::find_vm(const std::string& key) {
  for (auto& [uuid, vm] : vms) {
    if (is_registered(vm) && (vm.uuid == key || vm.name == key)) return &vm;
  }
  err += "VBoxManage: error: Could not find a registered machine named '" + key + "'\n";
  char details[200];
  snprintf(details, sizeof details,
           "VBoxManage: error: Details: code %s (0x%08x), component VirtualBoxWrap, interface "
           "IVirtualBox, callee nsISupports\n",
           kObjectNotFound.name, kObjectNotFound.value);
  err += details;
  return nullptr;
}

bool SIM_CONTEXT::is_registered(const SIM_VM& vm) const {
  // A machine can be in vms without being registered; what counts is that its settings path stands
  // in the registry, letter for letter.
  for (const std::string& path : registry.machines) {
    if (path == vm.settings_file) return true;
  }
  return false;
}

int SIM_CONTEXT::fail(SIM_CODE code, const std::string& message) {
  err += "VBoxManage: error: " + message + "\n";
  char details[200];
  snprintf(details, sizeof details,
           "VBoxManage: error: Details: code %s (0x%08x), component SimMachine, interface "
           "IMachine\n",
           code.name, code.value);
  err += details;
  return 1;
}

int SIM_CONTEXT::syntax_error(const std::string& message) {
  err += "\nSyntax error: " + message + "\n";
  return 2;
}

std::string SIM_CONTEXT::shown_state(const SIM_VM& vm) const {
  // The stored state is "running" from the start on, and only the shown one differs: with
  // starting_until at 105, a call at 103 shows "starting" and one at 105 "running".
  if (vm.state == "running" && sim_now() < vm.starting_until) return "starting";
  return vm.state;
}

// The caller must return status when this gives false. When it gives true, status is left
// untouched.
bool SIM_CONTEXT::check_mutable(SIM_VM& vm, int& status) {
  if (!vm.has_process()) return true;
  // VBoxManage asks for a write lock on the machine, which the session of
  // the running VM holds.
  static const struct {
    const char* command;
    const char* file;
  } sources[] = {{"modifyvm", "VBoxManageModifyVM.cpp"},
                 {"storagectl", "VBoxManageStorageController.cpp"},
                 {"storageattach", "VBoxManageStorageController.cpp"},
                 {"sharedfolder", "VBoxManageMisc.cpp"},
                 {"bandwidthctl", "VBoxManageBandwidthControl.cpp"}};
  err += "VBoxManage: error: The machine '" + vm.name +
         "' is already locked for a session (or being unlocked)\n";
  char details[200];
  snprintf(details, sizeof details,
           "VBoxManage: error: Details: code %s (0x%08x), component Machine, interface IMachine, "
           "callee nsISupports\n",
           kInvalidObjectState.name, kInvalidObjectState.value);
  err += details;
  for (const auto& source : sources) {
    // Only the commands in the table get the Context line, each with its own source file; for
    // others the error ends with the details.
    if (!args.empty() && args[0] == source.command) {
      err += std::string(
                 "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" "
                 "at line 621 of file ") +
             source.file + "\n";
    }
  }
  status = 1;
  return false;
}

std::string SIM_CONTEXT::label(const std::string& english) const {
  static const struct {
    const char* english;
    const char* german;
  } labels[] = {
      {"Host Information:", "Host-Informationen:"},
      {"Processor online count:", "Anzahl aktiver Prozessoren:"},
      {"Processor count:", "Prozessoranzahl:"},
      {"Default Guest Additions ISO:", "Standard-ISO der Gasterweiterungen:"},
  };
  // Output for versions before 7.0 stays English whatever the caller's language. A label that is
  // not in the table is also returned unchanged.
  if (!version_at_least(scenario.version, 7, 0) || caller_speaks_english()) return english;
  for (const auto& l : labels) {
    if (english == l.english) return l.german;
  }
  return english;
}

std::string SIM_CONTEXT::aborted_state(const SIM_VM& vm) const {
  return vm.started_from_saved && version_at_least(scenario.version, 7, 0) ? "aborted-saved"
                                                                           : "aborted";
}

bool caller_speaks_english() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    // An empty variable counts as not set, so the next one is asked.
    if (!value || !*value) continue;
    const std::string v = value;
    // The first variable with a value settles it: LANGUAGE=de with LANG=en_US.UTF-8 is not
    // English. "C." covers names such as C.UTF-8, and "en" at the start covers en_GB.
    return v == "C" || v == "POSIX" || v.rfind("C.", 0) == 0 || v.rfind("en", 0) == 0;
  }
  return true;
}

void observe_machines(SIM_CONTEXT& ctx) {
  double now = sim_now();
  for (auto& [uuid, vm] : ctx.vms) {
    // This comes before the counters, so a machine just found dead is no longer "running" and
    // gains no traffic for the time since the last look.
    if (vm.has_process() && !process_running(vm.pid, vm.uuid)) {
      vm.state = ctx.aborted_state(vm);
      vm.pid = 0;
      vm.state_since = now;
    }
    // Traffic is worked out from the time passed, not measured: 10 seconds at an rx_rate of 1000
    // add 10000 bytes. Without an earlier counters_at there is no interval to count, and a machine
    // still "starting" gains nothing.
    if (ctx.shown_state(vm) == "running" && vm.cable_connected() && vm.counters_at > 0 &&
        now > vm.counters_at) {
      vm.rx_bytes += (now - vm.counters_at) * ctx.scenario.rx_rate;
      vm.tx_bytes += (now - vm.counters_at) * ctx.scenario.tx_rate;
    }
    // Moved on even when nothing was added, so that time spent stopped or unplugged is not counted
    // once the machine runs connected again.
    vm.counters_at = now;
  }
}

int run_command(SIM_CONTEXT& ctx) {
  make_dirs(ctx.home);
  std::string path = scenario_path(ctx.home);
  ctx.scenario = load_scenario(path);
  // Scenario errors go to a log of their own and not to the output, which would no longer look
  // like VBoxManage's. The call goes on regardless.
  for (const std::string& e : ctx.scenario.errors) {
    append_file(ctx.home + "/sim_errors.log", "scenario " + path + " " + e + "\n");
  }
  ensure_additions_image(ctx.home);
  // Must come before the faults and the dispatch, which read args[0].
  if (ctx.args.empty()) return ctx.syntax_error("No command given");

  // Taken before the load and held past the save, so that reading, changing and writing the state
  // are one step to other calls.
  SIM_LOCK lock(ctx.home);
  load_machines(ctx);
  observe_machines(ctx);
  int status;
  const SIM_FAULT* f = pick_fault(ctx);
  if (f && f->action == "flood") {
    // Filler lines before the command's own answer.
    size_t bytes = f->number < 0 ? 100000000 : static_cast<size_t>(f->number);
    std::string line = f->text.empty() ? std::string(79, 'x') : f->text;
    if (line.back() != '\n') line += '\n';
    ctx.out.reserve(bytes + 4096);
    while (ctx.out.size() + line.size() <= bytes) ctx.out += line;
    // Fills up to the exact size. With empty output, a number of 100 and the default line of 80
    // bytes, one line fits and 20 more characters follow.
    ctx.out.append(bytes - ctx.out.size(), 'x');
    // A flood only puts text in front: with the fault cleared, the command itself runs as usual.
    f = nullptr;
  }
  if (f) {
    status = apply_fault(ctx, *f, lock);
  } else {
    status = -1;
    for (const SIM_COMMAND& c : commands) {
      if (ctx.args[0] == c.name) status = c.handler(ctx);
    }
    if (status == -1) status = ctx.syntax_error("Invalid command '" + ctx.args[0] + "'");
  }
  // Without the lock, machines loaded earlier could overwrite what another call has saved since.
  // After a fault that kept the lock, the changes found by observe_machines() are still saved.
  if (lock.fd >= 0) save_machines(ctx);
  return status;
}
