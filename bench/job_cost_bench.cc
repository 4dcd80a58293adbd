// vmpilot's own cost over whole jobs, side by side in one run: the real
// vmpilot (the development build and, given --release-vmpilot, the shipped
// static binary) runs jobs of --duration seconds under the test client
// against the simulated VirtualBox, while this program samples each from
// /proc: CPU time of all its threads (schedstat, nanoseconds), the CPU time
// of the children it has waited for (the VBoxManage runs), and its peak
// resident set (VmHWM, read at the last sample before it ends).
//
// The VM log: VirtualBox starts a fresh VBox.log when the VM starts (the
// simulator rotates it too). Once it exists, each job's log is grown to
// 256 KiB (a start-up's settings and device dumps), 10 MiB or 100 MiB (a VM
// that has run for long), and then by one line a second.
//
// The references run at the same time under their own test clients:
// loop_floor built with the same code (with --release-floor, also the one
// linked as the release binary), which starts the client API as vmpilot
// does and does only the work a loop cannot do without (see
// loop_floor.cc), and the same program with --timers-only, the runtime's
// timers alone. vmpilot's own CPU per second of its loop (the middle half
// of its run, away from start-up and teardown) is reported as a ratio to
// the floor of its kind, and for the record to the timers alone.
//
// Usage: job_cost_bench [--duration=S] [--vmpilot=PATH] [--release-vmpilot=PATH]
//                       [--release-floor=PATH] [--rows=FILE]
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

// Goals for the shipped binary: CPU per loop second within 1.1 times the
// floor; peak resident set below 3 MiB whatever the log's size.
constexpr double kFloorRatioLimit = 1.1;
constexpr double kResidentLimitKib = 3 * 1024;

struct SAMPLE {
  double at = 0;             // seconds since the application was found
  double own_cpu = 0;        // seconds, all threads
  double children_cpu = 0;   // seconds, children waited for
  double peak_resident = 0;  // KiB
};

enum KIND { kVmpilot, kFloor, kTimers };

// One application under its own test client, in its own directory.
struct RUN {
  std::string label;
  KIND kind = kVmpilot;
  bool release = false;
  std::string program;
  size_t log_bytes = 0;  // what the VM log is grown to (vmpilot runs)

  std::unique_ptr<TEMP_DIR> dir;  // holds the slot, the home and the transcript
  std::string root, slot, home, transcript;
  pid_t client = 0;
  pid_t app = 0;
  double found_at = 0;
  int status = 0;
  bool done = false;
  std::vector<SAMPLE> samples;
  std::string vm_log;  // once found and grown
  double next_line_at = 0;
  int lines_added = 0;

  // Own CPU per second over the middle half of the run, children's too.
  double loop_share = 0;
  double loop_children = 0;
  double peak = 0;
};

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The whole file (a /proc file is read to its end, however it is sized).
bool read_file(const std::string& path, std::string& text) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  text.clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return true;
}

// CPU time of every thread of `pid`: the first field of each task's
// schedstat (time on a CPU, in nanoseconds).
bool threads_cpu_seconds(pid_t pid, double& seconds) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return false;
  seconds = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string text;
    if (read_file(dir + "/" + entry->d_name + "/schedstat", text)) {
      seconds += strtod(text.c_str(), nullptr) / 1e9;
    }
  }
  closedir(tasks);
  return true;
}

