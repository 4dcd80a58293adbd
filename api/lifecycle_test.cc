// Start-up and the ends of the process, each run in a child process inside
// its own slot directory, since the runtime is process-wide and exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "api/api_state.h"
#include "api/api_testutil.h"
#include "codes/error_codes.h"
#include "sys/clock.h"
#include "sys/lock_file.h"
#include "testsupport/temp_dir.h"

namespace {

// The key -1 sends attach_shared_block to the mapped file instead of a System V segment, and the
// period of 1 makes a checkpoint due soon after start-up. No client_pid is given.
constexpr const char* kMappedClient =
    "<app_init_data>\n<shm_key>-1</shm_key>\n<checkpoint_period>1</checkpoint_period>\n"
    "</app_init_data>\n";

// The parent prepares files in a new directory, a child runs the runtime there, and the parent
// judges the run by its exit status and by the files it leaves. Values set inside the child do not
// come back to the parent.
class SlotProcessTest : public ::testing::Test {
 protected:
  // With an empty directory name path() would build names such as "/init_data.xml" in the root
  // directory, so the test must not begin.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { ASSERT_TRUE(temp_.remove()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
  std::string file(const std::string& name) const { return read_text_file(path(name)); }

  // The block is filled with zero bytes, so the `full` field of its message slots starts at 0 and
  // both sides can post at once.
  void make_client(const std::string& init_data, size_t block_bytes = sizeof(CLIENT_SHM)) {
    write_text_file(path("init_data.xml"), init_data);
    write_text_file(path("zoren_mmap_file"), std::string(block_bytes, '\0'));
  }

  // Runs `body` in a child in the slot; returns its wait status. A child
  // that hangs is killed after 20 seconds.
  int run_in_slot(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit so that it does not run the test program's own exit
      // handlers. 120 means the slot directory could not be entered, 121 that `body` returned
      // although it should have ended the process.
      if (chdir(dir_.c_str()) != 0) _exit(120);
      // The runtime starts once in a fresh process; earlier tests in this
      // process may have left it standalone.
      reset_api_state(API_OPTIONS(), nullptr);
      // api_setup sets this flag when it falls back but does not clear it, so a value left at true
      // would make the start look standalone whatever files the slot holds.
      api_state.standalone = false;
      body();
      _exit(121);
    }
    int status = 0;
    // Polling with WNOHANG instead of a blocking wait is what makes the time limit possible: 2000
    // rounds of 10 ms are the 20 seconds.
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The blocking wait after the kill reaps the child. Unless it ended just before the kill, its
    // status then shows a signal, which exit_code turns into -1.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "child hung";
    return status;
  }

  // A child ended by a signal gives -1, which no expected exit status equals, so a crash cannot
  // pass for a normal end.
  static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

  // Must stay declared before dir_, which copies its path: members are initialised in the order of
  // declaration.
  TEMP_DIR temp_{"api_test"};
  const std::string dir_ = temp_.path;
};

