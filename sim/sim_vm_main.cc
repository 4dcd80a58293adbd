// sim_vm: the process of one running simulated VM.
//
// Started detached by "VBoxManage startvm" (sim_run.cc). Writes the VM's
// Logs/VBox.log, burns its share of a CPU, and plays the scenario's guest:
// files dropped into the shared folder, "Guest Log:" lines, the floppy
// channel read and answered, crashes and power-offs on its own. Ends on
// SIGTERM (power off) or when its VirtualBox user home disappears.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sim/sim_scenario.h"
#include "sim/sim_state.h"
#include "sim/sim_text.h"
#include "sim/sim_vm_log.h"

namespace {

// The image holds two text areas and two flag bytes: host text at 0 to 14334, guest text at 14335
// to 28669, then the host's flag at 28670 and the guest's at 28671.
constexpr int kFloppySize = 28672;
constexpr int kFloppyArea = 14335;
constexpr int kFloppyHostFlag = 28670;
constexpr int kFloppyGuestFlag = 28671;
// Six hours, after which a forgotten process ends by itself.
constexpr double kMaxLifetime = 6 * 3600;

// Global, like log_fd, because a signal handler gets no argument to reach them through.
double started = 0;
int log_fd = -1;

// The VBoxManage that asks for a power-off or a save has written the
// state lines already.
void on_terminate(int) { _exit(0); }

// Stamps each line of the text and sends them all in one write. "a\nb" gives two lines, an empty
// text gives one, and a final line feed adds none.
void log_line(const std::string& text) {
  std::string lines;
  size_t pos = 0;
  std::string stamp = log_stamp(sim_now() - started);
  do {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines += stamp + " " + text.substr(pos, end - pos) + "\n";
    pos = end + 1;
  } while (pos < text.size());
  if (log_fd >= 0 && write(log_fd, lines.data(), lines.size()) < 0) {
  }
}

// VirtualBox's lines for a change the VM makes itself.
void log_state_change(const SIM_SCENARIO& scenario, const std::string& change) {
  for (const std::string& line : state_change_lines(scenario, change, false)) log_line(line);
}

struct VM_PROCESS {
  std::string home, uuid, settings;
  SIM_SCENARIO scenario;
  SIM_VM config;
  bool in_guru = false;
  // The loop holds the state lock for the step it is in.
  bool lock_held = false;

  void reload() {
    SIM_VM fresh;
    // If loading fails, the last good configuration stays in use.
    if (load_vm_settings(settings, fresh)) config = fresh;
  }

  // Records a state this process ended up in, unless another process owns
  // the machine by now.
  void record_state(const std::string& state, bool ending) {
    std::unique_ptr<SIM_LOCK> lock;
    if (!lock_held) lock = std::make_unique<SIM_LOCK>(home);
    SIM_VM vm;
    if (!load_vm_settings(settings, vm) || vm.pid != getpid()) return;
    vm.state = state;
    if (state == "aborted" && vm.started_from_saved && version_at_least(scenario.version, 7, 0)) {
      vm.state = "aborted-saved";
    }
    vm.state_since = sim_now();
    if (ending) vm.pid = 0;
    save_vm_settings(vm);
  }

  // Moves the machine from state `from` to `to`; nothing when it is in
  // another state by now (paused, powered off).
  void change_state(const std::string& from, const std::string& to) {
    std::unique_ptr<SIM_LOCK> lock;
    if (!lock_held) lock = std::make_unique<SIM_LOCK>(home);
    SIM_VM vm;
    if (!load_vm_settings(settings, vm) || vm.pid != getpid() || vm.state != from) return;
    vm.state = to;
    vm.state_since = sim_now();
    save_vm_settings(vm);
  }

  // Prefers the folder named "shared", then the first one; empty when there is none.
  std::string shared_dir() const {
    for (const SIM_SHARED_FOLDER& f : config.shared_folders) {
      if (f.name == "shared") return f.host_path;
    }
    return config.shared_folders.empty() ? "" : config.shared_folders[0].host_path;
  }

  std::string floppy_image() const {
    for (const SIM_ATTACHMENT& a : config.attachments) {
      if (a.type == "fdd") return a.medium_path;
    }
    return "";
  }

