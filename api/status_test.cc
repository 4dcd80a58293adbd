#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_state.h"
#include "api/api_testutil.h"
#include "codes/error_codes.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

namespace {

// Gives each test a fresh api_state attached to its own block. The order matters at the end: the
// state is global and outlives the fixture, so it must let go of block_ before that member is
// destroyed.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_api_state(driver_api_options(), &block_); }
  // A reset with a null block drops the pointer to block_ and leaves the state standalone for
  // whatever test runs next.
  void TearDown() override { reset_api_state(driver_api_options(), nullptr); }

  // Reads a slot as the client would, which also empties it, so a second call returns "" unless
  // something was posted in between. An empty slot and an empty message look the same here.
  std::string client_takes(MESSAGE_CHANNEL& slot) {
    char text[kMsgBufferSize];
    return take(slot, text) ? std::string(text) : std::string();
  }

  // Value-initialised, so the slots start zeroed and count as empty.
  CLIENT_SHM block_{};
};

TEST_F(StatusTest, ReportCarriesItsElementLines) {
  struct CASE {
    int other_pid;
    double sent, received;
    const char* expected_tail;
  };
  // An optional element is left out only when its value is exactly zero. The rows with -2 bytes
  // and pid -1 show that negative values are still written, so the condition is "not zero" and not
  // "positive".
  const CASE cases[] = {
      {0, 0, 0, ""},
      {4711, 0, 0, "<other_pid>4711</other_pid>\n"},
      {0, 1536, 0, "<bytes_sent>1536.000000</bytes_sent>\n"},
      {0, -2, 0.5,
       "<bytes_sent>-2.000000</bytes_sent>\n<bytes_received>0.500000</bytes_received>\n"},
      {-1, 0, 1e300, nullptr},
  };
  for (const CASE& c : cases) {
    ASSERT_EQ(zoren_report_status(1234.56, 1000, 0.5, c.other_pid, c.sent, c.received), 0);
    std::string message = client_takes(block_.status_out);
    // The three leading elements are present in each full report and use exponent notation, while
    // the optional byte counts use plain decimals: 1234.56 becomes 1.234560e+03, but 1536 becomes
    // 1536.000000.
    std::string head =
        "<current_cpu_time>1.234560e+03</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+03</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n";
    // rfind with position 0 can match only at the start, so this is a prefix test. It must be an
    // ASSERT, since the substr calls below rely on the message being at least as long as head.
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    // A null tail marks the row whose digits are not spelled out: 1e300 in plain decimals has 301
    // digits before the point, so only both ends of the element are compared.
    if (c.expected_tail) {
      EXPECT_EQ(message.substr(head.size()), c.expected_tail);
    } else {
      // A huge byte count still yields complete elements.
      EXPECT_NE(message.find("<other_pid>-1</other_pid>\n<bytes_received>1"), std::string::npos);
      // The closing tag has 17 characters and the newline makes 18. A message cut by a buffer that
      // is too small would fail here.
      EXPECT_EQ(message.substr(message.size() - 18), "</bytes_received>\n");
    }
  }
  ASSERT_EQ(zoren_report_basic_status(1, 2, 0.25), 0);
  EXPECT_EQ(client_takes(block_.status_out),
            "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n");
}

// The slot holds one message. The second report is refused and not merged or swapped in, so the
// client still reads 0.1, and once it has done so the slot accepts the third report.
TEST_F(StatusTest, FullStatusSlotGives103AndKeepsTheWaitingReport) {
  ASSERT_EQ(zoren_report_basic_status(1, 1, 0.1), 0);
  EXPECT_EQ(zoren_report_basic_status(2, 2, 0.2), kErrWrite);
  EXPECT_NE(client_takes(block_.status_out).find("1.000000e-01"), std::string::npos);
  EXPECT_EQ(zoren_report_basic_status(3, 3, 0.3), 0);
}

