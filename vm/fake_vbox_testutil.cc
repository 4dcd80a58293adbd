/*
 * Replaces VirtualBox, the process table and the environment with in-memory tables that a test
 * fills beforehand and inspects afterwards. SetUp hangs these fakes, a simulated clock and a
 * checking message sink on the machine's context, and uses a real temporary directory as the slot.
 * Each command is recorded, shown to the test's hook and then matched against the scripted rules.
 * The file helpers resolve relative paths against the slot, so a test never has to change its
 * working directory.
 */
#include "vm/fake_vbox_testutil.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codes/error_codes.h"
#include "testsupport/files.h"

void FAKE_VBOX::answer(VBM_ARGS prefix, std::vector<std::string> outputs, int run_result) {
  // Rules are tried in the order they were added: a longer prefix must come before a shorter one
  // that also matches, or it is never reached.
  rules.push_back(RULE{std::move(prefix), std::move(outputs), run_result, 0});
}

std::vector<VBM_ARGS> FAKE_VBOX::calls_of(const std::string& verb) const {
  std::vector<VBM_ARGS> found;
  for (const VBM_ARGS& call : calls) {
    if (!call.empty() && call[0] == verb) found.push_back(call);
  }
  return found;
}

int FAKE_VBOX::run(const VBM_ARGS& argv, int timeout_seconds, bool (*)(), std::string& output,
                   int& error_number) {
  error_number = 0;
  // Pushed once per run, as the call is below, so time_limits[i] belongs to calls[i].
  time_limits.push_back(timeout_seconds);
  VBM_ARGS args = argv;
  if (args.size() >= 2 && args[0] == "VBoxManage" && args[1] == "-q") {
    args.erase(args.begin(), args.begin() + 2);
  }
  calls.push_back(args);
  // Runs before the rules are searched, so the hook may still add the rule that answers this very
  // command.
  if (on_call) on_call(args);
  output.clear();
  for (RULE& rule : rules) {
    // std::equal reads as many arguments as the prefix has, so a shorter command must be skipped
    // first.
    if (rule.prefix.size() > args.size()) continue;
    if (!std::equal(rule.prefix.begin(), rule.prefix.end(), args.begin())) continue;
    if (!rule.outputs.empty()) {
      // With two outputs, three matching calls get indexes 0, 1 and 1.
      size_t i = rule.used < rule.outputs.size() ? rule.used : rule.outputs.size() - 1;
      output = rule.outputs[i];
    }
    ++rule.used;
    return rule.run_result;
  }
  return 0;
}

int FAKE_PROCESSES::add_vm_process(const std::string& name) {
  // Ids go 4711, 4712 and so on from the highest in the table; once that one is reaped, its id is
  // given out again.
  int pid = table.empty() ? 4711 : table.rbegin()->first + 1;
  table[pid].arguments = {"/usr/lib/virtualbox/VBoxHeadless", "--comment", name, "--startvm",
                          "5f0c3b52-0000-4000-8000-000000000001"};
  return pid;
}

bool FAKE_PROCESSES::alive(int pid) {
  auto found = table.find(pid);
  return pid > 0 && found != table.end() && !found->second.killed;
}

bool FAKE_PROCESSES::has_argument(int pid, const std::vector<std::string>& wanted) {
  if (!alive(pid)) return false;
  for (const std::string& argument : table[pid].arguments) {
    for (const std::string& name : wanted) {
      if (!name.empty() && argument == name) return true;
    }
  }
  return false;
}

void FAKE_PROCESSES::set_niceness(int pid, int niceness) {
  if (alive(pid)) table[pid].niceness = niceness;
}

int FAKE_PROCESSES::kill(int pid) {
  // Recorded before the check, so a test also sees kills aimed at processes already dead.
  if (pid > 0) killed.push_back(pid);
  if (!alive(pid)) return kErrKill;
  table[pid].killed = true;
  table[pid].exit_status = SIGKILL;  // the wait status of a death by SIGKILL
  return 0;
}