  void drop_file(const SIM_EVENT& e) {
    std::string dir = shared_dir();
    if (dir.empty() || e.name.find('/') != std::string::npos) {
      log_line("Guest Log: cannot write " + e.name + ": no shared folder");
      return;
    }
    // The rename lets a host that watches the folder see the whole file or nothing.
    if (!write_file_atomic(dir + "/" + e.name, e.text)) {
      log_line("Guest Log: cannot write " + dir + "/" + e.name);
    }
  }

  void read_floppy() {
    std::string path = floppy_image();
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
    std::string image(kFloppySize, '\0');
    // A short image is refused, so the flag bytes read below are really from the file.
    if (fd < 0 || pread(fd, image.data(), kFloppySize, 0) != kFloppySize) {
      log_line("Guest Log: floppy: no readable floppy image");
      if (fd >= 0) close(fd);
      return;
    }
    std::string text(image.data(), strnlen(image.data(), kFloppyArea));
    std::string shown;
    // Keeps the message on one log line; log_line would split it, and the rest would lack the
    // "Guest Log:" prefix.
    for (char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    log_line("Guest Log: floppy: " + shown);
    // 1 marks a message from the host, and writing 0 back acknowledges it. The text is logged
    // either way.
    if (image[kFloppyHostFlag] == 1) {
      char zero = 0;
      if (pwrite(fd, &zero, 1, kFloppyHostFlag) != 1) log_line("Guest Log: floppy: ack failed");
    }
    close(fd);
  }

  void answer_floppy(const std::string& text) {
    std::string path = floppy_image();
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      log_line("Guest Log: floppy: no writable floppy image");
      return;
    }
    std::string area(kFloppyArea, '\0');
    // Copies at most 14334 bytes, so the zero-filled area always ends in a NUL; longer replies are
    // cut.
    memcpy(area.data(), text.data(), std::min<size_t>(text.size(), kFloppyArea - 1));
    char one = 1;
    // The flag goes last, and only if the text was written, so a host that sees it finds the full
    // reply.
    if (pwrite(fd, area.data(), kFloppyArea, kFloppyArea) != kFloppyArea ||
        pwrite(fd, &one, 1, kFloppyGuestFlag) != 1) {
      log_line("Guest Log: floppy: reply failed");
    }
    close(fd);
  }

