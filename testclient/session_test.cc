// Whole sessions: zoren_testclient runs api_testapp, which calls the client
// API as the driver does, and the transcript and slot files are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

// Finds the directory of the running test through /proc, so the working directory does not matter.
// The client and api_testapp must lie beside the test binary. If the link cannot be read, the
// current directory is used.
std::string binary_dir() {
  char path[4096];
  // readlink adds no terminator, so one byte of the buffer is kept back for the '\0' written
  // below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string text = path;
  return text.substr(0, text.rfind('/'));
}

// A transcript line cut at its first blank: "0.81 exit status 0" gives at = 0.81 and event = "exit
// status 0".
struct TRANSCRIPT_LINE {
  double at;
  std::string event;
};

// Each test calls run(), which starts the client and then loads the results into lines_ and log_.
// The queries at(), count() and logged() read only those copies, so they describe the latest run,
// and a test may run several sessions in turn.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, slot_ would become "/slot" in the root directory, so the test stops here
    // first.
    ASSERT_FALSE(dir_.empty());
    slot_ = dir_ + "/slot";
  }
  void TearDown() override { ASSERT_TRUE(temp_.remove()); }

  // Runs one session and loads its transcript; false when the client fails.
  bool run(const std::vector<std::string>& client_args, const std::vector<std::string>& app_args) {
    std::vector<std::string> args = {
        binary_dir() + "/zoren_testclient", "--slot",    slot_, "--transcript",
        dir_ + "/transcript.txt",           "--timeout", "30"};
    // Client options go before "--" and the application's steps after it; swapping them would hand
    // the steps to the client's own parser.
    args.insert(args.end(), client_args.begin(), client_args.end());
    args.push_back("--");
    args.push_back(binary_dir() + "/api_testapp");
    args.insert(args.end(), app_args.begin(), app_args.end());
    pid_t pid = fork();
    if (pid == 0) {
      // The pointers refer to the strings in args, which must stay unchanged until execv, and
      // execv needs the null entry at the end. If it fails, _exit ends the child without running
      // the exit handlers or flushing the buffers copied from the test process; status 127 then
      // makes run() return false.
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    // Polls 6000 times with 10 ms between, about 60 seconds in all. On the last round the client
    // is killed and reaped, and its signal status makes run() return false. The bound on i is
    // tested before waitpid, so the reaped pid is not waited for again.
    for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) != pid; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 5999) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    lines_.clear();
    std::istringstream in(read_file(dir_ + "/transcript.txt"));
    std::string line;
    while (std::getline(in, line)) {
      size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      lines_.push_back({atof(line.c_str()), line.substr(blank + 1)});
    }
    // Read from the current slot_, so a test that changes slot_ between runs gets the log of the
    // new one.
    log_ = read_file(slot_ + "/stderr.txt");
    // This is the client's own exit status, not the application's: sessions whose application ends
    // with 193 or 194 still count as successful runs.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Time of the first transcript event starting with `prefix`, or -1.
  double at(const std::string& prefix, int occurrence = 1) const {
    // rfind with position 0 matches only at the start of the event. The occurrence counter goes
    // down only on a match, because && skips it otherwise. Since -1 is returned when nothing
    // matches, "at(...) >= 0" reads as "this event happened".
    for (const TRANSCRIPT_LINE& line : lines_) {
      if (line.event.rfind(prefix, 0) == 0 && --occurrence == 0) return line.at;
    }
    return -1;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const TRANSCRIPT_LINE& line : lines_) n += line.event.rfind(prefix, 0) == 0;
    return n;
  }
  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
  std::string transcript() const { return read_file(dir_ + "/transcript.txt"); }

  // Must be declared before dir_: members are initialised in declaration order, and dir_ copies
  // the path from here.
  TEMP_DIR temp_{"session_test"};
  const std::string dir_ = temp_.path;
  std::string slot_, log_;
  std::vector<TRANSCRIPT_LINE> lines_;
};

