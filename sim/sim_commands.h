// The simulated VBoxManage's commands: a table of handlers, one per
// VBoxManage command, sharing one SIM_CONTEXT.
//
// A handler reads ctx.args (the arguments after "-q"), changes the machines
// and media of the context, appends what VBoxManage prints to ctx.out
// (standard output) and ctx.err (standard error), and returns the exit
// status. run_command() loads the state, dispatches and saves the state.
// New commands are one more handler and one more table row.
#ifndef VMPILOT_SIM_SIM_COMMANDS_H_
#define VMPILOT_SIM_SIM_COMMANDS_H_

#include <map>
#include <string>
#include <vector>

#include "sim/sim_scenario.h"
#include "sim/sim_state.h"

// VirtualBox result codes the simulator prints.
struct SIM_CODE {
  const char* name;
  unsigned value;
};
constexpr SIM_CODE kObjectNotFound = {"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001u};
constexpr SIM_CODE kInvalidVmState = {"VBOX_E_INVALID_VM_STATE", 0x80bb0002u};
constexpr SIM_CODE kFileError = {"VBOX_E_FILE_ERROR", 0x80bb0004u};
constexpr SIM_CODE kInvalidObjectState = {"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007u};
constexpr SIM_CODE kObjectInUse = {"VBOX_E_OBJECT_IN_USE", 0x80bb000cu};
constexpr SIM_CODE kInvalidArg = {"E_INVALIDARG", 0x80070057u};
constexpr SIM_CODE kGenericFailure = {"NS_ERROR_FAILURE", 0x80004005u};
// The service cannot be reached (Windows COM, and XPCOM's two forms).
constexpr SIM_CODE kServerExecFailure = {"CO_E_SERVER_EXEC_FAILURE", 0x80080005u};
constexpr SIM_CODE kFactoryNotRegistered = {"NS_ERROR_FACTORY_NOT_REGISTERED", 0x80040154u};
constexpr SIM_CODE kSocketFail = {"NS_ERROR_SOCKET_FAIL", 0xc1f30200u};

struct SIM_CONTEXT {
  std::string home;
  std::string bin_dir;  // where VBoxManage and sim_vm live
  std::vector<std::string> args;
  SIM_SCENARIO scenario;
  SIM_REGISTRY registry;
  std::map<std::string, SIM_VM> vms;  // every machine known this run, by UUID
  std::vector<std::string> deleted;   // UUIDs whose settings were deleted
  std::string out, err;
  // Printed before `out` and `err`, in order (warnings of the wrapper).
  std::vector<SIM_WARNING> leading;

  // A registered machine by name or UUID; nullptr after printing the
  // not-found error.
  SIM_VM* find_vm(const std::string& name_or_uuid);
  bool is_registered(const SIM_VM& vm) const;
  // Prints a VBoxManage error with its "Details: code NAME (0x...)" line;
  // returns the failing exit status 1.
  int fail(SIM_CODE code, const std::string& message);
  // A usage error: message, no result code, exit status 2.
  int syntax_error(const std::string& message);
  // The state shown to VBoxManage's users ("starting" while a start lasts).
  std::string shown_state(const SIM_VM& vm) const;
  // Fails with the session lock error unless the machine's settings may change.
  bool check_mutable(SIM_VM& vm, int& status);
  // The label as VBoxManage prints it in the caller's language: VirtualBox
  // 7.0 and later translate, and this one knows German for any language
  // that is not English, C or POSIX.
  std::string label(const std::string& english) const;
  // "aborted", or from 7.0 on "aborted-saved" for a VM started from a saved
  // state.
  std::string aborted_state(const SIM_VM& vm) const;
};

// The caller's language is English, C or POSIX: the first of LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG that is set decides, as in gettext.
bool caller_speaks_english();

// Handlers, by command group.
int cmd_version(SIM_CONTEXT& ctx);
int cmd_list(SIM_CONTEXT& ctx);
int cmd_showvminfo(SIM_CONTEXT& ctx);
int cmd_showhdinfo(SIM_CONTEXT& ctx);
int cmd_createvm(SIM_CONTEXT& ctx);
int cmd_registervm(SIM_CONTEXT& ctx);
int cmd_unregistervm(SIM_CONTEXT& ctx);
int cmd_modifyvm(SIM_CONTEXT& ctx);
int cmd_storagectl(SIM_CONTEXT& ctx);
int cmd_storageattach(SIM_CONTEXT& ctx);
int cmd_closemedium(SIM_CONTEXT& ctx);
int cmd_sharedfolder(SIM_CONTEXT& ctx);
int cmd_bandwidthctl(SIM_CONTEXT& ctx);
int cmd_startvm(SIM_CONTEXT& ctx);
int cmd_controlvm(SIM_CONTEXT& ctx);
int cmd_debugvm(SIM_CONTEXT& ctx);
int cmd_snapshot(SIM_CONTEXT& ctx);

// Adds or deletes a NAT rule of adapter `nic`; ctx.args[i + 1] is the rule
// text or "delete" followed by the name. Advances `i` past what it used.
int change_nat_rules(SIM_CONTEXT& ctx, SIM_VM& vm, int nic, size_t& i);

// Writes a fresh VBox.log for a start that failed, holding `text`.
void write_failed_start_log(const SIM_VM& vm, const std::string& text);

// Brings every machine's run-time state up to date: a VM process that is
// gone leaves the machine "aborted"; counters grow while it runs connected.
void observe_machines(SIM_CONTEXT& ctx);

// Runs one VBoxManage invocation (arguments after the program name) under
// the state lock, faults included; returns the exit status. Output goes to
// ctx.out / ctx.err.
int run_command(SIM_CONTEXT& ctx);

#endif  // VMPILOT_SIM_SIM_COMMANDS_H_