// Fields 16 and 17 of /proc/<pid>/stat: CPU time of the waited-for children.
bool children_cpu_seconds(pid_t pid, double& seconds) {
  std::string text;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = text.c_str() + close + 2;  // field 3
  for (int field = 3; field < 16; ++field) {
    p = strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  char* end;
  double ticks = strtod(p, &end);
  ticks += strtod(end, nullptr);
  seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

bool peak_resident_kib(pid_t pid, double& kib) {
  std::string text;
  if (!read_file("/proc/" + std::to_string(pid) + "/status", text)) return false;
  size_t at = text.find("VmHWM:");
  if (at == std::string::npos) return false;
  kib = strtod(text.c_str() + at + 6, nullptr);
  return true;
}

bool take_sample(pid_t pid, double started, SAMPLE& sample) {
  SAMPLE s;
  s.at = monotonic_now() - started;
  if (!threads_cpu_seconds(pid, s.own_cpu) || !children_cpu_seconds(pid, s.children_cpu) ||
      !peak_resident_kib(pid, s.peak_resident)) {
    return false;
  }
  sample = s;
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

std::string job_file(int duration) {
  return "<vbox_job>\n"
         "  <os_name>Linux26</os_name>\n"
         "  <memory_size_mb>512</memory_size_mb>\n"
         "  <job_duration>" +
         std::to_string(duration) +
         "</job_duration>\n"
         "  <minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
         "  <enable_network/>\n"
         "  <enable_shared_directory/>\n"
         "  <enable_floppyio/>\n"
         "  <pf_guest_port>80</pf_guest_port>\n"
         "  <trickle_trigger_file>trickle_up</trickle_trigger_file>\n"
         "  <completion_trigger_file>job_done</completion_trigger_file>\n"
         "  <port_forward>\n"
         "    <host_port>8022</host_port>\n"
         "    <guest_port>22</guest_port>\n"
         "  </port_forward>\n"
         "</vbox_job>\n";
}

// The id of the application in the transcript line "T started PID PATH".
pid_t started_pid(const std::string& transcript) {
  std::string text;
  if (!read_file(transcript, text)) return 0;
  size_t at = text.find(" started ");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(strtol(text.c_str() + at + 9, nullptr, 10));
}

// Ends VM processes of this run the simulator may have left behind: the
// ids in sim_vm_pids.txt whose command line names this run's home.
void end_leftover_vms(const std::string& home) {
  FILE* f = fopen((home + "/sim_vm_pids.txt").c_str(), "r");
  if (!f) return;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    pid_t pid = static_cast<pid_t>(strtol(line, nullptr, 10));
    std::string command;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/cmdline", command)) {
      continue;
    }
    if (command.find(home) != std::string::npos) kill(pid, SIGKILL);
  }
  fclose(f);
}

// The VM's execution log: <slot>/<vm>/Logs/VBox.log, "" while there is none.
std::string find_vm_log(const std::string& slot) {
  DIR* dir = opendir(slot.c_str());
  if (!dir) return "";
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string log = slot + "/" + entry->d_name + "/Logs/VBox.log";
    struct stat st;
    if (stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = log;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Appends `text` with O_APPEND, so that it never interleaves within a line
// the VM process appends.
bool append_to(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == text.size();
}

// Grows the log to `bytes` with start-up dump lines, 1 MiB at a time.
bool grow_vm_log(const std::string& log, size_t bytes) {
  struct stat st;
  if (stat(log.c_str(), &st) != 0) return false;
  size_t size = static_cast<size_t>(st.st_size);
  std::string lines;
  char line[160];
  for (unsigned i = 0; size < bytes; ++i) {
    snprintf(line, sizeof line,
             "00:00:00.%06u CPUM: leaf %08x: eax=%08x ebx=%08x ecx=%08x edx=%08x (start-up "
             "dump)\n",
             i % 1000000, i, i * 7, i * 13, i * 17, i * 19);
    lines += line;
    size += strlen(line);
    if (lines.size() >= (1 << 20) || size >= bytes) {
      if (!append_to(log, lines)) return false;
      lines.clear();
    }
  }
  return true;
}

std::string ms_text(double share) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.3f ms/s", share * 1e3);
  return buffer;
}

std::string mib_text(double kib) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.2f MiB", kib / 1024);
  return buffer;
}

std::string size_text(size_t bytes) {
  return bytes >= (1 << 20) ? std::to_string(bytes >> 20) + " MiB"
                            : std::to_string(bytes >> 10) + " KiB";
}

// The environment of every run, with the simulator first on PATH and the
// run's own VirtualBox home.
std::vector<std::string> run_environment(const RUN& run) {
  std::vector<std::string> env;
  const char* old_path = getenv("PATH");
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "PATH=", 5) != 0 && strncmp(*e, "VBOX_USER_HOME=", 15) != 0) env.push_back(*e);
  }
  env.push_back(std::string("PATH=") + SIM_BIN_DIR + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  env.push_back("VBOX_USER_HOME=" + run.home);
  return env;
}

bool start_run(RUN& run, int duration) {
  run.dir = std::make_unique<TEMP_DIR>("vmpilot_job_cost");
  if (run.dir->path.empty()) return false;
  run.root = run.dir->path;
  run.slot = run.root + "/slot";
  run.home = run.root + "/home";
  run.transcript = run.root + "/transcript.txt";
  const std::string job = run.root + "/vbox_job.xml";
  const std::string floor_log = run.slot + "/VBox.log";
  bool ok = mkdir(run.slot.c_str(), 0755) == 0 && mkdir(run.home.c_str(), 0755) == 0;
  std::vector<std::string> args = {TESTCLIENT_PATH,
                                   "--slot",
                                   run.slot,
                                   "--transcript",
                                   run.transcript,
                                   "--timeout",
                                   std::to_string(duration * 3 + 120)};
  if (run.kind == kVmpilot) {
    ok = ok && write_file(job, job_file(duration)) &&
         write_file(run.slot + "/vm_image.vdi", std::string(4096, '\0'));
    args.insert(args.end(), {"--file", job, "--", run.program});
  } else {
    ok = ok && write_file(floor_log, "00:00:00.000001 Log opened\n");
    args.insert(args.end(),
                {"--", run.program, "--seconds=" + std::to_string(duration),
                 std::string("--vboxmanage=") + BENCH_VBOXMANAGE_PATH, "--log=" + floor_log});
    if (run.kind == kTimers) args.push_back("--timers-only");
  }
  if (!ok) return false;
  std::vector<std::string> env = run_environment(run);
  std::vector<char*> argv_spawn, envp;
  for (std::string& a : args) argv_spawn.push_back(a.data());
  argv_spawn.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return posix_spawn(&run.client, TESTCLIENT_PATH, nullptr, nullptr, argv_spawn.data(),
                     envp.data()) == 0;
}