TEST_F(SessionTest, ClientRequestsReachTheTask) {
  // The events are not listed in time order; the client sorts them. Network suspension runs from
  // 0.5 to 1.6 and so overlaps the task's own suspension from 0.3 to 0.8, which shows that the two
  // states are kept apart.
  ASSERT_TRUE(run({"--event", "0.3 suspend", "--event", "0.8 resume", "--event",
                   "1.3 control <suspend/>\\n<resume/>", "--event",
                   "1.3 reread checkpoint_period=77", "--event", "0.5 network suspend", "--event",
                   "1.6 network resume", "--event", "1.5 wss 2048"},
                  {"obey", "2.8"}));
  // Two, because the match is by prefix: the combined message sent at 1.3 also begins with
  // <suspend/>.
  EXPECT_EQ(count("sent control_in <suspend/>"), 2) << transcript();
  // One message with suspend and resume leaves the task resumed.
  EXPECT_NE(log_.find("testapp: suspended\n"), std::string::npos) << log_;
  // The first and last positions are equal only if the text occurs once, so the combined message
  // caused no second suspension.
  EXPECT_EQ(log_.find("testapp: suspended\n"), log_.rfind("testapp: suspended\n")) << log_;
  EXPECT_TRUE(logged("testapp: obey end suspended=0 network=0")) << log_;
  EXPECT_TRUE(logged("testapp: reread checkpoint_period 77")) << log_;
  EXPECT_TRUE(logged("testapp: network suspended")) << log_;
  EXPECT_TRUE(logged("testapp: network resumed")) << log_;
  EXPECT_TRUE(logged("testapp: wss 2048")) << log_;
  EXPECT_FALSE(logged("heartbeat lost"));
  EXPECT_GE(at("exit status 0"), 2.8);
  EXPECT_GE(at("zoren_finish_called present"), 0) << transcript();
  EXPECT_GE(at("zoren_lockfile released"), 0) << transcript();
}

TEST_F(SessionTest, QuitOrAbortInsideACheckpointEndsItWhenTheCheckpointIsDone) {
  struct CASE {
    const char* event;
    const char* exit_line;
  };
  for (const CASE& c : {CASE{"1.6 quit", "exit status 0"}, CASE{"1.6 abort", "exit status 194"}}) {
    // The figures fit a checkpoint that begins near 1 s and lasts 1.5 s. A request at 1.6 s then
    // falls inside it, and the process ends near 2.5 s, about 0.9 s after the request, against the
    // 0.5 s demanded below.
    ASSERT_TRUE(run({"--init", "checkpoint_period=1", "--event", c.event},
                    {"checkpoint", "1.5", "obey", "5"}))
        << c.event;
    EXPECT_TRUE(logged("testapp: checkpoint begins\n")) << log_;
    EXPECT_TRUE(logged("testapp: checkpoint done\n")) << log_;
    // The process ends while finishing the checkpoint, so control does not come back to the
    // application to log this.
    EXPECT_FALSE(logged("checkpoint returned")) << log_;
    EXPECT_FALSE(logged("requested")) << log_;  // the run loop never saw it
    double sent = at("sent control_in");
    double ended = at(c.exit_line);
    // Without this, a missing event would give -1, and the comparison below could pass for no
    // reason.
    ASSERT_GE(sent, 0) << transcript();
    ASSERT_GE(ended, 0) << transcript();
    EXPECT_GT(ended, sent + 0.5) << transcript();  // held until the checkpoint was done
    EXPECT_GE(at("zoren_temporary_exit absent"), 0) << transcript();
    EXPECT_GE(at("zoren_finish_called absent"), 0) << transcript();
    EXPECT_GE(at("zoren_lockfile released"), 0) << transcript();
  }
}

