/*
 * Plays the client for one application run and writes a timed transcript of what it sees.
 * run_client() hands over to SESSION, whose set_up() prepares the slot directory, the shared block
 * and init_data.xml before the application is forked. A polling loop then runs due script events,
 * posts controls and heartbeats into the block, drains the application's messages and checks
 * whether it has ended. A last drain, a report on the files left in the slot and tear_down()
 * follow.
 */
#include "testclient/client_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "ipc/client_shm.h"
#include "sys/clock.h"
#include "sys/files.h"

namespace {

// A volatile sig_atomic_t is what a handler may write; the loop in run() rereads it in each pass
// and then ends the application.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

struct TRANSCRIPT {
  FILE* out = nullptr;
  double start = 0;

  void event(const char* name, const std::string& detail = "") {
    fprintf(out, "%.3f %s%s%s\n", now_seconds() - start, name, detail.empty() ? "" : " ",
            escape_text(detail).c_str());
    // Flushed line by line because the client can leave through _exit(0), which writes out no
    // stdio buffers, and tear_down() does not close stdout.
    fflush(out);
  }
};

// The block as the client owns it: a mapped file or a System V segment.
struct SHARED_BLOCK {
  CLIENT_SHM* block = nullptr;
  int segment_id = -1;
  int key = -1;