// The block stays attached here, so the empty slots at the end show that the standalone flag alone
// is enough to hold messages back. Callers still get success, which lets an application run
// unchanged without a client.
TEST_F(StatusTest, StandaloneReportsSucceedWithoutTouchingTheBlock) {
  api_state.standalone = true;
  EXPECT_EQ(zoren_report_status(1, 1, 1, 99, 1, 1), 0);
  EXPECT_EQ(zoren_report_basic_status(1, 1, 1), 0);
  EXPECT_TRUE(post_periodic_status(1, 1));
  zoren_publish_graphics_url("http://localhost:80");
  zoren_publish_desktop_addr("localhost:1");
  // A standalone publication is not even marked as pending, so post_publications has nothing to
  // send later.
  EXPECT_FALSE(api_state.graphics_url_pending);
  EXPECT_FALSE(api_state.desktop_addr_pending);
  post_publications();
  EXPECT_EQ(client_takes(block_.status_out), "");
  EXPECT_EQ(client_takes(block_.graphics_out), "");
}

// A runtime that did not start has no block although it is not standalone;
// no call may reach for the block then.
TEST_F(StatusTest, RuntimeWithoutABlockSendsNothingAndDoesNotCrash) {
  reset_api_state(driver_api_options(), nullptr);
  // The reset with a null block makes the state standalone, so the flag is cleared by hand to
  // reach the combination under test.
  api_state.standalone = false;
  EXPECT_EQ(zoren_report_status(1, 1, 1, 99, 1, 1), 0);
  EXPECT_EQ(zoren_report_basic_status(1, 1, 1), 0);
  EXPECT_TRUE(post_periodic_status(1, 1));
  zoren_publish_graphics_url("http://localhost:80");
  post_publications();
  api_state.trickle_up_notice = true;
  // Ten ticks are needed because notices and publications are handled only on ticks divisible by
  // 10; fewer would return before reaching that code.
  for (int tick = 0; tick < 10; ++tick) timer_tick();
  EXPECT_TRUE(api_state.trickle_up_notice) << "a notice without a client stays pending";
}

// The limit applies to the published text and not to the message: 400 characters are cut to 255,
// and the tags are added around them in full.
TEST_F(StatusTest, PublicationsKeepAtMost255Characters) {
  std::string long_url(400, 'u');
  zoren_publish_graphics_url(long_url.c_str());
  post_publications();
  EXPECT_EQ(client_takes(block_.graphics_out),
            "<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>");
}

// fraction_done is relative to the range from start to end: 0.2 + 0.5 * (0.6 - 0.2) = 0.4. Until a
// fraction has been set, the element is left out, as the first message shows.
TEST_F(StatusTest, PeriodicStatusScalesTheFraction) {
  api_state.fraction_done_start = 0.2;
  api_state.fraction_done_end = 0.6;
  EXPECT_TRUE(post_periodic_status(10, 5));
  EXPECT_EQ(client_takes(block_.status_out),
            "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n");
  api_state.fraction_done = 0.5;
  EXPECT_TRUE(post_periodic_status(10, 5));
  EXPECT_NE(client_takes(block_.status_out).find("<fraction_done>4.000000e-01</fraction_done>\n"),
            std::string::npos);
  // The slot was emptied just above, so this report fills it and the next one finds it full.
  ASSERT_TRUE(post_periodic_status(1, 1));
  EXPECT_FALSE(post_periodic_status(2, 2));  // slot full: dropped
}

TEST_F(StatusTest, CheckpointDoneReportsCpuTimeFromTheCurrentInitData) {
  api_state.api_init_data.wu_cpu_time = 500;
  api_state.start_cpu_base = 20;  // the periodic status's base, not this one
  api_state.ready_to_checkpoint = true;
  ASSERT_TRUE(zoren_should_checkpoint());
  double before = process_cpu_seconds();
  EXPECT_EQ(zoren_checkpoint_done(), 0);
  double after = process_cpu_seconds();
  // The process's CPU time at the call, not a sample taken earlier.
  EXPECT_GE(api_state.last_checkpoint_cpu_time, 500 + before);
  EXPECT_LE(api_state.last_checkpoint_cpu_time, 500 + after);
  EXPECT_DOUBLE_EQ(api_state.last_cpu_time, api_state.last_checkpoint_cpu_time);
  EXPECT_EQ(api_state.critical_depth, 0);
  EXPECT_FALSE(api_state.ready_to_checkpoint);
  // An unmatched leave never drives the depth negative.
  leave_critical_section();
  EXPECT_EQ(api_state.critical_depth, 0);
}

