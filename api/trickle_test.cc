// The finish's wait for queued trickle-ups, run through the clock seam: a
// clock whose sleeps run the timer's ticks and a client that takes notices
// as each case says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "api/api_state.h"
#include "api/api_testutil.h"
#include "api/end_line.h"
#include "sys/clock.h"
#include "sys/stop_request.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

namespace {

// Each 0.1 s slept is one timer tick, after which the client has its turn.
struct TICKING_CLOCK : SIMULATED_CLOCK {
  std::function<void()> client;
  void sleep(double seconds) override {
    for (double left = seconds; left > 1e-9; left -= 0.1) {
      SIMULATED_CLOCK::sleep(left < 0.1 ? left : 0.1);
      timer_tick();
      if (client) client();
    }
  }
};

// A client that takes a waiting notice at most once every `every` seconds,
// from `from` until `until` (seconds since the wait began).
struct CLIENT_PACE {
  double from, every, until;
};

class TrickleDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(working_dir_.enter(dir_.path));
    previous_ = set_clock(&clock_);
    reset_api_state(driver_api_options(), &block_);
    api_state.client_pid = getpid();
    reset_end_line();
  }
  void TearDown() override {
    set_stop_check(nullptr);
    set_clock(previous_);
    reset_api_state(driver_api_options(), nullptr);
    ASSERT_TRUE(working_dir_.leave());
    ASSERT_TRUE(dir_.remove());
  }

  void queue(int messages) {
    for (int i = 0; i < messages; ++i) {
      ASSERT_EQ(zoren_send_trickle_up(("m" + std::to_string(i)).c_str(), "text"), 0);
    }
  }

  // Installs the client; returns where it notes what it took and when.
  void play_client(const CLIENT_PACE& pace, double start) {
    clock_.client = [this, pace, start] {
      double now = clock_.monotonic() - start;
      if (now < pace.from || now > pace.until || now < next_take_) return;
      char text[kMsgBufferSize];
      if (!take(block_.trickle_up_out, text)) return;
      taken_ += 1;
      last_take_ = now;
      next_take_ = now + pace.every;
    };
  }

  TEMP_DIR dir_{"trickle_drain_test"};
  WORKING_DIR_SCOPE working_dir_;
  TICKING_CLOCK clock_;
  CLOCK* previous_ = nullptr;
  CLIENT_SHM block_{};
  int taken_ = 0;
  double last_take_ = 0, next_take_ = 0;
};

constexpr double kNever = 1e9;

// The wait goes on as long as the client keeps taking notices, ends 30 s
// after the last one it took, and never lasts more than 120 s.
TEST_F(TrickleDrainTest, WaitsWhileTheClientTakesNoticesWithinItsLimits) {
  struct CASE {
    const char* name;
    int messages;
    CLIENT_PACE pace;
    int result;
  };
  const CASE cases[] = {
      {"takes each at once", 5, {0, 0, kNever}, kDrainDelivered},
      {"takes none", 3, {kNever, 0, kNever}, kDrainIdle},
      {"starts taking after 20 s", 4, {20, 0, kNever}, kDrainDelivered},
      {"takes all there is for 40 s, then stops", 17, {0, 0, 40}, kDrainIdle},
      {"takes one every 25 s", 8, {0, 25, kNever}, kDrainTooLong},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("zoren_trickle_up_queue");
    block_ = CLIENT_SHM{};
    reset_api_state(driver_api_options(), &block_);
    api_state.client_pid = getpid();
    taken_ = 0;
    last_take_ = next_take_ = 0;
    clock_.client = nullptr;
    queue(c.messages);
    double start = clock_.monotonic();
    play_client(c.pace, start);
    int result = drain_trickle_queue(30, 120);
    double waited = clock_.monotonic() - start;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(static_cast<int>(trickle_ups_left().size()), c.messages - taken_);
    switch (c.result) {
      case kDrainDelivered:
        EXPECT_EQ(taken_, c.messages);
        EXPECT_LT(waited, 120);
        break;
      case kDrainIdle:
        // The last notice seen taken is at most a second after the take.
        EXPECT_GE(waited, last_take_ + 30);
        EXPECT_LE(waited, last_take_ + 31.5);
        break;
      case kDrainTooLong:
        EXPECT_GE(waited, 120);
        EXPECT_LE(waited, 120.5);
        EXPECT_GT(taken_, 0);
        break;
    }
  }
}

TEST_F(TrickleDrainTest, AStopEndsTheWaitAtOnce) {
  queue(2);
  set_stop_check([] { return true; });
  double start = clock_.monotonic();
  EXPECT_EQ(drain_trickle_queue(30, 120), kDrainStopped);
  EXPECT_LT(clock_.monotonic() - start, 0.5);
}

// What the finish leaves is named one line each, "sent" for the message
// whose notice was posted, and counted in the closing line.
TEST_F(TrickleDrainTest, FinishNamesWhatIsLeft) {
  queue(2);
  EXPECT_EXIT(zoren_finish(0), testing::ExitedWithCode(0),
              "Trickle-up of variety m0 not delivered \\(sent, its notice not taken\\)\\.\n"
              ".*Trickle-up of variety m1 not delivered \\(queued\\)\\.\n"
              ".*called zoren_finish\\(0\\)\n"
              ".*Job ended: finished; exit status 0; .*; 0 checkpoints; 2 trickle-ups not "
              "delivered\n");
}

}  // namespace