  int create(SHM_MODE mode, const std::string& slot) {
    if (mode == SHM_MODE::kMappedFile) {
      std::string path = slot + "/" + kSharedFileName;
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
      if (fd < 0) return -1;
      // O_TRUNC followed by this growth leaves the block all zeros, as a new System V segment is,
      // so nothing from an earlier run stays in it.
      bool sized = ftruncate(fd, sizeof(CLIENT_SHM)) == 0;
      void* map = sized
                      ? mmap(nullptr, sizeof(CLIENT_SHM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
      close(fd);
      if (map == MAP_FAILED) return -1;
      block = static_cast<CLIENT_SHM*>(map);
      return 0;
    }
    for (int attempt = 0; attempt < 1000 && segment_id < 0; ++attempt) {
      // The key starts from the process id, so that clients seldom collide: pid 0x1234 gives
      // 0x7a123400, then 0x7a123401 and so on. IPC_EXCL refuses a key in use, which moves the loop
      // on.
      key = 0x7a000000 + ((getpid() & 0xffff) << 8) + attempt;
      segment_id = shmget(key, sizeof(CLIENT_SHM), IPC_CREAT | IPC_EXCL | 0600);
    }
    if (segment_id < 0) return -1;
    void* at = shmat(segment_id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      // A System V segment outlives its process, and remove() does nothing while block is null, so
      // it must be deleted here.
      shmctl(segment_id, IPC_RMID, nullptr);
      segment_id = -1;
      return -1;
    }
    block = static_cast<CLIENT_SHM*>(at);
    return 0;
  }

  // Removes a segment (the application keeps any attachment it has).
  void remove(TRANSCRIPT* transcript) {
    // A null block covers a set_up() that failed before the block existed, when the transcript may
    // have no file yet either.
    if (!block) return;
    if (segment_id >= 0) {
      shmdt(block);
      shmctl(segment_id, IPC_RMID, nullptr);
      if (transcript) transcript->event("shared block removed");
    } else {
      munmap(block, sizeof(CLIENT_SHM));
    }
    block = nullptr;
  }
};

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

bool read_file(const std::string& path, std::string& text) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  text.clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return true;
}

pid_t start_stand_in_client() {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(0);
    // pause() returns after a handled signal, and the fork inherited the SIGINT and SIGTERM
    // handlers, so the loop keeps the process waiting until SIGKILL.
    for (;;) pause();
  }
  return pid;
}

pid_t start_application(const CLIENT_CONFIG& config) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(config.slot_dir.c_str()) != 0) _exit(127);
    // What a careless parent may leave: both survive exec.
    for (int number : config.ignored_signals) signal(number, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : config.blocked_signals) sigaddset(&blocked, number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    std::vector<char*> argv;
    for (const std::string& arg : config.program) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // No PATH search is made, and a relative program path is resolved in the slot directory
    // because chdir came first. exec also resets the inherited stop handlers to the default
    // action.
    execv(argv[0], argv.data());
    fprintf(stderr, "zoren_testclient: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  return pid;
}

// The VM processes the simulated VirtualBox starts are detached and end up
// as orphans. On a volunteer's machine init reaps them; here the client
// takes that role (it is made a child subreaper), so that a VM that ended is
// gone from the process table instead of lingering as a zombie that still
// answers kill(pid, 0). The application and the stand-in client are left to
// their own waits.
void reap_orphans(pid_t app, pid_t stand_in) {
  for (;;) {
    siginfo_t info = {};
    // WNOWAIT only peeks, so the status of a process that must be left alone is not consumed;
    // si_pid stays 0 when nothing has ended.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (info.si_pid == app || info.si_pid == stand_in) return;
    waitpid(info.si_pid, nullptr, 0);
  }
}

class SESSION {
 public:
  SESSION(const CLIENT_CONFIG& config) : config_(config) {}
  int run();

 private:
  bool set_up();
  void run_event(const SCRIPT_EVENT& event);
  void send_heartbeat(double now);
  void drain_slots(bool final_pass);
  void report_end(int status, bool timed_out);
  void tear_down();
  std::string slot_path(const char* name) const { return config_.slot_dir + "/" + name; }
  bool write_init_data();

  // A reference, so the caller's configuration must outlive the session.
  const CLIENT_CONFIG& config_;
  INIT_VALUES init_;
  TRANSCRIPT transcript_;
  SHARED_BLOCK shared_;
  pid_t stand_in_ = -1;
  pid_t app_ = -1;
  std::deque<std::string> controls_;
  bool heartbeats_ = true;
  bool network_suspended_ = false;
  bool has_wss_ = false, has_max_wss_ = false;
  double wss_ = 0, max_wss_ = 0;
  bool hold_status_ = false, hold_graphics_ = false, hold_trickle_ = false;
  std::string last_heartbeat_;
  std::string kill_on_;  // "" or the armed kill-on moment
  void kill_application(const char* moment);
  void kill_on_moments();
};

void SESSION::kill_application(const char* moment) {
  // An armed moment fires once, since it is cleared after the kill. The pid check matters because
  // kill() with 0 or -1 addresses many processes.
  if (app_ <= 0 || kill_on_ != moment) return;
  kill(app_, SIGKILL);
  kill_on_.clear();
  transcript_.event("killed application on", moment);
}

// The moments a client can see for itself: trickle_up.xml is there, a
// notice waits in trickle_up_out (killed before it is taken).
void SESSION::kill_on_moments() {
  if (kill_on_ == "trickle-file" && access(slot_path("trickle_up.xml").c_str(), F_OK) == 0) {
    kill_application("trickle-file");
  }
  if (kill_on_ == "trickle-notice" && slot_is_full(shared_.block->trickle_up_out)) {
    kill_application("trickle-notice");
  }
}

bool SESSION::write_init_data() {
  if (!config_.init_file.empty()) {
    return copy_file(config_.init_file.c_str(), slot_path("init_data.xml").c_str()) == 0;
  }
  return write_file(slot_path("init_data.xml"), build_init_data(init_));
}

bool SESSION::set_up() {
  if (config_.transcript == "-") {
    transcript_.out = stdout;
  } else {
    transcript_.out = fopen(config_.transcript.c_str(), "we");
    if (!transcript_.out) {
      fprintf(stderr, "zoren_testclient: cannot write %s\n", config_.transcript.c_str());
      return false;
    }
  }
  transcript_.start = now_seconds();
  if (mkdir(config_.slot_dir.c_str(), 0771) != 0 && errno != EEXIST) {
    fprintf(stderr, "zoren_testclient: cannot create %s\n", config_.slot_dir.c_str());
    return false;
  }
  for (const std::string& file : config_.job_files) {
    std::string destination = config_.slot_dir + "/" + base_name(file);
    if (copy_file(file.c_str(), destination.c_str()) != 0) {
      fprintf(stderr, "zoren_testclient: cannot copy %s\n", file.c_str());
      return false;
    }
    transcript_.event("copied", base_name(file));
  }
  if (shared_.create(config_.shm_mode, config_.slot_dir) != 0) {
    fprintf(stderr, "zoren_testclient: cannot create the shared block: %s\n", strerror(errno));
    return false;
  }
  transcript_.event("shared block", config_.shm_mode == SHM_MODE::kMappedFile
                                        ? std::string("mmap ") + kSharedFileName
                                        : "sysv key " + std::to_string(shared_.key));
  int client_pid = config_.client_pid;
  if (client_pid == -1) {
    stand_in_ = start_stand_in_client();
    client_pid = stand_in_;
    transcript_.event("client process", std::to_string(stand_in_));
  }
  heartbeats_ = client_pid == 0;
  init_ = initial_init_values(config_, shared_.key, client_pid);
  if (!write_init_data()) {
    fprintf(stderr, "zoren_testclient: cannot write init_data.xml\n");
    return false;
  }
  has_wss_ = config_.has_wss;
  wss_ = config_.wss;
  has_max_wss_ = config_.has_max_wss;
  max_wss_ = config_.max_wss;
  return true;
}

void SESSION::run_event(const SCRIPT_EVENT& event) {
  switch (event.kind) {
    case EVENT_KIND::kControl:
      controls_.push_back(event.text);
      break;
    case EVENT_KIND::kReread:
      for (const std::string& assignment : event.assignments) init_.apply(assignment);
      transcript_.event(write_init_data() ? "init_data.xml rewritten"
                                          : "init_data.xml not rewritten");
      // Queued after the rewrite, so that a new file is in place before the request is sent; it is
      // queued even if the rewrite failed.
      controls_.push_back("<reread_app_info/>");
      break;
    case EVENT_KIND::kNetwork:
      network_suspended_ = event.flag;
      break;
    case EVENT_KIND::kHeartbeats:
      heartbeats_ = event.flag;
      transcript_.event(event.flag ? "heartbeats started" : "heartbeats stopped");
      break;
    case EVENT_KIND::kWss:
      has_wss_ = true;
      wss_ = event.number;
      break;
    case EVENT_KIND::kMaxWss:
      has_max_wss_ = true;
      max_wss_ = event.number;
      break;
    case EVENT_KIND::kHold:
    case EVENT_KIND::kDrain: {
      bool hold = event.kind == EVENT_KIND::kHold;
      if (event.text == "status_out") hold_status_ = hold;
      if (event.text == "graphics_out") hold_graphics_ = hold;
      if (event.text == "trickle_up_out") hold_trickle_ = hold;
      transcript_.event(hold ? "holding" : "draining", event.text);
      break;
    }
    case EVENT_KIND::kDie:
      if (stand_in_ > 0) {
        kill(stand_in_, SIGKILL);
        waitpid(stand_in_, nullptr, 0);
        transcript_.event("client process ended", std::to_string(stand_in_));
        stand_in_ = -1;
      }
      break;
    case EVENT_KIND::kKillOn:
      kill_on_ = event.text;
      transcript_.event("kill armed for", event.text);
      break;
    case EVENT_KIND::kExitClient:
      transcript_.event("client exits");
      // The application is not signalled and runs on without its client. tear_down() must come
      // first, as _exit() skips the rest of run() and a System V segment would stay behind.
      tear_down();
      _exit(0);
  }
}

void SESSION::send_heartbeat(double) {
  std::string text = "<heartbeat/>";
  char number[64];
  if (has_wss_) {
    snprintf(number, sizeof number, "<wss>%.17g</wss>", wss_);
    text += number;
  }
  if (has_max_wss_) {
    snprintf(number, sizeof number, "<max_wss>%.17g</max_wss>", max_wss_);
    text += number;
  }
  if (network_suspended_) text += "<suspend_network>1</suspend_network>";
  // A slot the application has not emptied yet keeps the older heartbeat.
  if (!post(shared_.block->heartbeat_in, text.c_str())) return;
  // Only a heartbeat that differs from the last one posted is logged, which keeps a long run from
  // filling the transcript with equal lines.
  if (text != last_heartbeat_) {
    transcript_.event("sent heartbeat_in", text);
    last_heartbeat_ = text;
  }
}

void SESSION::drain_slots(bool final_pass) {
  char text[kMsgBufferSize];
  struct {
    MESSAGE_CHANNEL& slot;
    bool held;
    const char* name;
  } slots[] = {{shared_.block->status_out, hold_status_, "status_out"},
               {shared_.block->graphics_out, hold_graphics_, "graphics_out"},
               {shared_.block->trickle_up_out, hold_trickle_, "trickle_up_out"}};
  for (auto& s : slots) {
    if (s.held) {
      // A held slot is left unread, as by a client that does not listen; only the final pass takes
      // what is still there and logs it as unread.
      if (final_pass && take(s.slot, text)) {
        transcript_.event((std::string("unread ") + s.name).c_str(), text);
      }
      continue;
    }
    if (!take(s.slot, text)) continue;
    transcript_.event((std::string("received ") + s.name).c_str(), text);
    // The slot is recognised by its address. The contents of trickle_up.xml are logged before a
    // kill armed for this moment.
    if (&s.slot == &shared_.block->trickle_up_out) {
      std::string contents;
      if (read_file(slot_path("trickle_up.xml"), contents)) {
        transcript_.event("trickle_up.xml", contents);
      } else {
        transcript_.event("trickle_up.xml missing");
      }
      kill_application("trickle-taken");
    }
  }
}

void SESSION::report_end(int status, bool timed_out) {
  if (timed_out) transcript_.event("timeout: application killed");
  // An application ended by SIGKILL, as after a timeout, takes the signal branch and is logged as
  // 9.
  if (WIFEXITED(status)) {
    transcript_.event("exit status", std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    transcript_.event("exit signal", std::to_string(WTERMSIG(status)));
  }
  std::string contents;
  transcript_.event("zoren_finish_called",
                    read_file(slot_path("zoren_finish_called"), contents)
                        ? "present " + std::to_string(contents.size()) + " bytes"
                        : "absent");
  if (read_file(slot_path("zoren_temporary_exit"), contents)) {
    transcript_.event("zoren_temporary_exit", contents);
  } else {
    transcript_.event("zoren_temporary_exit absent");
  }
  transcript_.event("zoren_lockfile", access(slot_path("zoren_lockfile").c_str(), F_OK) == 0
                                          ? "present"
                                          : "released");
}

// Works from any stage of set_up() and resets what it releases, so a repeated call finds nothing
// to do. The transcript is closed last, because removing the block can still log an event.
void SESSION::tear_down() {
  if (stand_in_ > 0) {
    kill(stand_in_, SIGKILL);
    waitpid(stand_in_, nullptr, 0);
    stand_in_ = -1;
  }
  shared_.remove(&transcript_);
  if (transcript_.out && transcript_.out != stdout) fclose(transcript_.out);
  transcript_.out = nullptr;
}

int SESSION::run() {
  // Set before the application starts, so that its orphaned descendants come to this process,
  // where reap_orphans() collects them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!set_up()) {
    tear_down();
    return 1;
  }
  app_ = start_application(config_);
  if (app_ < 0) {
    tear_down();
    return 1;
  }
  double started = now_seconds();
  transcript_.event("started", std::to_string(app_) + " " + config_.program[0]);

  size_t next_event = 0;
  double next_heartbeat = started;
  int status = 0;
  bool timed_out = false;
  for (;;) {
    double now = now_seconds();
    // Events are taken strictly in list order, so the list must be sorted by time: one at 5 s
    // listed after one at 10 s runs only at 10 s.
    while (next_event < config_.events.size() && config_.events[next_event].at <= now - started) {
      run_event(config_.events[next_event++]);
    }
    // A control leaves the queue only once post() has accepted it; otherwise it is tried again in
    // the next pass.
    if (!controls_.empty() && post(shared_.block->control_in, controls_.front().c_str())) {
      transcript_.event("sent control_in", controls_.front());
      controls_.pop_front();
    }
    if (heartbeats_ && now >= next_heartbeat) {
      send_heartbeat(now);
      // The due time advances by the period and not from now, so missed beats are caught up one
      // per pass: with period 1, a pause from second 5 to 15 leaves about ten due. A period of 0
      // or less counts as 1.
      next_heartbeat += config_.heartbeat_period > 0 ? config_.heartbeat_period : 1;
    }
    // Has to run before drain_slots(), which empties trickle_up_out and would hide the waiting
    // notice.
    kill_on_moments();
    drain_slots(false);
    if (waitpid(app_, &status, WNOHANG) == app_) break;
    reap_orphans(app_, stand_in_);
    if (stop_requested || now - started > config_.timeout) {
      kill(app_, SIGKILL);
      waitpid(app_, &status, 0);
      timed_out = !stop_requested;
      break;
    }
    sleep_seconds(config_.poll_interval);
  }
  kill_on_.clear();  // the application is gone: its pid may be reused
  // Collects what the application posted between the last drain and its end, and what held slots
  // still contain.
  drain_slots(true);
  report_end(status, timed_out);
  tear_down();
  return 0;
}

}  // namespace