// One round of watching: samples the application, grows its VM log.
// False when the run failed.
bool watch_run(RUN& run) {
  if (run.done) return true;
  if (waitpid(run.client, &run.status, WNOHANG) == run.client) {
    run.done = true;
    return true;
  }
  double now = monotonic_now();
  if (run.app == 0) {
    run.app = started_pid(run.transcript);
    run.found_at = now;
  }
  if (run.app <= 0) return true;
  SAMPLE sample;
  if (take_sample(run.app, run.found_at, sample)) run.samples.push_back(sample);
  if (run.kind != kVmpilot) return true;
  if (run.vm_log.empty()) {
    std::string log = find_vm_log(run.slot);
    if (log.empty()) return true;
    if (!grow_vm_log(log, run.log_bytes)) return false;
    run.vm_log = log;
    run.next_line_at = monotonic_now() + 1;
  } else if (now >= run.next_line_at) {
    char line[128];
    int n = ++run.lines_added;
    snprintf(line, sizeof line,
             "%02d:%02d:%02d.%06d VMMDev: periodic statistics update %d of the running VM\n",
             n / 3600 % 100, n / 60 % 60, n % 60, (n * 7919) % 1000000, n);
    // Once the VM is torn down its log is gone, and nothing is added.
    append_to(run.vm_log, line);
    run.next_line_at += 1;
  }
  return true;
}

// The run ended well and was sampled long enough; fills the figures.
bool finish_run(RUN& run) {
  std::string ending;
  read_file(run.transcript, ending);
  if (run.kind == kVmpilot) end_leftover_vms(run.home);
  if (run.dir) run.dir->remove();
  bool finished = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
                  ending.find("exit status 0\n") != std::string::npos &&
                  ending.find("zoren_finish_called present") != std::string::npos;
  if (!finished || run.samples.size() < 20) {
    fprintf(stderr,
            "job_cost_bench: %s did not run to a finish with status 0 (%zu samples); the test "
            "client's transcript ends:\n%s\n",
            run.label.c_str(), run.samples.size(),
            ending.substr(ending.size() > 2000 ? ending.size() - 2000 : 0).c_str());
    return false;
  }
  const SAMPLE& last = run.samples.back();
  const SAMPLE* first_quarter = nullptr;
  const SAMPLE* third_quarter = nullptr;
  for (const SAMPLE& s : run.samples) {
    if (!first_quarter && s.at >= last.at / 4) first_quarter = &s;
    if (!third_quarter && s.at >= last.at * 3 / 4) third_quarter = &s;
    run.peak = s.peak_resident > run.peak ? s.peak_resident : run.peak;
  }
  double seconds = third_quarter->at - first_quarter->at;
  if (seconds <= 0) return false;
  run.loop_share = (third_quarter->own_cpu - first_quarter->own_cpu) / seconds;
  run.loop_children = (third_quarter->children_cpu - first_quarter->children_cpu) / seconds;
  run.peak = last.peak_resident > run.peak ? last.peak_resident : run.peak;
  return true;
}