// CPU seconds one thread has used.
double thread_cpu_seconds() {
  struct timespec used;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return used.tv_sec + used.tv_nsec / 1e9;
}

// The figure is the whole process's, whichever thread asks and whichever
// burns the time: here another thread works while this one waits for it.
TEST(ProcessCpuSeconds, CountsTheTimeOfEveryThread) {
  constexpr double kBurnSeconds = 0.2;
  double before = process_cpu_seconds();
  double burned = 0;
  std::thread worker([&burned] {
    volatile unsigned spin = 0;
    while (thread_cpu_seconds() < kBurnSeconds) spin = spin + 1;
    burned = thread_cpu_seconds();
  });
  worker.join();
  double after = process_cpu_seconds();
  // The process's figures are kept in clock ticks, hence the allowance.
  EXPECT_GE(after - before, burned - 0.05) << "before " << before << ", after " << after;
}

// "HH:MM:SS" with plausible digits.
bool looks_like_clock(const std::string& text) {
  // The length is tested first, which keeps the fixed indexes below within the string.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  for (int i : {0, 1, 3, 4, 6, 7}) {
    // The cast is required: isdigit is undefined for negative values other than EOF, and plain
    // char may be signed.
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // The characters are known to be digits by now, so text order equals number order: "23" passes
  // and "24" does not. Seconds may start with 6, which leaves room for a leap second.
  return text.substr(0, 2) < "24" && text[3] < '6' && text[6] < '7';
}

TEST(TimePrefix, FormatAndTruncation) {
  char prefix[256];
  std::string text = api_time_prefix(prefix, sizeof prefix);
  EXPECT_TRUE(looks_like_clock(text.substr(0, 8))) << text;
  EXPECT_EQ(text.substr(8), " (" + std::to_string(getpid()) + "):");
  char tiny[6];
  api_time_prefix(tiny, sizeof tiny);
  // Six bytes hold "HH:MM" and the terminator, so the prefix is cut to fit and stays a valid
  // string.
  EXPECT_EQ(strlen(tiny), 5u);
  EXPECT_EQ(tiny[2], ':');
}

// The fraction is cut off, not rounded, and a result below 1 falls back to 300: 59.9 gives 59,
// while 0.5 would give 0 and so gives 300. NaN and negative periods take the same fallback. 1e300
// is capped at INT_MAX, since converting a double outside the range of int is undefined.
TEST(CheckpointPeriod, WholeSecondsWith300ForNonsense) {
  struct CASE {
    double period;
    int seconds;
  };
  const CASE cases[] = {{59.9, 59}, {1, 1},     {3600, 3600},     {0, 300},        {0.5, 300},
                        {-5, 300},  {NAN, 300}, {1e300, INT_MAX}, {-INFINITY, 300}};
  for (const CASE& c : cases) {
    api_state.api_init_data.checkpoint_period = c.period;
    EXPECT_EQ(checkpoint_period_seconds(), c.seconds) << c.period;
  }
  // No fixture resets the state after this test, so the last odd period is replaced by a plain
  // one.
  api_state.api_init_data.checkpoint_period = 300;
}

// Runs each test inside its own temporary directory, so that trickle_up.xml and the queue file
// start out absent and do not leak into the next test.
class TrickleUpTest : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(working_dir_.enter(dir_.path));
  }
  // Undoes SetUp in reverse: the directory is left before it is removed, and the state is reset
  // last.
  void TearDown() override {
    ASSERT_TRUE(working_dir_.leave());
    ASSERT_TRUE(dir_.remove());
    StatusTest::TearDown();
  }
  TEMP_DIR dir_{"api_test"};
  WORKING_DIR_SCOPE working_dir_;
};