double FAKE_PROCESSES::tree_cpu_seconds(int pid) { return alive(pid) ? table[pid].cpu_seconds : 0; }

bool FAKE_PROCESSES::take_exit_status(int pid, int& status) {
  auto found = table.find(pid);
  if (found == table.end() || found->second.exit_status < 0) return false;
  status = found->second.exit_status;
  table.erase(found);  // reaped
  return true;
}

bool FAKE_ENVIRONMENT::get(const char* name, std::string& value) {
  auto found = variables.find(name);
  // An unset variable empties value and returns false; one set to an empty string returns true.
  value = found == variables.end() ? "" : found->second;
  return found != variables.end();
}

int FAKE_ENVIRONMENT::set(const char* name, const std::string& value) {
  variables[name] = value;
  return 0;
}

bool FAKE_ENVIRONMENT::working_directory(std::string& path) {
  path = working_dir;
  return !path.empty();
}

bool begins_with_log_prefix(const std::string& message) {
  const std::string pid = "(" + std::to_string(getpid()) + "): ";
  // The time stamp takes 19 characters and a space, so the id starts at 20. With pid 4711 that
  // part has 8 characters, and a message under 28 fails here before any index is read.
  if (message.size() < 20 + pid.size() || message.compare(20, pid.size(), pid) != 0) return false;
  for (size_t i = 0; i < 19; ++i) {
    const bool digit = message[i] >= '0' && message[i] <= '9';
    // Digits must stand everywhere except at the five separator positions, whose exact characters
    // are checked after the loop.
    if (digit != (i != 4 && i != 7 && i != 10 && i != 13 && i != 16)) return false;
  }
  return message[4] == '-' && message[7] == '-' && message[10] == ' ' && message[13] == ':' &&
         message[16] == ':' && message[19] == ' ';
}

void CHECKED_MESSAGES::write(const std::string& message) {
  EXPECT_TRUE(begins_with_log_prefix(message) || (!message.empty() && message[0] == '\n'))
      << "not one message with its prefix: " << message;
  KEPT_MESSAGES::write(message);
}

int read_init_data(const std::string& path, TASK_INIT_DATA& data) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return kErrFopen;
  // Clears what an earlier read left behind; when the file cannot be opened, data stays as it was.
  data = TASK_INIT_DATA();
  int result = parse_init_data_file(file, data);
  fclose(file);
  return result;
}

void VmTest::SetUp() {
  ASSERT_FALSE(slot_dir_.path.empty());
  // The resolved path, as the operations see it.
  char* resolved = realpath(slot_dir_.path.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  slot_ = resolved;
  free(resolved);
  vm_.context.clock = &clock_;
  vm_.context.runner = &vbox_;
  vm_.context.processes = &processes_;
  vm_.context.environment = &environment_;
  vm_.context.messages = &messages_;
  environment_.working_dir = slot_;
  vm_.context.slot_dir = slot_;
  vm_.names.machine_name = "zoren_0123456789abcdef";
  vm_.machine_ref = vm_.names.machine_name;
  vm_.names.disk_image_file = "vm_image.vdi";
  vm_.hypervisor_version = "5.2.44";
  vm_.user_home_dir = slot_ + "/vbox_home";
}

std::string VmTest::in_slot(const std::string& path) const {
  return !path.empty() && path[0] == '/' ? path : slot_ + "/" + path;
}

void VmTest::write_file(const std::string& relative, const std::string& text) {
  const std::string path = in_slot(relative);
  // Starts at 1 to skip the leading slash, then makes one parent per slash; mkdir failing on a
  // folder that exists is ignored.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary) << text;
}

std::string VmTest::read_file(const std::string& path) { return ::read_file(in_slot(path)); }

bool VmTest::exists(const std::string& path) { return access(in_slot(path).c_str(), F_OK) == 0; }