INIT_VALUES initial_init_values(const CLIENT_CONFIG& config, int shm_key, int client_pid) {
  INIT_VALUES values;
  values.top.set("major_version", "7");
  values.top.set("minor_version", "5");
  values.top.set("release", "0");
  values.top.set("app_name", "vmpilot");
  values.top.set("project_dir", config.slot_dir);
  values.top.set("wu_name", "testclient_wu");
  values.top.set("result_name", "testclient_result");
  values.top.set("slot", "0");
  values.top.set("shm_key",
                 std::to_string(config.shm_mode == SHM_MODE::kMappedFile ? -1 : shm_key));
  if (client_pid > 0) values.top.set("client_pid", std::to_string(client_pid));
  values.top.set("checkpoint_period", "300");
  values.top.set("wu_cpu_time", "0");
  values.top.set("fraction_done_start", "0");
  values.top.set("fraction_done_end", "1");
  // The configured items are set after the defaults, shm_key and client_pid included, to give the
  // configuration the last word.
  for (const auto& [name, value] : config.init.top.items) values.top.set(name, value);
  values.host_info = config.init.host_info;
  values.global_preferences = config.init.global_preferences;
  values.proxy_info = config.init.proxy_info;
  return values;
}

int run_client(const CLIENT_CONFIG& config) {
  struct sigaction stop = {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  // Caught so that a stop ends through the loop and tear_down(); the default action would leave a
  // System V segment behind. A signal during set-up takes effect in the first pass, after the
  // application has started.
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  SESSION session(config);
  return session.run();
}