  void play(const SIM_EVENT& e) {
    if (e.action == "raw") {
      log_line(e.text);
    } else if (e.action == "log") {
      log_line("Guest Log: " + e.text);
    } else if (e.action == "file") {
      drop_file(e);
    } else if (e.action == "link") {
      std::string dir = shared_dir();
      if (dir.empty() || symlink(e.text.c_str(), (dir + "/" + e.name).c_str()) != 0) {
        log_line("Guest Log: cannot link " + e.name);
      }
    } else if (e.action == "floppy") {
      read_floppy();
    } else if (e.action == "floppy_reply") {
      answer_floppy(e.text);
    }
  }
};

void burn_or_sleep(double seconds, double share) {
  double until = sim_now() + seconds;
  double busy_until = sim_now() + seconds * share;
  // volatile keeps the compiler from dropping the loop.
  volatile unsigned long sink = 0;
  while (sim_now() < busy_until) {
    for (int i = 0; i < 10000; ++i) sink = sink + i;
  }
  double left = until - sim_now();
  if (left > 0) {
    timespec ts = {0, static_cast<long>(left * 1e9)};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  VM_PROCESS vm;
  std::string scenario_file;
  int ready_fd = -1;
  bool restoring = false;  // started from a saved state
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--home") vm.home = argv[i + 1];
    if (key == "--uuid") vm.uuid = argv[i + 1];
    if (key == "--settings") vm.settings = argv[i + 1];
    if (key == "--scenario") scenario_file = argv[i + 1];
    if (key == "--ready-fd") ready_fd = atoi(argv[i + 1]);
    if (key == "--restoring") restoring = std::string(argv[i + 1]) == "1";
  }
  started = sim_now();
  vm.scenario = load_scenario(scenario_file);
  vm.reload();
  std::string log = vm.config.log_path();
  make_dirs(dir_name(log));
  log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  signal(SIGTERM, on_terminate);

  std::string version = vm.scenario.version;
  log_line("VirtualBox VM " + version + " linux.amd64 (simulated) release log");
  log_line("Log opened " + iso_time(started));
  log_line("Build Type: release");
  log_line("OS Product: Linux");
  if (!vm.scenario.no_pid_line) log_line("Process ID: " + std::to_string(getpid()));
  log_line("Package type: LINUX_64BITS_GENERIC (simulated)");
  log_line("Guest OS type: '" + vm.config.ostype + "'");
  log_state_change(vm.scenario, restoring ? "restore" : "start");
  if (ready_fd >= 0) {
    std::string pid = std::to_string(getpid());
    if (write(ready_fd, pid.data(), pid.size()) < 0) {
    }
    close(ready_fd);
  }

  std::vector<SIM_EVENT> events = vm.scenario.events;
  std::stable_sort(events.begin(), events.end(),
                   [](const SIM_EVENT& a, const SIM_EVENT& b) { return a.at < b.at; });
  size_t next_event = 0;
  bool in_outside_snapshot = false, outside_snapshot_done = false, runs_guest = false;
  double next_reload = started + 1;
  const SIM_SCENARIO& s = vm.scenario;
  for (;;) {
    double now = sim_now();
    double elapsed = now - started;
    if (!file_exists(vm.home) || elapsed > kMaxLifetime) return 0;
    if (now >= next_reload) {
      vm.reload();
      next_reload = now + 1;
    }
    if (!runs_guest && elapsed >= s.starting_seconds) {
      log_state_change(s, restoring ? "restored" : "running");
      runs_guest = true;
    }
    // A change and the guest's lines of the same moment are one step to
    // VBoxManage: a call that starts after the lines were written sees the
    // change.
    bool snapshot_due =
        s.outside_snapshot_at >= 0 && !outside_snapshot_done &&
        elapsed >= s.outside_snapshot_at + (in_outside_snapshot ? s.outside_snapshot_seconds : 0);
    bool change_due = (s.crash_after >= 0 && elapsed >= s.crash_after) ||
                      (s.poweroff_after >= 0 && elapsed >= s.poweroff_after) ||
                      (s.outside_save_at >= 0 && elapsed >= s.outside_save_at) || snapshot_due ||
                      (!vm.in_guru && s.guru_after >= 0 && elapsed >= s.guru_after);
    std::unique_ptr<SIM_LOCK> step;
    if (change_due) step = std::make_unique<SIM_LOCK>(vm.home);
    vm.lock_held = change_due;
    if (s.crash_after >= 0 && elapsed >= s.crash_after) {
      // Recorded first, under the step's lock, which ends with the process:
      // a VBoxManage call reads "aborted" only once the process is (all but)
      // gone, as with VirtualBox; the lines of the moment are written last.
      vm.record_state("aborted", true);
      while (next_event < events.size() && events[next_event].at <= elapsed) {
        vm.play(events[next_event++]);
      }
      log_line("!!! The VM process crashed (simulated)");
      return 1;
    }
    while (next_event < events.size() && events[next_event].at <= elapsed) {
      vm.play(events[next_event++]);
    }
    if (s.outside_save_at >= 0 && elapsed >= s.outside_save_at) {
      log_state_change(s, "save");
      vm.record_state("saved", true);
      return 0;
    }
    if (s.poweroff_after >= 0 && elapsed >= s.poweroff_after) {
      log_line("Guest requested power off (simulated)");
      log_state_change(s, "poweroff");
      vm.record_state("poweroff", true);
      return 0;
    }
    if (s.outside_snapshot_at >= 0 && !outside_snapshot_done) {
      // A live snapshot taken by another manager; 5.0 renamed its state.
      const std::string name =
          version_at_least(s.version, 5, 0) ? "onlinesnapshotting" : "livesnapshotting";
      if (!in_outside_snapshot && elapsed >= s.outside_snapshot_at) {
        log_state_change(s, "snapshot_begin");
        vm.change_state("running", name);
        in_outside_snapshot = true;
      }
      if (in_outside_snapshot && elapsed >= s.outside_snapshot_at + s.outside_snapshot_seconds) {
        log_state_change(s, "snapshot_end");
        vm.change_state(name, "running");
        outside_snapshot_done = true;
      }
    }
    if (!vm.in_guru && s.guru_after >= 0 && elapsed >= s.guru_after) {
      log_line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
      log_line("!!! Guru Meditation (simulated)");
      log_state_change(s, "guru");
      vm.in_guru = true;
      vm.record_state("gurumeditation", false);
    }
    step.reset();
    vm.lock_held = false;
    double share = vm.in_guru ? 0 : s.cpu_burn * vm.config.cpu_cap / 100.0;
    burn_or_sleep(0.05, share);
  }
}