// Polls `condition` for up to `seconds` of real time.
bool wait_for(const std::function<bool()>& condition, double seconds) {
  // Each round sleeps 10 ms, so 5 seconds are 500 rounds. The sleep bypasses the clock installed
  // with set_clock, so the limit holds in tests that simulate time.
  for (int i = 0; i < seconds * 100; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, since the condition may have become true during the final sleep.
  return condition();
}

TEST_F(SlotProcessTest, WithoutInitDataTheTaskRunsStandalone) {
  int status = run_in_slot([] {
    zoren_start_api(driver_api_options());
    // The 300 is the default that zoren_load_init_data stores before it opens the file, and
    // api_setup turns the heartbeat watch off once it knows the mode is standalone.
    bool ok = zoren_is_standalone() && checkpoint_period_seconds() == 300 &&
              api_state.options.watch_heartbeat == 0 && api_state.block == nullptr;
    _exit(ok ? 0 : 1);
  });
  EXPECT_EQ(exit_code(status), 0);
  // The text searched for begins with a space because the time and process id printed before it
  // differ from run to run.
  EXPECT_NE(file("stderr.txt").find(" Can't open init data file - running in standalone mode\n"),
            std::string::npos);
}

TEST_F(SlotProcessTest, InitDataAndSharedBlockDecideTheMode) {
  struct CASE {
    const char* name;
    const char* init_data;
    long block_bytes;  // -1: no zoren_mmap_file
    bool standalone;
    const char* message;
  };
  // The shared memory line prints a fixed -1, so three different causes share one message. Without
  // a shm_key the start is standalone although a full-sized file is present: a missing key does
  // not select the mapped file.
  const CASE cases[] = {
      {"mapped file", kMappedClient, 8192, false, nullptr},
      {"no mapped file", kMappedClient, -1, true,
       " Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"empty mapped file", kMappedClient, 0, true,
       " Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"no shm_key", "<app_init_data>\n</app_init_data>\n", 8192, true,
       " Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"wrong root", "<init_data>\n<shm_key>-1</shm_key>\n</init_data>\n", 8192, true,
       "no start tag in app init data\n"},
      {"truncated", "<app_init_data>\n<shm_key>-1</shm_key>\n<checkpoint_per", 8192, true,
       " Can't parse init data file - running in standalone mode\n"},
      {"empty", "", 8192, true, " Can't parse init data file - running in standalone mode\n"},
  };
  for (const CASE& c : cases) {
    // Files of the previous case must go first: a remaining zoren_mmap_file would let the "no
    // mapped file" case attach, and an old stderr.txt could supply the message searched for.
    unlink(path("init_data.xml").c_str());
    unlink(path("zoren_mmap_file").c_str());
    unlink(path("stderr.txt").c_str());
    write_text_file(path("init_data.xml"), c.init_data);
    if (c.block_bytes >= 0)
      write_text_file(path("zoren_mmap_file"), std::string(c.block_bytes, '\0'));
    int status = run_in_slot([] {
      int result = zoren_start_api(driver_api_options());
      // 2 means the start itself failed, 1 standalone and 0 attached to a block. A fallback to
      // standalone is still a successful start, so 2 matches no case.
      _exit(result != 0 ? 2 : zoren_is_standalone() ? 1 : 0);
    });
    EXPECT_EQ(exit_code(status), c.standalone ? 1 : 0) << c.name;
    if (c.message) {
      EXPECT_NE(file("stderr.txt").find(c.message), std::string::npos) << c.name;
    }
  }
}

TEST_F(SlotProcessTest, HostileInitDataNeitherCrashesNorOverruns) {
  // Each field strains the parser differently: a number with too many digits for an int, an
  // exponent beyond the range of a double, nested escapes, a name of 300 characters, a NaN and a
  // line of 2000 characters.
  std::string hostile =
      "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>-99999999999999</client_pid>\n"
      "<checkpoint_period>-1e400</checkpoint_period>\n"
      "<user_name>&amp;amp;&#0;<![CDATA[<x>]]></user_name>\n<app_name>" +
      std::string(300, 'a') + "</app_name>\n<wu_cpu_time>nan</wu_cpu_time>\n" +
      std::string(2000, 'x') + "\n</app_init_data>\n";
  make_client(hostile);
  int status = run_in_slot([] {
    zoren_start_api(driver_api_options());
    TASK_INIT_DATA copy;
    zoren_get_init_data(copy);
    // The name of 300 characters must come back cut to 255 at most and terminated. A period that
    // is negative or not a number must not reach the caller; checkpoint_period_seconds answers 300
    // for those.
    bool ok = strlen(copy.app_name) <= 255 && checkpoint_period_seconds() >= 1;
    _exit(ok ? 0 : 1);
  });
  EXPECT_EQ(exit_code(status), 0);
}

TEST_F(SlotProcessTest, SystemVSegmentIsAttachedByKey) {
  int key = 0;
  int id = -1;
  // IPC_EXCL refuses a key that is already in use, so the loop moves on until it creates a segment
  // of its own. Starting from the process id keeps test runs side by side from trying the same
  // keys first.
  for (key = 0x5a000000 + getpid() % 65536; id < 0; ++key) {
    id = shmget(key, sizeof(CLIENT_SHM), IPC_CREAT | IPC_EXCL | 0600);
  }
  // The loop's ++key also runs after the successful shmget, before the condition is checked. If
  // 0x5a000010 was created, key now holds 0x5a000011 and has to step back.
  --key;
  write_text_file(path("init_data.xml"), "<app_init_data>\n<shm_key>" + std::to_string(key) +
                                             "</shm_key>\n</app_init_data>\n");
  int status = run_in_slot([] {
    zoren_start_api(driver_api_options());
    if (zoren_is_standalone()) _exit(1);
    // 1 means no block was attached, 2 that the status could not be posted.
    _exit(zoren_report_basic_status(1, 2, 0.5) == 0 ? 0 : 2);
  });
  EXPECT_EQ(exit_code(status), 0);
  // A System V segment outlives the processes attached to it, so the message posted by the ended
  // child can still be read here.
  CLIENT_SHM* block = static_cast<CLIENT_SHM*>(shmat(id, nullptr, 0));
  ASSERT_NE(block, reinterpret_cast<CLIENT_SHM*>(-1));
  char text[kMsgBufferSize];
  EXPECT_TRUE(take(block->status_out, text));
  EXPECT_NE(std::string(text).find("<fraction_done>5.000000e-01</fraction_done>"),
            std::string::npos);
  shmdt(block);
  // With the child ended and this process detached, nothing holds the segment and the removal
  // takes effect at once. The second start below depends on that.
  shmctl(id, IPC_RMID, nullptr);

  // The segment is gone now: the same key names nothing.
  unlink(path("stderr.txt").c_str());
  status = run_in_slot([] {
    zoren_start_api(driver_api_options());
    _exit(zoren_is_standalone() ? 1 : 0);
  });
  EXPECT_EQ(exit_code(status), 1);
  EXPECT_NE(file("stderr.txt").find("shmget in attach_shmem"), std::string::npos);
}

TEST_F(SlotProcessTest, SecondInstanceWaitsThenExitsTemporarily) {
  make_client(kMappedClient);
  // Held by the test process itself until the end of the test, so the child's attempts before and
  // after its wait both fail.
  LOCK_FILE first_instance;
  ASSERT_EQ(first_instance.acquire(path("zoren_lockfile").c_str()), 0);
  auto started = std::chrono::steady_clock::now();
  int status = run_in_slot([] {
    // Installed before the start, because the wait to be shortened happens inside zoren_start_api:
    // the sleeps of take_slot_lock then pass in simulated time.
    static SIMULATED_CLOCK clock;
    set_clock(&clock);
    double before = now_seconds();
    zoren_start_api(driver_api_options());
    _exit(now_seconds() - before >= 35 ? 3 : 4);  // not reached
  });
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Exit status 0 shows that zoren_start_api did not return, since the codes 3 and 4 after it
  // would show up here.
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_LT(elapsed, 10);  // the 35 s wait went through the clock seam
  EXPECT_EQ(file("zoren_temporary_exit"), "600\nWaiting to acquire lock\n");
  std::string log = file("stderr.txt");
  size_t waiting = log.find(" Can't acquire lockfile (-154) - waiting 35s\n");
  size_t exiting = log.find(" Can't acquire lockfile (-154) - exiting\n");
  EXPECT_NE(waiting, std::string::npos) << log;
  EXPECT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(waiting, exiting);
  // The cause and the detail in brackets are what take_slot_lock passes to zoren_set_end_reason
  // before it asks for the temporary exit. The search stops before the run time, which varies.
  size_t closing = log.find(
      " Job ended: slot lock held by another process (another process holds zoren_lockfile); "
      "restart in 600 s; exit status 0; run time ");
  EXPECT_NE(closing, std::string::npos) << log;
  EXPECT_LT(exiting, closing);
  // The holder's lock file stays.
  EXPECT_TRUE(exists("zoren_lockfile"));
}

// A second process refused the lock leaves its 600 s temporary exit marker
// while the owner runs; the owner's end leaves only the marker of the end
// that happened, removing the other kind, which it did not write.
TEST_F(SlotProcessTest, OwnerRemovesTheMarkerOfTheOtherKind) {
  // "<missing>" stands for a marker file that does not exist, which the checks must tell apart
  // from "", a marker that exists and is empty.
  struct CASE {
    const char* name;
    int finish_status;  // -1: a temporary exit instead
    const char* finish_marker;
    const char* temporary_marker;
  };
  const CASE cases[] = {
      {"finish with success", 0, "", "<missing>"},
      {"finish with a failure", 194, "<missing>", "<missing>"},
      {"temporary exit", -1, "<missing>", "86400\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    make_client(kMappedClient);
    unlink(path("zoren_finish_called").c_str());
    unlink(path("zoren_temporary_exit").c_str());
    unlink(path("go").c_str());
    fflush(nullptr);
    // Forked by hand because run_in_slot returns only when its child has ended, while this owner
    // has to hold the lock as a second process tries to start.
    pid_t owner = fork();
    if (owner == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      reset_api_state(API_OPTIONS(), nullptr);
      api_state.standalone = false;
      zoren_start_api(driver_api_options());
      // 50 means the owner did not get the lock. Without it the second process would not be
      // refused and the case would prove nothing.
      if (!api_state.slot_lock.locked) _exit(50);
      // Tells the parent that the lock is taken. The owner then waits for the file "go", for up to
      // 2000 rounds of 10 ms, so the parent decides when it ends.
      write_text_file("owner_ready", "");
      for (int i = 0; i < 2000 && access("go", F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Set only now: from here on the pauses on the way out cost no real time.
      static SIMULATED_CLOCK clock;
      set_clock(&clock);
      // For a status of 0 or more zoren_finish ends the process here. Only the case with -1 goes
      // on to the temporary exit, and 51 shows that an exit call returned.
      if (c.finish_status >= 0) zoren_finish(c.finish_status);
      zoren_temporary_exit(86400, nullptr, false);
      _exit(51);
    }
    ASSERT_TRUE(wait_for([&] { return exists("owner_ready"); }, 10));
    // Removed at once so that the next case waits for its own owner and not for this file.
    unlink(path("owner_ready").c_str());
    int refused = run_in_slot([] {
      static SIMULATED_CLOCK clock;
      set_clock(&clock);
      zoren_start_api(driver_api_options());
      _exit(52);  // not reached: the lock stays taken
    });
    EXPECT_EQ(exit_code(refused), 0);
    // Makes sure the marker of the refused process is there before the owner ends; otherwise its
    // absence later would not show that the owner removed it.
    ASSERT_EQ(file("zoren_temporary_exit"), "600\nWaiting to acquire lock\n");
    // A finish marker the owner did not write (a temporary exit removes it).
    if (c.finish_status < 0) write_text_file(path("zoren_finish_called"), "");
    // Written last, when both markers are in place, because the owner starts to end as soon as it
    // sees this file.
    write_text_file(path("go"), "");
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    // A temporary exit ends with status 0 like a successful finish, so only the marker files tell
    // the two apart.
    EXPECT_EQ(exit_code(status), c.finish_status < 0 ? 0 : c.finish_status);
    EXPECT_EQ(exists("zoren_finish_called") ? file("zoren_finish_called") : "<missing>",
              c.finish_marker);
    EXPECT_EQ(exists("zoren_temporary_exit") ? file("zoren_temporary_exit") : "<missing>",
              c.temporary_marker);
  }
}

TEST_F(SlotProcessTest, FinishWritesItsMarkerOnlyForSuccess) {
  // 0 is the successful finish; 194 and 205 stand for failures, which must pass through as the
  // exit status without leaving a marker.
  for (int finish_status : {0, 194, 205}) {
    make_client(kMappedClient);
    unlink(path("zoren_finish_called").c_str());
    unlink(path("stderr.txt").c_str());
    int status = run_in_slot([finish_status] {
      static SIMULATED_CLOCK clock;
      zoren_start_api(driver_api_options());
      // Shows that the lock was really taken, so the missing lock file checked afterwards means it
      // was released and not that it was never created.
      if (!api_state.slot_lock.locked) _exit(50);
      // The start runs on the real clock; only the pause inside zoren_finish is simulated.
      set_clock(&clock);
      zoren_finish(finish_status);
    });
    EXPECT_EQ(exit_code(status), finish_status);
    EXPECT_EQ(exists("zoren_finish_called"), finish_status == 0) << finish_status;
    if (finish_status == 0) {
      EXPECT_EQ(file("zoren_finish_called"), "");
    }
    EXPECT_FALSE(exists("zoren_lockfile")) << finish_status;
    EXPECT_NE(
        file("stderr.txt").find(" called zoren_finish(" + std::to_string(finish_status) + ")\n"),
        std::string::npos);
  }
}

TEST_F(SlotProcessTest, FinishPausesForTheLastPeriodicStatus) {
  // The fractions give this task the range from 0.5 to 0.75 of a larger whole, so a completed task
  // must be reported as 0.5 + 1.0 * (0.75 - 0.5) = 0.75.
  make_client(
      "<app_init_data>\n<shm_key>-1</shm_key>\n<fraction_done_start>0.5</fraction_done_start>\n"
      "<fraction_done_end>0.75</fraction_done_end>\n</app_init_data>\n");
  int status = run_in_slot([] {
    API_OPTIONS options = driver_api_options();
    // Without this option the test would depend on the driver's own setting for whether status
    // messages are posted by the runtime.
    options.post_status = 1;
    zoren_start_api(options);
    // Empty the slot as a client would so the last status finds room.
    char text[kMsgBufferSize];
    // Real time, long enough for the timer thread to post a periodic status. Taking that message
    // makes room, since a slot holds one message at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    take(api_state.block->status_out, text);
    zoren_finish(0);
  });
  EXPECT_EQ(exit_code(status), 0);
  // The child wrote through a shared mapping, so its last message is still in the file after its
  // end and can be read as plain bytes.
  CLIENT_SHM block;
  std::string mapped = file("zoren_mmap_file");
  ASSERT_EQ(mapped.size(), sizeof block);
  memcpy(&block, mapped.data(), sizeof block);
  // Still full because nobody took the message, so the text below is the one posted last, during
  // zoren_finish.
  EXPECT_EQ(block.status_out.full, 1);
  EXPECT_NE(std::string(block.status_out.text).find("<fraction_done>7.500000e-01</fraction_done>"),
            std::string::npos)
      << block.status_out.text;
}

TEST_F(SlotProcessTest, TemporaryExitMarkerFile) {
  struct CASE {
    int delay;
    const char* reason;
    bool notice;
    const char* content;
  };
  // The delay comes first, then the reason if there is one, then the word "notice" if it was asked
  // for. The second row shows that a notice without a reason adds no line.
  const CASE cases[] = {
      {86400, nullptr, false, "86400\n"},
      {86400, nullptr, true, "86400\n"},
      {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
      {60, "VM job unmanageable, restarting later.", true,
       "60\nVM job unmanageable, restarting later.\nnotice\n"},
  };
  for (const CASE& c : cases) {
    make_client(kMappedClient);
    int status = run_in_slot([&c] {
      zoren_start_api(driver_api_options());
      zoren_temporary_exit(c.delay, c.reason, c.notice);
      // Reached only if the marker could not be written and zoren_temporary_exit returned.
      _exit(60);
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_EQ(file("zoren_temporary_exit"), c.content);
    EXPECT_FALSE(exists("zoren_lockfile"));
  }
}

TEST_F(SlotProcessTest, UncreatableTemporaryExitFileLetsTheProcessGoOn) {
  make_client(kMappedClient);
  // A directory under the marker's name makes opening it for writing fail whatever rights the test
  // runs with, which a file without write permission would not do for root.
  ASSERT_EQ(mkdir(path("zoren_temporary_exit").c_str(), 0700), 0);
  int status = run_in_slot([] {
    zoren_start_api(driver_api_options());
    // The error comes back to the caller instead of ending the process. take_slot_lock relies on
    // this and calls api_exit itself when the marker cannot be written.
    _exit(zoren_temporary_exit(86400, "reason", true) == kErrFopen ? 42 : 43);
  });
  EXPECT_EQ(exit_code(status), 42);
  // The lock file is still there because the process went on owning the slot and then left through
  // _exit, without the runtime's release.
  EXPECT_TRUE(exists("zoren_lockfile"));
}

TEST_F(SlotProcessTest, QuitOrAbortDuringACheckpointEndsItWhenTheCheckpointIsDone) {
  struct CASE {
    const char* message;
    int exit_status;
  };
  for (const CASE& c : {CASE{"<quit/>", 0}, CASE{"<abort/>", 194}}) {
    make_client(kMappedClient);
    unlink(path("stderr.txt").c_str());
    int status = run_in_slot([&c] {
      zoren_start_api(driver_api_options());
      // With a period of 1 the checkpoint falls due well within 5 seconds. The answer true begins
      // the section that zoren_checkpoint_done closes.
      if (!wait_for([] { return zoren_should_checkpoint(); }, 5)) _exit(70);
      // The client's request arrives while the checkpoint is being written.
      post(api_state.block->control_in, c.message);
      // The request has to be seen by the timer thread before the checkpoint closes; otherwise the
      // test would show only that a late request works.
      if (!wait_for([] { return client_status.quit_requested || client_status.abort_requested; },
                    5)) {
        _exit(71);
      }
      // Gives the runtime time to end the process too early. If it did, "checkpoint written" would
      // be missing from the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fprintf(stderr, "checkpoint written\n");
      // The exit must happen inside this call, so neither the next line of output nor status 72
      // may appear.
      zoren_checkpoint_done();
      fprintf(stderr, "still running\n");
      _exit(72);
    });
    EXPECT_EQ(exit_code(status), c.exit_status) << c.message;
    std::string log = file("stderr.txt");
    EXPECT_NE(log.find("checkpoint written\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("still running"), std::string::npos) << log;
    EXPECT_FALSE(exists("zoren_lockfile"));
  }
}

// The init data of a mapped client whose process is `pid` (alive: no
// heartbeat needed; ended: found gone at the tenth second).
std::string mapped_client_with_pid(pid_t pid) {
  return "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(pid) +
         "</client_pid>\n</app_init_data>\n";
}

// SIGALRM handler entries, and whether each came on the main thread.
std::atomic<int> handler_entries{0};
// Atomic because the handler may run on a thread other than the one that reads it.
std::atomic<bool> handler_off_main{false};
// Set by count_handler_entries before it installs the handler that compares against it.
pthread_t main_thread;

void counting_handler(int signal) {
  // Keeps to atomics and write(), since stdio must not be used in a handler that may have
  // interrupted a stdio call. The real handler runs last because it may end the process.
  handler_entries.fetch_add(1);
  if (!pthread_equal(pthread_self(), main_thread)) handler_off_main = true;
  static const char kLine[] = "tick handler entered\n";
  // The result is tested only so that it counts as used; there is nothing to do here when the
  // write fails. The - 1 leaves out the terminating zero byte.
  if (write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) {
  }
  timer_signal_handler(signal);
}

// Wraps the runtime's handler in counting_handler.
void count_handler_entries() {
  // Call this on the worker thread and after zoren_start_api, whose install_tick_handler would
  // otherwise replace the counting handler again.
  main_thread = pthread_self();
  struct sigaction action = {};
  action.sa_handler = counting_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
}

// Whatever the client sends that the driver acts on itself, and 60 s of
// ticks on the simulated clock, never interrupt the worker; no interval
// timer is armed.
TEST_F(SlotProcessTest, NothingDecidedNeverInterruptsTheWorker) {
  // The test process stands in as the client. It stays alive for the whole run, so no heartbeat
  // has to be sent.
  make_client(mapped_client_with_pid(getpid()));
  int status = run_in_slot([] {
    static SIMULATED_CLOCK clock;
    set_clock(&clock);
    zoren_start_api(driver_api_options());
    if (zoren_is_standalone()) _exit(1);
    count_handler_entries();
    const char* messages[] = {"<suspend/>", "<resume/>", "<reread_app_info/>",
                              "<network_available/>", "<quit/>"};
    for (const char* message : messages) {
      // The slot holds one message, so each post waits until the timer thread has taken the one
      // before.
      if (!wait_for([] { return !slot_is_full(api_state.block->control_in); }, 5)) _exit(2);
      post(api_state.block->control_in, message);
    }
    // 600 ticks are the 60 simulated seconds, twice the 300 ticks that api_setup allows for the
    // heartbeat.
    int start = api_state.tick_count;
    if (!wait_for([start] { return api_state.tick_count >= start + 600; }, 10)) _exit(3);
    // The quit must have been noted as a request, which is all the runtime does with it here:
    // acting on it is left to the driver.
    if (!client_status.quit_requested) _exit(4);
    // All four fields must be zero: a pending value or an interval would each mean that SIGALRM
    // can still come from a timer.
    struct itimerval armed;
    if (getitimer(ITIMER_REAL, &armed) != 0) _exit(5);
    if (armed.it_value.tv_sec != 0 || armed.it_value.tv_usec != 0 ||
        armed.it_interval.tv_sec != 0 || armed.it_interval.tv_usec != 0) {
      _exit(6);
    }
    // Checked from both ends: the handler was not entered, and the runtime counted no signal sent
    // to the worker.
    _exit(handler_entries == 0 && api_state.worker_signals == 0 ? 0 : 7);
  });
  EXPECT_EQ(exit_code(status), 0);
}

// With self_suspend the timer thread decides the exit and the worker carries
// it out at once, from its handler: a worker that waits for nothing but a
// signal ends, with the closing line of the decision.
TEST_F(SlotProcessTest, SelfSuspendingRuntimeEndsTheProcessOnQuit) {
  // A child that ends at once and is reaped leaves a process id that names no running process,
  // which serves as the client that is gone.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  struct CASE {
    const char* name;
    pid_t client;
    const char* control;  // nullptr: none
    int exit_status;
    const char* line;
  };
  const CASE cases[] = {
      {"quit", getpid(), "<quit/>", 0, "Job ended: quit by the client; exit status 0\n"},
      {"abort", getpid(), "<abort/>", 194, "Job ended: aborted by the client; exit status 194\n"},
      {"client gone", ended, nullptr, 0, "Job ended: client lost; exit status 0\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    make_client(mapped_client_with_pid(c.client));
    unlink(path("stderr.txt").c_str());
    int status = run_in_slot([&c] {
      static SIMULATED_CLOCK clock;
      set_clock(&clock);
      API_OPTIONS options = driver_api_options();
      options.self_suspend = 1;
      zoren_start_api(options);
      count_handler_entries();
      // Posted after the counting handler is in place, so that the signal this request causes is
      // counted.
      if (c.control) post(api_state.block->control_in, c.control);
      // Only a signal ends the wait; the run's 20 s limit catches none.
      for (;;) pause();
    });
    EXPECT_EQ(exit_code(status), c.exit_status);
    std::string log = file("stderr.txt");
    // The handler's line has to come before the closing line, which shows that the end was carried
    // out after the worker had been interrupted.
    size_t entered = log.find("tick handler entered\n");
    size_t line = log.find(c.line);
    EXPECT_NE(entered, std::string::npos) << log;
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_LT(entered, line) << log;
    // Once only, and on the main thread.
    EXPECT_EQ(log.find("tick handler entered\n", entered + 1), std::string::npos) << log;
    EXPECT_FALSE(exists("zoren_lockfile"));
  }
}

// A quit, an abort or the client's end that comes while the worker is held
// suspended inside its handler ends the process: the handler sees the
// decision although its own signal is blocked there.
TEST_F(SlotProcessTest, SelfSuspendingRuntimeEndsTheProcessWhileSuspended) {
  struct CASE {
    const char* control;
    int exit_status;
    const char* line;
  };
  for (const CASE& c :
       {CASE{"<quit/>", 0, "Job ended: quit by the client; exit status 0\n"},
        CASE{"<abort/>", 194, "Job ended: aborted by the client; exit status 194\n"}}) {
    SCOPED_TRACE(c.control);
    make_client(mapped_client_with_pid(getpid()));
    unlink(path("stderr.txt").c_str());
    int status = run_in_slot([&c] {
      static SIMULATED_CLOCK clock;
      set_clock(&clock);
      API_OPTIONS options = driver_api_options();
      options.self_suspend = 1;
      zoren_start_api(options);
      // A static variable can be used in the thread's lambda without a capture, so the thread
      // reads the case through it.
      static const CASE* request = &c;
      // The request needs a thread of its own, because the worker is held inside its signal
      // handler by then and cannot post anything.
      std::thread client([] {
        // Waiting for the hold first makes sure that the request arrives during the suspension and
        // not before it.
        if (!wait_for([] { return api_state.worker_held.load(); }, 5)) _exit(2);
        if (!wait_for([] { return !slot_is_full(api_state.block->control_in); }, 5)) _exit(3);
        post(api_state.block->control_in, request->control);
      });
      // Nothing joins this thread; it ends with the process.
      client.detach();
      post(api_state.block->control_in, "<suspend/>");
      for (;;) pause();
    });
    EXPECT_EQ(exit_code(status), c.exit_status);
    EXPECT_NE(file("stderr.txt").find(c.line), std::string::npos) << file("stderr.txt");
    EXPECT_FALSE(exists("zoren_lockfile"));
  }
}

// State letter of /proc/<pid>/stat ('T' when stopped), or '?'.
char process_state(pid_t pid) {
  // The command name stands in brackets and may itself contain spaces or brackets, so the search
  // is for the last ')'. In "12 (a b) T 1" the state follows one space later, at close + 2. Text
  // too short for that gives '?'.
  std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST_F(SlotProcessTest, SelfSuspendingRuntimeHoldsTheWorkerAndItsChildren) {
  make_client(kMappedClient);
  struct SHARED {
    std::atomic<int> progress;
    std::atomic<int> grandchild;
  };
  // An anonymous shared mapping stays common to parent and child after the fork, unlike ordinary
  // memory, so the parent can watch the worker's counter.
  void* memory =
      mmap(nullptr, sizeof(SHARED), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  SHARED* shared = new (memory) SHARED{{0}, {0}};
  fflush(nullptr);
  // Forked by hand, because the parent has to act as the client while the worker is running.
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(120);
    // Started before the runtime and as a child of the worker, so it is one of the processes that
    // manage_children covers.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    // Stored before the first step of progress. The parent reads it only after progress has passed
    // 10, so it does not see the initial 0.
    shared->grandchild = grandchild;
    API_OPTIONS options = driver_api_options();
    options.self_suspend = 1;
    options.manage_children = 1;
    zoren_start_api(options);
    // The loop lasts at least 10 seconds, longer than the test needs. If the quit had no effect,
    // the process would end with 90.
    for (int i = 0; i < 2000; ++i) {
      shared->progress.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _exit(90);
  }
  // Maps the same file the runtime uses, so the parent can post to the worker directly as a client
  // does. The mapping stays valid after the descriptor is closed.
  int fd = open(path("zoren_mmap_file").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  CLIENT_SHM* block = static_cast<CLIENT_SHM*>(
      mmap(nullptr, sizeof(CLIENT_SHM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_TRUE(wait_for([&] { return shared->progress > 10; }, 5));
  pid_t grandchild = shared->grandchild;

  ASSERT_TRUE(post(block->control_in, "<suspend/>"));
  EXPECT_TRUE(wait_for([&] { return process_state(grandchild) == 'T'; }, 2));
  // Lets the worker come to rest before the counter is read; a running worker adds a step about
  // every 5 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // During the next second a running worker would add up to about 200 steps, so an unchanged
  // counter means that it is held.
  int held = shared->progress;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(shared->progress, held);  // the worker waits inside its tick handler

  ASSERT_TRUE(post(block->control_in, "<resume/>"));
  EXPECT_TRUE(wait_for([&] { return shared->progress > held; }, 3));
  EXPECT_TRUE(wait_for([&] { return process_state(grandchild) != 'T'; }, 2));

  // The resume message must have been taken first, since a post into a full slot fails.
  ASSERT_TRUE(wait_for([&] { return !block->control_in.full; }, 2));
  ASSERT_TRUE(post(block->control_in, "<quit/>"));
  int status = 0;
  // Polled instead of waited for, so that a worker which ignores the quit fails the test without
  // blocking it.
  ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5));
  EXPECT_EQ(exit_code(status), 0);
  // Managed descendants are terminated on the way out.
  EXPECT_TRUE(
      wait_for([&] { return kill(grandchild, 0) != 0 || process_state(grandchild) == 'Z'; }, 2));
  // Cleans up in case the grandchild outlived the worker, since the expectation above does not
  // stop the test.
  kill(grandchild, SIGKILL);
  munmap(block, sizeof(CLIENT_SHM));
  munmap(memory, sizeof(SHARED));
}

TEST_F(SlotProcessTest, SegfaultEndsWith193AndATrace) {
  make_client(kMappedClient);
  int status = run_in_slot([] {
    zoren_start_api(driver_api_options());
    // A page without any access rights makes the write below fault for certain, and volatile keeps
    // the compiler from dropping it.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  });
  // 193 is a normal exit made by the runtime after its report. A process killed by the signal
  // itself would give -1 here.
  EXPECT_EQ(exit_code(status), 193);
  std::string log = file("stderr.txt");
  EXPECT_NE(log.find("SIGSEGV: segmentation violation\nStack trace ("), std::string::npos) << log;
  EXPECT_NE(log.find("\nExiting...\n"), std::string::npos);
}

}  // namespace
