/*
 * Starts vmpilot under the test client in a child process and reads back what a session leaves:
 * its transcript, the slot's files and the simulator's records. start_session forks and remembers
 * the client's pid, wait_session reaps it and turns transcript and log into a JOB_RESULT, and
 * run_job does both in a row. Between the two, a test can poll with wait_until and signal vmpilot
 * by the pid found in the transcript. Sessions of one fixture share a transcript path that each
 * start clears, so one must be collected before the next begins.
 */
#include "e2e/e2e_testutil.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// An unreadable file and an empty one both give ""; only `found` tells them apart. Reading to the
// end of the stream also suits /proc files, whose reported size is 0.
std::string read_whole(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the first match only. -1000 means the marker is absent, a value no exit status or signal
// number can have.
int number_after(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return -1000;
  return atoi(text.c_str() + at + marker.size());
}

}  // namespace

std::string job_xml(double duration, const std::string& extra, double checkpoint_interval) {
  std::ostringstream xml;
  xml << "<vbox_job>\n"
      << "  <os_name>Linux26</os_name>\n"
      << "  <memory_size_mb>256</memory_size_mb>\n"
      << "  <job_duration>" << duration << "</job_duration>\n"
      << "  <minimum_checkpoint_interval>" << checkpoint_interval
      << "</minimum_checkpoint_interval>\n"
      << extra << "</vbox_job>\n";
  return xml.str();
}

int count_lines_with(const std::string& text, const std::string& part) {
  int count = 0;
  std::istringstream lines(text);
  // Each line adds 0 or 1, so a line holding `part` twice still counts once.
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

int transcript_exit_status(const std::string& transcript) {
  return number_after(transcript, " exit status ");
}

// `sim` is declared before both members and so is constructed first; declared after them, it would
// be read here before it exists.
E2ETest::E2ETest() : transcript_path(sim.root + "/transcript.txt"), slot_dir(sim.slot_dir) {}

E2ETest::~E2ETest() {
  // E2E_RECORD_DIR keeps each scenario's stderr.txt as <suite>.<test>.txt
  // (the recorded logs the story and triage tests read), and beside it its
  // vbox_replay.txt and the simulator's calls.log as .replay and .calls:
  // the golden outputs scripts/golden.py compares across a change.
  if (const char* record = getenv("E2E_RECORD_DIR")) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    bool found = false;
    std::string log = read_whole(slot_dir + "/stderr.txt", &found);
    // No files are recorded for a scenario that left no stderr.txt.
    if (test && found) {
      std::string name = std::string(test->test_suite_name()) + "." + test->name();
      // Parameterized tests have slashes in their names: Signals/FaultStopSignalTest.X/0 is stored
      // as Signals_FaultStopSignalTest.X_0 instead of pointing into subdirectories.
      for (char& c : name) {
        if (c == '/') c = '_';
      }
      std::string base = std::string(record) + "/" + name;
      std::ofstream(base + ".txt", std::ios::binary) << log;
      std::ofstream(base + ".replay", std::ios::binary)
          << read_whole(slot_dir + "/vbox_replay.txt");
      std::ofstream(base + ".calls", std::ios::binary) << read_whole(sim.vbox_home + "/calls.log");
    }
  }
  for (pid_t client : sessions_) {
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
  }
  // A session killed above leaves its vmpilot behind.
  pid_t app = vmpilot_pid();
  // The pid is from the transcript and may belong to another process by now, so the kill needs a
  // command line that still names vmpilot.
  if (app > 0 && read_whole("/proc/" + std::to_string(app) + "/cmdline").find("vmpilot") !=
                     std::string::npos) {
    kill(app, SIGKILL);
  }
}

void E2ETest::SetUp() { sim.make_slot_file("vm_image.vdi"); }

std::string E2ETest::build_dir() {
  const char* build = getenv("VMPILOT_BUILD_DIR");
  // A variable that is set but empty counts as unset.
  return build && *build ? build : E2E_BUILD_DIR;
}

