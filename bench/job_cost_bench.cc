// vmpilot's cost over whole jobs, side by side in one run: the real
// vmpilot (the development build and, given --release-vmpilot, the shipped
// static binary) runs jobs of --duration seconds under the test client
// against the simulated VirtualBox, while this program samples each from
// /proc: CPU time of all its threads (schedstat, nanoseconds), the CPU time
// of the children it has waited for (the VBoxManage runs), its peak
// resident set (VmHWM, read at the last sample before it ends), and the
// VBoxManage calls its VirtualBox home logs (calls.log). Figures are taken
// over the steady middle half of each run (job_figures.h) and given per
// job-hour. The children's CPU comes in clock ticks (10 ms on Linux), so
// jobs of 180 s, a window of 90 s, read it to about 0.4 s per job-hour.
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
// timers alone; each of them --floor-copies times, since a floor moves by
// about a tenth between runs. Given --reference-vmpilot, --reference-floor
// and --reference-vboxmanage (today's design: vmpilot, loop_floor and the
// stand-in VBoxManage built from a fixed earlier commit, scripts/bench.sh),
// that vmpilot runs the same jobs and its floors run too, so the goals
// against today's design are measured in the same run. The earlier
// loop_floor is driven with the options it had then (--seconds,
// --vboxmanage, --log, --timers-only): keep them.
//
// Usage: job_cost_bench [--duration=S] [--vmpilot=PATH]
//                       [--release-vmpilot=PATH --release-floor=PATH]
//                       [--reference-vmpilot=PATH --reference-floor=PATH
//                        --reference-vboxmanage=PATH [--reference-name=TEXT]]
//                       [--floor-copies=N] [--rows=FILE]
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

#include "bench/job_figures.h"
#include "bench/measure.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

// Goals for the shipped binary. Against the floor of its own kind: CPU per
// loop second within 1.1 times. Against today's design, measured side by
// side: VBoxManage calls in a steady hour at most a tenth, own CPU per loop
// second at most 0.65 times today's floor, the VBoxManage children's CPU
// per job-hour at most a fifth. Peak resident set below 3 MiB whatever the
// log's size.
constexpr double kFloorRatioLimit = 1.1;
constexpr double kTodayCallsLimit = 0.1;
constexpr double kTodayFloorLimit = 0.65;
constexpr double kTodayChildrenLimit = 0.2;
constexpr double kResidentLimitKib = 3 * 1024;
constexpr double kHour = 3600;

enum KIND { kVmpilot, kFloor, kTimers };
enum BUILD { kDev, kRelease, kToday };
const char* const kBuildNames[] = {"dev", "release", "today"};

// One application under its own test client, in its own directory.
struct RUN {
  std::string label;
  KIND kind = kVmpilot;
  BUILD build = kDev;
  std::string program;
  std::string vboxmanage;  // the stand-in a floor runs
  size_t log_bytes = 0;    // what the VM log is grown to (vmpilot runs)

  std::unique_ptr<TEMP_DIR> dir;  // holds the slot, the home and the transcript
  std::string root, slot, home, transcript;
  pid_t client = 0;
  pid_t app = 0;
  double found_at = 0;
  int status = 0;
  bool done = false;
  std::vector<COST_POINT> samples;
  int64_t calls_read = 0;  // how far calls.log has been read
  double calls = 0;        // VBoxManage calls so far
  std::string vm_log;      // once found and grown
  double next_line_at = 0;
  int lines_added = 0;

  STEADY_RATES steady;  // per second of the run's middle half
  double peak = 0;      // KiB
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

// Samples the application; false once it is gone. The calls are counted
// after the CPU times, so that a call is never counted before its cost.
bool take_sample(RUN& run) {
  COST_POINT s;
  double peak = 0;
  s.at = monotonic_now() - run.found_at;
  if (!threads_cpu_seconds(run.app, s.own_cpu) || !children_cpu_seconds(run.app, s.children_cpu) ||
      !peak_resident_kib(run.app, peak)) {
    return false;
  }
  if (run.kind == kVmpilot) {
    if (!count_new_lines(run.home + "/calls.log", run.calls_read, run.calls)) return false;
    s.calls = run.calls;
  }
  run.samples.push_back(s);
  run.peak = peak > run.peak ? peak : run.peak;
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
    args.insert(args.end(), {"--", run.program, "--seconds=" + std::to_string(duration),
                             "--vboxmanage=" + run.vboxmanage, "--log=" + floor_log});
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
  take_sample(run);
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
  return steady_rates(run.samples, run.steady);
}

// Seconds of CPU per job-hour from a share of one CPU.
std::string hour_text(double share) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.2f s", share * kHour);
  return buffer;
}