// A second trickle-up never replaces one the client may not have read: it
// waits until the notice of the first was taken and the slot stayed empty
// for 2 s. Every message stays in the queue file until its notice was seen
// taken; the head's line says when its notice was posted.
TEST_F(TrickleUpTest, LaterTrickleUpsWaitUntilTheClientTookTheLastOne) {
  api_state.client_pid = getpid();
  EXPECT_EQ(zoren_send_trickle_up("cpu_time", ""), 0);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>cpu_time</variety>\n");
  EXPECT_EQ(zoren_send_trickle_up("a<b&c", "<x>1 & 2</x>"), 0);
  EXPECT_EQ(zoren_send_trickle_up("third", "3"), 0);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>cpu_time</variety>\n");
  const std::string rest = "5 12\na<b&c<x>1 & 2</x>\n5 1\nthird3\n";
  EXPECT_EQ(read_text_file("zoren_trickle_up_queue"), "8 0\ncpu_time\n" + rest);
  run_ticks(10);
  EXPECT_EQ(read_text_file("zoren_trickle_up_queue"), "8 0 posted\ncpu_time\n" + rest);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "<have_new_trickle_up/>\n");
  // Taken; the slot must stay empty 2 s before the next is written.
  run_ticks(20);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>cpu_time</variety>\n");
  EXPECT_EQ(read_text_file("zoren_trickle_up_queue"), rest);
  run_ticks(10);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>a<b&c</variety>\n<x>1 & 2</x>");
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "<have_new_trickle_up/>\n");
  run_ticks(40);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>third</variety>\n3");
  EXPECT_EQ(read_text_file("zoren_trickle_up_queue"), "5 1 posted\nthird3\n");
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "<have_new_trickle_up/>\n");
  run_ticks(10);
  EXPECT_FALSE(std::ifstream("zoren_trickle_up_queue").good()) << "an empty queue leaves no file";
  run_ticks(40);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "");
}

// A notice the client has not taken yet holds the queue as long as it waits.
TEST_F(TrickleUpTest, UntakenNoticeHoldsTheQueue) {
  api_state.client_pid = getpid();
  ASSERT_EQ(zoren_send_trickle_up("one", "1"), 0);
  ASSERT_EQ(zoren_send_trickle_up("two", "2"), 0);
  // Ten seconds, well beyond the 2 s wait, which does not begin while the notice is still in the
  // slot.
  run_ticks(100);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>one</variety>\n1");
  EXPECT_EQ(client_takes(block_.trickle_up_out), "<have_new_trickle_up/>\n");
  run_ticks(40);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>two</variety>\n2");
}