void E2ETest::write_slot_file(const std::string& name, const std::string& content) const {
  std::ofstream out(slot_dir + "/" + name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string E2ETest::read_slot_file(const std::string& name) const {
  bool found = false;
  std::string text = read_whole(slot_dir + "/" + name, &found);
  return found ? text : "<missing>";
}

bool E2ETest::slot_file_exists(const std::string& name) const {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat((slot_dir + "/" + name).c_str(), &info) == 0;
}

void E2ETest::write_scenario(const std::string& text) {
  std::vector<std::string> errors;
  bool read = sim.write_scenario(text, &errors);
  // A failed ASSERT returns from this method only; the calling test goes on.
  ASSERT_TRUE(read) << (errors.empty() ? "" : errors.front());
}

pid_t E2ETest::start_session(const std::vector<std::string>& events,
                             const std::vector<std::string>& args, int timeout_seconds) {
  // Must go before the fork: vmpilot_pid would otherwise find the previous session's pid.
  unlink(transcript_path.c_str());
  std::vector<std::string> storage = {testclient_binary(),
                                      "--slot",
                                      slot_dir,
                                      "--transcript",
                                      transcript_path,
                                      "--timeout",
                                      std::to_string(timeout_seconds)};
  storage.insert(storage.end(), client_options.begin(), client_options.end());
  for (const std::string& event : events) {
    storage.push_back("--event");
    storage.push_back(event);
  }
  storage.push_back("--");
  storage.push_back(vmpilot_binary());
  storage.insert(storage.end(), args.begin(), args.end());
  // argv points into the strings of `storage`, which must not grow or change after this.
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t client = fork();
  if (client == 0) {
    // Set in the child only, so the test process keeps its own environment.
    for (const auto& [name, value] : session_env) setenv(name.c_str(), value.c_str(), 1);
    // Groups are changed before the user, because after setuid to an ordinary user these calls
    // would be refused. _exit skips the exit handlers and buffered output copied from the test
    // process.
    if (session_gid != static_cast<gid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setgid(session_gid) != 0)) {
      _exit(126);
    }
    if (session_uid != static_cast<uid_t>(-1) && setuid(session_uid) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // A failed fork (-1) is not stored: the destructor's kill(-1, SIGKILL) would hit every process
  // it may signal.
  if (client > 0) sessions_.push_back(client);
  return client;
}

JOB_RESULT E2ETest::wait_session(pid_t client) {
  JOB_RESULT result;
  int status = 0;
  // client_status stays -1 when the fork failed or a signal ended the client.
  if (client > 0 && waitpid(client, &status, 0) == client && WIFEXITED(status)) {
    result.client_status = WEXITSTATUS(status);
  }
  // A reaped pid can be reused, so it must leave the destructor's kill list.
  for (size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i] == client) sessions_.erase(sessions_.begin() + static_cast<long>(i));
  }
  result.transcript = read_whole(transcript_path);
  result.log = read_slot_file("stderr.txt");
  result.exit_status = transcript_exit_status(result.transcript);
  int signal_number = number_after(result.transcript, " exit signal ");
  // Without a signal line this is 0, while exit_status keeps its -1000: an exit with 194 gives 194
  // and 0, a SIGKILL gives -1000 and 9.
  result.exit_signal = signal_number == -1000 ? 0 : signal_number;
  result.killed_on_timeout =
      result.transcript.find("timeout: application killed") != std::string::npos;
  return result;
}

JOB_RESULT E2ETest::run_job(const std::vector<std::string>& events,
                            const std::vector<std::string>& args, int timeout_seconds) {
  return wait_session(start_session(events, args, timeout_seconds));
}

pid_t E2ETest::vmpilot_pid() const {
  std::string transcript = read_whole(transcript_path);
  int pid = number_after(transcript, " started ");
  // Turns the -1000 of a missing marker into 0. Check for 0 before calling kill, which would
  // signal the caller's whole process group.
  return pid > 0 ? pid : 0;
}

bool E2ETest::wait_until(const std::function<bool()>& ready, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the deadline, so it is tried at least once and again after the
  // last sleep.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string E2ETest::job_vm() const {
  std::vector<std::string> vms = sim.registered_vms();
  return vms.empty() ? "" : vms.front();
}

std::string E2ETest::job_vm_log() const {
  std::string vm = job_vm();
  return vm.empty() ? "" : read_whole(sim.vm_log_path(vm));
}

bool E2ETest::fault_counted(const std::string& words) const {
  // The file keeps each fault's line with its blanks as "%20".
  std::string encoded;
  // "snapshot take" is searched for as "snapshot%20take".
  for (char c : words) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  return read_whole(sim.vbox_home + "/sim_fault_counts.txt").find(encoded) != std::string::npos;
}

std::vector<std::string> E2ETest::running_vboxmanage() const {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const std::string home = "VBOX_USER_HOME=" + sim.vbox_home;
  while (dirent* entry = readdir(proc)) {
    std::string dir = std::string("/proc/") + entry->d_name;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string environment = read_whole(dir + "/environ");
    bool ours = false;
    // The environment is a run of NUL-terminated entries. Comparing whole entries keeps a home
    // such as /tmp/a from matching /tmp/ab.
    for (size_t at = 0; at < environment.size();) {
      size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      ours = ours || environment.compare(at, end - at, home) == 0;
      at = end + 1;
    }
    std::string cmdline = read_whole(dir + "/cmdline");
    std::string program = cmdline.substr(0, cmdline.find('\0'));
    // The length check comes first because size() - 10 would wrap around for a shorter name.
    // Processes that ended meanwhile read as "" and drop out here.
    if (!ours || program.size() < 10 ||
        program.compare(program.size() - 10, 10, "VBoxManage") != 0) {
      continue;
    }
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    found.push_back(cmdline);
  }
  closedir(proc);
  return found;
}

void E2ETest::clear_markers() const {
  for (const char* name : {"zoren_temporary_exit", "zoren_finish_called"}) {
    unlink((slot_dir + "/" + name).c_str());
  }
}

bool E2ETest::prepare_snapshotted_vm(const std::string& job, double run_seconds) {
  write_job(job);
  unlink((slot_dir + "/vbox_checkpoint.txt").c_str());
  pid_t session = start_session();
  bool online = wait_until(
      [&] {
        // This log line is taken as the sign that the VM is up; the snapshot below needs it
        // running.
        return read_slot_file("stderr.txt").find("Preference change detected") != std::string::npos;
      },
      60);
  std::string vm = job_vm();
  std::string output;
  int taken = -1;
  if (online && vm != "") {
    taken = sim.run_vboxmanage(
        {"snapshot", vm, "take", "zoren_" + std::to_string(static_cast<long long>(run_seconds))},
        output);
  }
  // A stop signal is a quit: the VM is powered off and stays registered.
  pid_t app = vmpilot_pid();
  if (app > 0) kill(app, SIGTERM);
  JOB_RESULT first = wait_session(session);
  // Checked before the clean-up below, which deletes the marker and the log that this reads and
  // reports.
  bool ready = online && taken == 0 && first.exit_status == 0 &&
               read_slot_file("zoren_temporary_exit") == "86400\n" && vm != "" &&
               sim.snapshot_count(vm) >= 1 && sim.vm_state(vm) == "poweroff";
  EXPECT_TRUE(ready) << output << first.transcript << first.log;
  char saved[64];
  snprintf(saved, sizeof saved, "%f 0.000000 0 0\n", run_seconds);
  // Written after the session has ended, so nothing from the first run can replace it. For 600 the
  // line is "600.000000 0.000000 0 0".
  write_slot_file("vbox_checkpoint.txt", saved);
  unlink((slot_dir + "/stderr.txt").c_str());
  clear_markers();
  sim.clear_calls();
  return ready;
}

bool E2ETest::prepare_checkpointed_vm(double duration) {
  // A duration of 1200 saves 1100 s as already run, leaving 100 s for the restart.
  return prepare_snapshotted_vm(job_xml(duration, "", 1000), duration - 100);
}

bool E2ETest::prepare_running_vm(const std::string& job) {
  write_job(job);
  pid_t session = start_session();
  bool running = wait_until(
      [&] {
        return read_slot_file("stderr.txt").find("Preference change detected") != std::string::npos;
      },
      30);
  pid_t app = vmpilot_pid();
  // SIGKILL gives vmpilot no chance to power the VM off. The client is left alive to record the
  // signal in the transcript, which the check below needs.
  if (app > 0) kill(app, SIGKILL);
  JOB_RESULT first = wait_session(session);
  std::string vm = job_vm();
  bool ready = running && first.exit_signal == SIGKILL && vm != "" && sim.vm_state(vm) == "running";
  EXPECT_TRUE(ready) << first.transcript << first.log;
  // Unlike prepare_snapshotted_vm, this leaves the first run's stderr.txt in the slot, so a later
  // search of the log may meet its lines.
  clear_markers();
  sim.clear_calls();
  return ready;
}
