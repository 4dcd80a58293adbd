// vmpilot's own cost over a whole job: the real vmpilot runs a job of
// 120 s (--duration) under the test client against the simulated
// VirtualBox, while this program samples it from /proc: CPU time of all its
// threads (schedstat, nanoseconds), the CPU time of the children it has
// waited for (the VBoxManage runs), and its peak resident set (VmHWM).
//
// Alongside, a skeleton process runs only the timers every such program has:
// a thread ticking every 0.1 s, a 0.1 s SIGALRM whose handler samples
// getrusage, and a main thread pacing itself once a second. Its CPU time
// per second is the floor under vmpilot's on this machine.
//
// A real VM's execution log holds a few hundred KiB after its start-up
// (settings, CPU and device dumps); the simulated one holds a few lines. So
// once the VM runs, its log is given --vm-log-kib KiB (default 256) of such
// lines, as VirtualBox would have written them.
//
// Usage: job_cost_bench [--duration=S] [--vm-log-kib=N] [--vmpilot=PATH] [--rows=FILE]
// (--vmpilot: another build of vmpilot, such as a release binary)
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench/measure.h"

extern char** environ;

namespace {

// Goals: 0.05 % of one core (1.8 CPU seconds per hour), 4 MiB resident.
constexpr double kCpuShareLimit = 0.0005;
constexpr double kResidentLimitKib = 4096;

struct SAMPLE {
  double at = 0;             // seconds since vmpilot was found
  double own_cpu = 0;        // seconds, all threads of vmpilot
  double children_cpu = 0;   // seconds, children waited for
  double peak_resident = 0;  // KiB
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

std::atomic<bool> skeleton_done{false};

void* skeleton_ticker(void*) {
  while (!skeleton_done) usleep(100000);
  return nullptr;
}

void skeleton_alarm(int) {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
}

// The skeleton, in a child process for `seconds`; its own CPU time comes
// back through wait4.
pid_t start_timer_skeleton(int seconds) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the ticker never takes it
  pthread_t ticker;
  if (pthread_create(&ticker, nullptr, skeleton_ticker, nullptr) != 0) _exit(1);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  struct sigaction action = {};
  action.sa_handler = skeleton_alarm;
  sigaction(SIGALRM, &action, nullptr);
  itimerval interval = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &interval, nullptr);
  double end = monotonic_now() + seconds;
  while (monotonic_now() < end) {
    double target = monotonic_now() + 1;
    for (double left = 1; left > 0; left = target - monotonic_now()) {
      usleep(static_cast<useconds_t>(left * 1e6));
    }
  }
  skeleton_done = true;
  pthread_join(ticker, nullptr);
  _exit(0);
}