std::string spread_text(const SPREAD& s) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.2f/%.2f/%.2f s", s.min * kHour, s.median * kHour,
           s.max * kHour);
  return buffer;
}

std::string calls_text(double per_second) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.0f", per_second * kHour);
  return buffer;
}

// A figure of every floor (or timers-only) copy of `build`: its own CPU
// or its children's.
SPREAD floor_spread(const std::vector<RUN>& runs, KIND kind, BUILD build,
                    double STEADY_RATES::*figure = &STEADY_RATES::own_cpu) {
  std::vector<double> shares;
  for (const RUN& run : runs) {
    if (run.kind == kind && run.build == build) shares.push_back(run.steady.*figure);
  }
  return spread_of(shares);
}

const RUN* find_vmpilot(const std::vector<RUN>& runs, BUILD build, size_t log_bytes) {
  for (const RUN& run : runs) {
    if (run.kind == kVmpilot && run.build == build && run.log_bytes == log_bytes) return &run;
  }
  return nullptr;
}

bool has_build(const std::vector<RUN>& runs, BUILD build) {
  for (const RUN& run : runs) {
    if (run.build == build) return true;
  }
  return false;
}

// A row with a goal where `goal` is set, else one for the record.
void row(FILE* rows, bool goal, const std::string& figure, const std::string& measured,
         const std::string& reference, double ratio, const RATIO_GOAL& limit) {
  if (goal) {
    print_row(rows, figure, measured, reference, ratio, limit);
  } else {
    print_info_row(rows, figure, measured, reference, ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int duration = int_option(argc, argv, "duration", 180);
  int floor_copies = int_option(argc, argv, "floor-copies", 3);
  std::string vmpilot_path = text_option(argc, argv, "vmpilot", VMPILOT_PATH);
  std::string release_path = text_option(argc, argv, "release-vmpilot", "");
  std::string release_floor = text_option(argc, argv, "release-floor", "");
  std::string today_path = text_option(argc, argv, "reference-vmpilot", "");
  std::string today_floor = text_option(argc, argv, "reference-floor", "");
  std::string today_vboxmanage = text_option(argc, argv, "reference-vboxmanage", "");
  std::string today_name = text_option(argc, argv, "reference-name", "an earlier commit");
  FILE* rows = open_rows(argc, argv);
  bool today = !today_path.empty();
  if (!rows || argc > 1 || release_path.empty() != release_floor.empty() ||
      today != !today_floor.empty() || today != !today_vboxmanage.empty()) {
    fprintf(stderr,
            "usage: job_cost_bench [--duration=S] [--vmpilot=PATH] [--release-vmpilot=PATH "
            "--release-floor=PATH] [--reference-vmpilot=PATH --reference-floor=PATH "
            "--reference-vboxmanage=PATH [--reference-name=TEXT]] [--floor-copies=N] "
            "[--rows=FILE]\n");
    return 2;
  }
  // The applications run in their slots: their paths must not be relative.
  for (std::string* path : {&vmpilot_path, &release_path, &release_floor, &today_path, &today_floor,
                            &today_vboxmanage}) {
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
  struct PROGRAMS {
    BUILD build;
    std::string vmpilot, floor, vboxmanage;
  } builds[] = {{kDev, vmpilot_path, LOOP_FLOOR_PATH, BENCH_VBOXMANAGE_PATH},
                {kRelease, release_path, release_floor, BENCH_VBOXMANAGE_PATH},
                {kToday, today_path, today_floor, today_vboxmanage}};
  std::vector<RUN> runs;
  for (const PROGRAMS& programs : builds) {
    if (programs.vmpilot.empty()) continue;
    const std::string build = kBuildNames[programs.build];
    for (size_t bytes : log_sizes) {
      RUN run;
      run.label = build + ", VM log " + size_text(bytes);
      run.build = programs.build;
      run.program = programs.vmpilot;
      run.log_bytes = bytes;
      runs.push_back(std::move(run));
    }
    for (KIND kind : {kFloor, kTimers}) {
      for (int copy = 1; copy <= floor_copies; ++copy) {
        RUN run;
        run.label = build + (kind == kFloor ? " floor #" : " timers only #") + std::to_string(copy);
        run.kind = kind;
        run.build = programs.build;
        run.program = programs.floor;
        run.vboxmanage = programs.vboxmanage;
        runs.push_back(std::move(run));
      }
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

  printf("Whole jobs of %d s, side by side; per job-hour (the steady middle half of each run)\n",
         duration);
  if (today) printf("  today: %s, built as it ships\n", today_name.c_str());
  printf("  %-26s %12s %12s %9s %10s\n", "run", "own CPU", "VBoxManage", "calls", "peak");
  for (const RUN& run : runs) {
    bool job = run.kind == kVmpilot;
    printf("  %-26s %12s %12s %9s %10s\n", run.label.c_str(), hour_text(run.steady.own_cpu).c_str(),
           hour_text(run.steady.children_cpu).c_str(),
           job ? calls_text(run.steady.calls).c_str() : "", mib_text(run.peak).c_str());
  }
  fflush(stdout);

  const RATIO_GOAL within_floor{kFloorRatioLimit, false};
  const RATIO_GOAL today_calls{kTodayCallsLimit, false};
  const RATIO_GOAL today_floor_goal{kTodayFloorLimit, false};
  const RATIO_GOAL today_children{kTodayChildrenLimit, false};
  const RATIO_GOAL below_resident{1.0, true};
  const std::string copies = std::to_string(floor_copies);
  for (BUILD build : {kDev, kRelease, kToday}) {
    if (!has_build(runs, build)) continue;
    const std::string name = kBuildNames[build];
    const SPREAD floor = floor_spread(runs, kFloor, build);
    const SPREAD timers = floor_spread(runs, kTimers, build);
    print_info_row(rows, name + " floor x" + copies + " vs timers only: work above the timers",
                   spread_text(floor), spread_text(timers), floor.median / timers.median);
    const SPREAD today_floor_spread = floor_spread(runs, kFloor, kToday);
    for (size_t bytes : log_sizes) {
      const RUN& run = *find_vmpilot(runs, build, bytes);
      const std::string label = name + ", VM log " + size_text(bytes);
      const STEADY_RATES& r = run.steady;
      // The goals are the shipped binary's with the smallest and the largest log.
      bool goal = build == kRelease && (bytes == log_sizes[0] || bytes == log_sizes[2]);
      const RUN* before = build == kRelease ? find_vmpilot(runs, kToday, bytes) : nullptr;
      if (before) {
        const STEADY_RATES& b = before->steady;
        row(rows, goal, label + ": VBoxManage calls/steady h vs today", calls_text(r.calls),
            calls_text(b.calls), r.calls / b.calls, today_calls);
        print_info_row(rows, label + ": own CPU/job-h vs today", hour_text(r.own_cpu),
                       hour_text(b.own_cpu), r.own_cpu / b.own_cpu);
        row(rows, goal, label + ": own CPU/job-h vs today's floor", hour_text(r.own_cpu),
            hour_text(today_floor_spread.median), r.own_cpu / today_floor_spread.median,
            today_floor_goal);
        row(rows, goal, label + ": VBoxManage CPU/job-h vs today", hour_text(r.children_cpu),
            hour_text(b.children_cpu), r.children_cpu / b.children_cpu, today_children);
      }
      row(rows, goal, label + ": own CPU/job-h vs floor", hour_text(r.own_cpu),
          hour_text(floor.median), r.own_cpu / floor.median, within_floor);
      print_info_row(rows, label + ": own CPU/job-h vs timers only", hour_text(r.own_cpu),
                     hour_text(timers.median), r.own_cpu / timers.median);
      if (build == kRelease) {
        const SPREAD floor_children =
            floor_spread(runs, kFloor, build, &STEADY_RATES::children_cpu);
        print_info_row(rows, label + ": VBoxManage CPU/job-h vs floor's", hour_text(r.children_cpu),
                       hour_text(floor_children.median), r.children_cpu / floor_children.median);
      }
      row(rows, build == kRelease, label + ": peak RSS", mib_text(run.peak), "3 MiB",
          run.peak / kResidentLimitKib, below_resident);
    }
  }
  if (rows != stdout) fclose(rows);
  return 0;
}