// A run killed at any step of a message's delivery, then started again with
// the client's block as it was: the restart goes on from what the queue file
// and the slot say, and the client sees every message, in order; a message
// whose notice it may have taken may come twice, no other.
TEST_F(TrickleUpTest, RestartGoesOnFromEachStepOfADelivery) {
  struct CASE {
    const char* moment;
    int seconds_before_kill;  // whole seconds of ticks after the two sends
    bool client_took_before_kill;
    bool block_kept;  // the client keeps its block (else a fresh one)
    // What the client reads after each notice it takes, in both runs.
    std::vector<std::string> reads;
  };
  const std::string one = "<variety>one</variety>\n1", two = "<variety>two</variety>\n2";
  const CASE cases[] = {
      {"after writing the file", 0, false, false, {one, two}},
      {"after posting the notice, fresh block", 1, false, false, {one, two}},
      {"after posting the notice, block kept", 1, false, true, {one, two}},
      {"after the client took it", 1, true, false, {one, one, two}},
      {"after recording it taken", 2, true, false, {one, two}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.moment);
    unlink("zoren_trickle_up_queue");
    unlink("trickle_up.xml");
    block_ = CLIENT_SHM{};
    reset_api_state(driver_api_options(), &block_);
    api_state.client_pid = getpid();
    std::vector<std::string> reads;
    auto client_reads = [&] {
      if (client_takes(block_.trickle_up_out).empty()) return;
      reads.push_back(read_text_file("trickle_up.xml"));
    };
    ASSERT_EQ(zoren_send_trickle_up("one", "1"), 0);
    ASSERT_EQ(zoren_send_trickle_up("two", "2"), 0);
    for (int second = 0; second < c.seconds_before_kill; ++second) {
      run_ticks(10);
      if (second == 0 && c.client_took_before_kill) client_reads();
    }
    // Killed; the next run finds the files, and the block as the client
    // left it.
    if (!c.block_kept) block_ = CLIENT_SHM{};
    reset_api_state(driver_api_options(), &block_);
    api_state.client_pid = getpid();
    load_trickle_queue();
    for (int second = 0; second < 20; ++second) {
      run_ticks(10);
      client_reads();
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_FALSE(std::ifstream("zoren_trickle_up_queue").good());
  }
}

// The queue file of an earlier version held only what waited behind the
// message in the file, whose notice was then already raised: those are sent
// in order, after that file's 2 s.
TEST_F(TrickleUpTest, QueueFileWithoutAPostedHeadStartsFromItsFirstMessage) {
  api_state.client_pid = getpid();
  write_text_file("trickle_up.xml", "<variety>earlier</variety>\n");
  write_text_file("zoren_trickle_up_queue", "3 1\none1\n3 1\ntwo2\n");
  load_trickle_queue();
  ASSERT_EQ(api_state.trickle_queue.size(), 2u);
  run_ticks(10);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>earlier</variety>\n");
  run_ticks(20);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>one</variety>\n1");
  run_ticks(10);
  EXPECT_EQ(client_takes(block_.trickle_up_out), "<have_new_trickle_up/>\n");
  run_ticks(40);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>two</variety>\n2");
}

// The queue is bounded in messages and bytes behind the one in the file;
// what does not fit is refused (the caller says what becomes of it), and a
// queue file that is cut or garbled loses only its rest.
TEST_F(TrickleUpTest, QueueIsBounded) {
  api_state.client_pid = getpid();
  ASSERT_EQ(zoren_send_trickle_up("first", ""), 0);
  int refused = 0;
  for (int i = 0; i < 20; ++i) refused += zoren_send_trickle_up("v", "t") == kErrBufferOverflow;
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(zoren_send_trickle_up("big", std::string(70000, 'x').c_str()), kErrBufferOverflow);
  EXPECT_EQ(api_state.trickle_queue.size(), 17u);

  // A message longer than the byte bound still goes when nothing waits.
  reset_api_state(driver_api_options(), &block_);
  api_state.client_pid = getpid();
  unlink("zoren_trickle_up_queue");
  ASSERT_EQ(zoren_send_trickle_up("first", ""), 0);
  EXPECT_EQ(zoren_send_trickle_up("big", std::string(70000, 'x').c_str()), 0);
  EXPECT_EQ(zoren_send_trickle_up("small", "s"), kErrBufferOverflow);

  for (const char* garbled :
       {"3 1\nabcd\n9 9\nshort", "x y\n", "1 99999999\nv\n", "3 1\nabcd\n1 1 posted\nxy\n"}) {
    std::ofstream("zoren_trickle_up_queue") << garbled;
    load_trickle_queue();
    EXPECT_LE(api_state.trickle_queue.size(), 1u) << garbled;
  }
  std::ofstream("zoren_trickle_up_queue") << "3 1\nabcd\n9 9\nshort";
  load_trickle_queue();
  ASSERT_EQ(api_state.trickle_queue.size(), 1u);
  EXPECT_EQ(api_state.trickle_queue[0].variety, "abc");
  EXPECT_EQ(api_state.trickle_queue[0].text, "d");
}

TEST_F(TrickleUpTest, StandaloneWritesTheFileButNeverNotifies) {
  // Without a block the runtime is standalone. The file is still written, but the notice stays
  // pending because there is no slot for it.
  reset_api_state(driver_api_options(), nullptr);
  EXPECT_EQ(zoren_send_trickle_up("v", "t"), 0);
  EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>v</variety>\nt");
  run_ticks(20);
  EXPECT_TRUE(api_state.trickle_up_notice);
}

TEST_F(TrickleUpTest, UnopenableFileGives108AndNoNotice) {
  // A directory of that name makes opening the file for writing fail whatever the user's rights
  // are, which a read-only file would not do for root.
  ASSERT_EQ(mkdir("trickle_up.xml", 0700), 0);
  EXPECT_EQ(zoren_send_trickle_up("v", "t"), kErrFopen);
  EXPECT_FALSE(api_state.trickle_up_notice);
}

TEST_F(TrickleUpTest, ShortWriteGives103AndNoNotice) {
  // A file size limit of 0 accepts the open and fails every write, as a
  // full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit no_space = old_limit;
  no_space.rlim_cur = 0;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_space), 0);
  int result = zoren_send_trickle_up("v", "some text");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, kErrWrite);
  EXPECT_FALSE(api_state.trickle_up_notice);
}

}  // namespace