TEST_F(SessionTest, EndedClientProcessIsNoticed) {
  // The fast clock lets the runtime's ten-second probe interval pass at once.
  ASSERT_TRUE(run({"--client-pid", "self", "--event", "0.5 die"}, {"--fast-clock", "obey", "8"}));
  EXPECT_TRUE(logged(" ZOREN client no longer exists - exiting\n")) << log_;
  EXPECT_TRUE(logged(" timer handler: client dead, exiting\n")) << log_;
  EXPECT_TRUE(logged("testapp: heartbeat lost")) << log_;
  double ended = at("exit status 0");
  // The end must come after the helper's death at 0.5 s and well before the 8 s that obey would
  // take, so the lost client is what caused it.
  EXPECT_GT(ended, 0.5) << transcript();
  EXPECT_LT(ended, 4) << transcript();
  EXPECT_GE(at("zoren_temporary_exit 86400\\n"), 0) << transcript();
  // No heartbeats are sent in this mode, so only the process check can have noticed the loss.
  EXPECT_EQ(count("sent heartbeat_in"), 0);

  // While that process lives, no heartbeat is needed however much time passes.
  slot_ = dir_ + "/second_slot";
  // The new slot keeps the log and exit files of the first run out of this one. There is no "die"
  // event here, so obey should last its full second.
  ASSERT_TRUE(run({"--client-pid", "self"}, {"--fast-clock", "obey", "1"}));
  EXPECT_FALSE(logged("heartbeat lost")) << log_;
  EXPECT_GE(at("exit status 0"), 1);
}