// CPU seconds per second of the skeleton, once it has ended; 0 on failure.
double skeleton_share(pid_t pid, int seconds) {
  int status;
  rusage usage;
  if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return 0;
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  return cpu / seconds;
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

// Appends `kib` KiB of start-up lines to the VM log in one write, so that
// they do not interleave with the lines the VM process appends.
bool grow_vm_log(const std::string& log, int kib) {
  std::string lines;
  char line[160];
  for (int i = 0; lines.size() < static_cast<size_t>(kib) * 1024; ++i) {
    snprintf(line, sizeof line,
             "00:00:00.%06d CPUM: leaf %08x: eax=%08x ebx=%08x ecx=%08x edx=%08x (start-up "
             "dump)\n",
             i % 1000000, i, i * 7, i * 13, i * 17, i * 19);
    lines += line;
  }
  FILE* f = fopen(log.c_str(), "a");
  if (!f) return false;
  bool ok = fwrite(lines.data(), 1, lines.size(), f) == lines.size();
  return fclose(f) == 0 && ok;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

std::string percent_text(double share) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.4f %%", share * 100);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  int duration = int_option(argc, argv, "duration", 120);
  std::string vmpilot_path = text_option(argc, argv, "vmpilot", VMPILOT_PATH);
  int vm_log_kib = int_option(argc, argv, "vm-log-kib", 256);
  FILE* rows = open_rows(argc, argv);
  if (!rows || argc > 1) {
    fprintf(stderr,
            "usage: job_cost_bench [--duration=S] [--vm-log-kib=N] [--vmpilot=PATH] "
            "[--rows=FILE]\n");
    return 2;
  }
  char pattern[] = "/tmp/vmpilot_job_cost_XXXXXX";
  if (!mkdtemp(pattern)) {
    perror("job_cost_bench: temporary directory");
    return 1;
  }
  const std::string root = pattern;
  const std::string slot = root + "/slot", home = root + "/home";
  const std::string job = root + "/vbox_job.xml", transcript = root + "/transcript.txt";
  bool ok = mkdir(slot.c_str(), 0755) == 0 && mkdir(home.c_str(), 0755) == 0 &&
            write_file(job, job_file(duration)) &&
            write_file(slot + "/vm_image.vdi", std::string(4096, '\0'));

  const char* old_path = getenv("PATH");
  std::string path = std::string(SIM_BIN_DIR) + ":" + (old_path ? old_path : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  setenv("VBOX_USER_HOME", home.c_str(), 1);

  std::vector<std::string> args = {TESTCLIENT_PATH,
                                   "--slot",
                                   slot,
                                   "--file",
                                   job,
                                   "--transcript",
                                   transcript,
                                   "--timeout",
                                   std::to_string(duration * 3 + 120),
                                   "--",
                                   vmpilot_path};
  std::vector<char*> argv_spawn;
  for (std::string& a : args) argv_spawn.push_back(a.data());
  argv_spawn.push_back(nullptr);
  pid_t skeleton = ok ? start_timer_skeleton(duration) : 0;
  pid_t client = 0;
  if (ok &&
      posix_spawn(&client, TESTCLIENT_PATH, nullptr, nullptr, argv_spawn.data(), environ) != 0) {
    ok = false;
  }

  // Find vmpilot, then sample it five times a second until it has gone.
  std::vector<SAMPLE> samples;
  pid_t vmpilot = 0;
  bool vm_log_grown = false;
  double started = monotonic_now();
  int status = 0;
  while (ok) {
    pid_t done = waitpid(client, &status, WNOHANG);
    if (done == client) break;
    if (vmpilot == 0) {
      vmpilot = started_pid(transcript);
      started = monotonic_now();
    }
    SAMPLE sample;
    if (vmpilot > 0 && take_sample(vmpilot, started, sample)) samples.push_back(sample);
    if (!vm_log_grown && vmpilot > 0) {
      std::string log = find_vm_log(slot);
      if (!log.empty()) {
        vm_log_grown = true;
        ok = grow_vm_log(log, vm_log_kib);
      }
    }
    timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
  }
  double floor_share = skeleton_share(skeleton, duration);
  std::string ending;
  read_file(transcript, ending);
  end_leftover_vms(home);
  nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);

  bool finished = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                  ending.find("exit status 0\n") != std::string::npos &&
                  ending.find("zoren_finish_called present") != std::string::npos;
  if (!finished || samples.size() < 20) {
    fprintf(stderr,
            "job_cost_bench: the job did not run to a finish with status 0 (%zu samples); the "
            "test client's transcript ends:\n%s\n",
            samples.size(), ending.substr(ending.size() > 2000 ? ending.size() - 2000 : 0).c_str());
    return 1;
  }

  const SAMPLE& last = samples.back();
  // The loop alone: the middle half of the run, away from start-up and
  // teardown.
  const SAMPLE* first_quarter = nullptr;
  const SAMPLE* third_quarter = nullptr;
  for (const SAMPLE& s : samples) {
    if (!first_quarter && s.at >= last.at / 4) first_quarter = &s;
    if (!third_quarter && s.at >= last.at * 3 / 4) third_quarter = &s;
  }
  double loop_seconds = third_quarter->at - first_quarter->at;
  double loop_share = (third_quarter->own_cpu - first_quarter->own_cpu) / loop_seconds;
  double loop_children = (third_quarter->children_cpu - first_quarter->children_cpu) / loop_seconds;
  double run_share = last.own_cpu / last.at;
  double peak = 0;
  for (const SAMPLE& s : samples) peak = s.peak_resident > peak ? s.peak_resident : peak;

  printf(
      "Whole job (VM log grown by %d KiB): %d s job ran %.1f s; vmpilot used %.3f CPU s "
      "itself, its VBoxManage children %.3f s\n",
      vm_log_kib, duration, last.at, last.own_cpu, last.children_cpu);
  printf(
      "  loop (%.0f s to %.0f s): vmpilot %.3f ms per second, VBoxManage children %.3f ms "
      "per second\n",
      first_quarter->at, third_quarter->at, loop_share * 1e3, loop_children * 1e3);
  printf("  the timers alone (skeleton process, same time): %.3f ms per second\n",
         floor_share * 1e3);
  printf("  peak resident set %.0f KiB\n", peak);
  fflush(stdout);

  const RATIO_GOAL within{1.0, false};
  char text[64];
  snprintf(text, sizeof text, "%.3f s/h", run_share * 3600);
  print_row(rows, "vmpilot CPU per hour, whole job", text,
            "1.8 s/h (" + percent_text(kCpuShareLimit) + ")", run_share / kCpuShareLimit, within);
  snprintf(text, sizeof text, "%.3f ms/s", loop_share * 1e3);
  print_row(rows, "vmpilot CPU per second of the loop", text, "0.5 ms/s",
            loop_share / kCpuShareLimit, within);
  snprintf(text, sizeof text, "%.2f MiB", peak / 1024);
  print_row(rows, "vmpilot peak resident set", text, "4 MiB", peak / kResidentLimitKib, within);
  if (rows != stdout) fclose(rows);
  return 0;
}