const RUN* find_reference(const std::vector<RUN>& runs, KIND kind, bool release) {
  for (const RUN& run : runs) {
    if (run.kind == kind && run.release == release) return &run;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int duration = int_option(argc, argv, "duration", 120);
  std::string vmpilot_path = text_option(argc, argv, "vmpilot", VMPILOT_PATH);
  std::string release_path = text_option(argc, argv, "release-vmpilot", "");
  std::string release_floor = text_option(argc, argv, "release-floor", "");
  FILE* rows = open_rows(argc, argv);
  if (!rows || argc > 1 || release_path.empty() != release_floor.empty()) {
    fprintf(stderr,
            "usage: job_cost_bench [--duration=S] [--vmpilot=PATH] [--release-vmpilot=PATH "
            "--release-floor=PATH] [--rows=FILE]\n");
    return 2;
  }
  // The applications run in their slots: their paths must not be relative.
  for (std::string* path : {&vmpilot_path, &release_path, &release_floor}) {
    if (path->empty()) continue;
    char* absolute = realpath(path->c_str(), nullptr);
    if (!absolute) {
      fprintf(stderr, "job_cost_bench: no such program: %s\n", path->c_str());
      return 2;
    }
    *path = absolute;
    free(absolute);
  }
  const size_t log_sizes[] = {256 << 10, 10 << 20, 100 << 20};
  std::vector<RUN> runs;
  for (int release = 0; release < 2; ++release) {
    if (release && release_path.empty()) break;
    const char* build = release ? "release" : "dev";
    for (size_t bytes : log_sizes) {
      RUN run;
      run.label = std::string(build) + ", VM log " + size_text(bytes);
      run.release = release;
      run.program = release ? release_path : vmpilot_path;
      run.log_bytes = bytes;
      runs.push_back(std::move(run));
    }
    for (KIND kind : {kFloor, kTimers}) {
      RUN run;
      run.label = std::string(build) + (kind == kFloor ? " floor" : " timers only");
      run.kind = kind;
      run.release = release;
      run.program = release ? release_floor : LOOP_FLOOR_PATH;
      runs.push_back(std::move(run));
    }
  }

  bool ok = true;
  for (RUN& run : runs) {
    if (!start_run(run, duration)) {
      fprintf(stderr, "job_cost_bench: can't start %s\n", run.label.c_str());
      ok = false;
    }
  }
  // Every run sampled five times a second (twenty while a VM log is still
  // to be grown, so that it is grown right after the VM starts).
  for (bool running = ok; running;) {
    running = false;
    bool waiting_for_log = false;
    for (RUN& run : runs) {
      if (!watch_run(run)) {
        fprintf(stderr, "job_cost_bench: can't grow the VM log of %s\n", run.label.c_str());
        ok = false;
      }
      running = running || !run.done;
      waiting_for_log = waiting_for_log || (run.kind == kVmpilot && run.vm_log.empty());
    }
    timespec pause = {0, waiting_for_log ? 50000000 : 200000000};
    if (running) nanosleep(&pause, nullptr);
  }
  for (RUN& run : runs) ok = finish_run(run) && ok;
  if (!ok) return 1;

  printf("Whole jobs of %d s, side by side (own CPU per second of the loop, peak resident set)\n",
         duration);
  printf("  %-26s %12s %14s %10s\n", "run", "own CPU", "VBoxManage", "peak");
  for (const RUN& run : runs) {
    printf("  %-26s %12s %14s %10s\n", run.label.c_str(), ms_text(run.loop_share).c_str(),
           run.kind == kVmpilot ? ms_text(run.loop_children).c_str() : "",
           mib_text(run.peak).c_str());
  }
  fflush(stdout);

  const RATIO_GOAL within_floor{kFloorRatioLimit, false};
  const RATIO_GOAL below_resident{1.0, true};
  for (const RUN& run : runs) {
    const RUN* floor = find_reference(runs, kFloor, run.release);
    const RUN* timers = find_reference(runs, kTimers, run.release);
    if (run.kind == kFloor) {
      print_info_row(rows, run.label + ": CPU/loop s vs timers only", ms_text(run.loop_share),
                     ms_text(timers->loop_share), run.loop_share / timers->loop_share);
    }
    if (run.kind != kVmpilot) continue;
    // The goals are the shipped binary's with the smallest and the largest log.
    bool cpu_goal = run.release && (run.log_bytes == log_sizes[0] || run.log_bytes == log_sizes[2]);
    double to_floor = run.loop_share / floor->loop_share;
    if (cpu_goal) {
      print_row(rows, run.label + ": CPU/loop s vs floor", ms_text(run.loop_share),
                ms_text(floor->loop_share), to_floor, within_floor);
    } else {
      print_info_row(rows, run.label + ": CPU/loop s vs floor", ms_text(run.loop_share),
                     ms_text(floor->loop_share), to_floor);
    }
    print_info_row(rows, run.label + ": CPU/loop s vs timers only", ms_text(run.loop_share),
                   ms_text(timers->loop_share), run.loop_share / timers->loop_share);
    double to_limit = run.peak / kResidentLimitKib;
    if (run.release) {
      print_row(rows, run.label + ": peak RSS", mib_text(run.peak), "3 MiB", to_limit,
                below_resident);
    } else {
      print_info_row(rows, run.label + ": peak RSS", mib_text(run.peak), "3 MiB", to_limit);
    }
  }
  if (rows != stdout) fclose(rows);
  return 0;
}