TEST_F(SessionTest, ReportsPublicationsAndTrickleUpsWaitForTheClient) {
  // Both slots are held from the start and emptied from 0.5 s on, so whatever the application
  // sends first stays in them for half a second.
  ASSERT_TRUE(run({"--event", "0 hold status_out", "--event", "0 hold graphics_out", "--event",
                   "0.5 drain status_out", "--event", "0.5 drain graphics_out"},
                  {"report",
                   "12.5",
                   "10",
                   "0.25",
                   "4321",
                   "100",
                   "-2",
                   "report",
                   "1",
                   "1",
                   "0.1",
                   "0",
                   "0",
                   "0",
                   "publish-url",
                   "http://localhost:8080",
                   "publish-desktop",
                   "localhost:5901",
                   "trickle",
                   "cpu_time",
                   "",
                   "trickle",
                   "job",
                   "<a>&</a>",
                   "sleep",
                   "8",
                   "temporary-exit",
                   "86400",
                   "-",
                   "0"}));
  EXPECT_TRUE(logged("testapp: report 0\n")) << log_;
  // The second report finds the slot still full and gets -103. It is dropped, not queued, which is
  // why only one status message arrives below.
  EXPECT_TRUE(logged("testapp: report -103\n")) << log_;
  EXPECT_EQ(count("received status_out"), 1) << transcript();
  // The numbers are those of the first report: 12.5 appears as 1.250000e+01, and -2 is passed on
  // unchanged. The "\\n" is the transcript's escaped newline.
  EXPECT_GE(
      at("received status_out <current_cpu_time>1.250000e+01</current_cpu_time>\\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\\n"
         "<fraction_done>2.500000e-01</fraction_done>\\n<other_pid>4321</other_pid>\\n"
         "<bytes_sent>100.000000</bytes_sent>\\n<bytes_received>-2.000000</bytes_received>\\n"),
      0.5)
      << transcript();

  double url =
      at("received graphics_out <web_graphics_url>http://localhost:8080</web_graphics_url>");
  double desktop =
      at("received graphics_out <remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  EXPECT_GE(url, 0.5) << transcript();
  // Both publications share graphics_out, which holds one message at a time, so the address can
  // only follow once the URL has been taken.
  EXPECT_GT(desktop, url + 0.5) << transcript();

  // Two sends within a second: the second waits until the client has taken
  // the first notice and read the first file; then its own notice follows.
  EXPECT_EQ(count("received trickle_up_out <have_new_trickle_up/>\\n"), 2) << transcript();
  double first = at("trickle_up.xml <variety>cpu_time</variety>\\n");
  double second = at("trickle_up.xml <variety>job</variety>\\n<a>&</a>");
  EXPECT_GE(first, 0) << transcript();
  EXPECT_GE(second, first + 2) << transcript();
  // The sleep of 8 keeps the application alive while the waiting messages go out one after
  // another. A temporary exit ends with status 0, and the delay is found in its file.
  EXPECT_GE(at("exit status 0"), 8);
  EXPECT_GE(at("zoren_temporary_exit 86400\\n"), 0) << transcript();
}

TEST_F(SessionTest, SegfaultEndsWith193AndTheTraceInStderr) {
  ASSERT_TRUE(run({}, {"segv"}));
  EXPECT_GE(at("exit status 193"), 0) << transcript();
  // The match stops at the bracket, so the test does not depend on what the trace itself contains.
  EXPECT_TRUE(logged("SIGSEGV: segmentation violation\nStack trace (")) << log_;
  EXPECT_TRUE(logged("\nExiting...\n")) << log_;
  // A crash leaves the file behind; the operating system dropped the lock.
  EXPECT_GE(at("zoren_lockfile present"), 0) << transcript();
}

TEST_F(SessionTest, SystemVBlockIsUsedAndRemoved) {
  // The last two arguments of temporary-exit are a reason and a notice flag. With 1 the file gets
  // three lines: the delay, the reason and "notice". With "-" and 0, as in other tests, it holds
  // the delay alone.
  ASSERT_TRUE(run({"--shm", "sysv"}, {"report", "1", "2", "0.5", "0", "0", "0", "temporary-exit",
                                      "600", "Waiting to acquire lock", "1"}));
  EXPECT_TRUE(logged("testapp: connected")) << log_;
  EXPECT_GE(at("received status_out <current_cpu_time>1.000000e+00"), 0) << transcript();
  EXPECT_GE(at("zoren_temporary_exit 600\\nWaiting to acquire lock\\nnotice\\n"), 0)
      << transcript();
  EXPECT_GE(at("zoren_finish_called absent"), 0);
  EXPECT_GE(at("shared block removed"), 0);
  std::string text = transcript();
  size_t key_at = text.find("shared block sysv key ");
  ASSERT_NE(key_at, std::string::npos) << text;
  // atoi stops at the first character after the digits, so the rest of the transcript does no
  // harm.
  int key = atoi(text.c_str() + key_at + strlen("shared block sysv key "));
  errno = 0;
  // Without IPC_CREAT and with size 0 this only looks the key up. ENOENT means that no segment has
  // it; errno is cleared first so that an old value cannot pass for the result.
  EXPECT_EQ(shmget(key, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SessionTest, ClientThatExitsLeavesTheTaskRunning) {
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run({"--event", "0.3 exit"}, {"obey", "1.5", "temporary-exit", "60", "-", "0"}));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // 1.2 is less than the 1.5 s the application keeps running, so the client cannot have waited for
  // it.
  EXPECT_LT(waited, 1.2);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back().event, "client exits") << transcript();
  EXPECT_EQ(count("exit status"), 0);
  std::string text = transcript();
  size_t started_at = text.find(" started ");
  ASSERT_NE(started_at, std::string::npos);
  pid_t app = atoi(text.c_str() + started_at + strlen(" started "));
  ASSERT_GT(app, 0);
  // Signal 0 is not delivered; the call only tells whether the process exists.
  EXPECT_EQ(kill(app, 0), 0);  // still running without its client
  // It goes on to its own end.
  for (int i = 0; i < 500 && access((slot_ + "/zoren_temporary_exit").c_str(), F_OK) != 0; ++i) {
    // The application is not a child of this test, so it cannot be waited for with waitpid. The
    // loop looks for its file instead, for about 5 seconds at most (500 times 10 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(slot_ + "/zoren_temporary_exit"), "60\n");
}

TEST_F(SessionTest, BrokenInitDataMeansStandalone) {
  std::string init = dir_ + "/init_data.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client copies it. The closing tag is left out to make parsing fail.
  std::ofstream(init) << "<app_init_data>\n<shm_key>-1</shm_key>\n";
  ASSERT_TRUE(run({"--init-file", init},
                  {"report", "1", "1", "1", "0", "0", "0", "temporary-exit", "60", "-", "0"}));
  EXPECT_TRUE(logged("parse_init_data_file: no end tag\n")) << log_;
  EXPECT_TRUE(logged(" Can't parse init data file - running in standalone mode\n")) << log_;
  EXPECT_TRUE(logged("testapp: standalone")) << log_;
  EXPECT_TRUE(logged("testapp: report 0")) << log_;
  // In standalone mode a report still returns 0 but sends nothing, so success there does not mean
  // that a client received it.
  EXPECT_EQ(count("received status_out"), 0) << transcript();
}

}  // namespace
