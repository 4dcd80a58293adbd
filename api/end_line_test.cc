// The closing line: its form, and the ends that the API decides itself.
#include "api/end_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "api/api_state.h"
#include "api/api_testutil.h"
#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "sys/clock.h"

namespace {

TEST(EndLineFormat, FieldsInTheirOrder) {
  struct CASE {
    END_LINE_FIELDS fields;
    const char* line;
  };
  auto fields = [](int reason, const char* detail, int delay, int status, double run, double cpu,
                   int checkpoints) {
    END_LINE_FIELDS f;
    f.reason = reason;
    f.detail = detail;
    f.restart_delay = delay;
    f.status = status;
    f.run_seconds = run;
    f.cpu_seconds = cpu;
    f.checkpoints = checkpoints;
    return f;
  };
  const CASE cases[] = {
      {fields(kJobEndPrematureShutdown, "the guest powered off at 15 s of 60 s", -1, 194, 15, 1.2,
              0),
       "Job ended: premature shutdown (the guest powered off at 15 s of 60 s); exit status 194; "
       "run time 15 s; CPU time 1.2 s; 0 checkpoints\n"},
      {fields(kJobEndQuit, "", 86400, 0, 3600.4, 3599.6, 1),
       "Job ended: quit by the client; restart in 86400 s; exit status 0; run time 3600 s; CPU "
       "time 3600 s; 1 checkpoint\n"},
      // A detail from elsewhere stays on the one line.
      {fields(kJobEndHypervisorSilent, "no answer\nfrom VBoxSVC", 86400, 0, 0, 0, 2),
       "Job ended: VirtualBox not answering (no answer from VBoxSVC); restart in 86400 s; exit "
       "status 0; run time 0.0 s; CPU time 0.0 s; 2 checkpoints\n"},
      // Figures that make no sense show as 0; a reason outside the words as unknown.
      // The client receives only the low byte; beside a status that differs
      // from it the line says what it sees.
      {fields(999, "", -1, kExitHypervisorFailure, -5, 1.0 / 0.0, 0),
       "Job ended: unknown; exit status -148 (the client sees 108); run time 0.0 s; CPU time "
       "0.0 s; 0 checkpoints\n"},
      {fields(kJobEndStartFailed, "", -1, static_cast<int>(0x80bb0100u), 0, 0, 0),
       "Job ended: VM start failed; exit status -2135228160 (the client sees 1); run time 0.0 s; "
       "CPU time 0.0 s; 0 checkpoints\n"},
      {fields(kJobEndFinished, "", -1, 256, 0, 0, 0),
       "Job ended: finished; exit status 256 (the client sees 1); run time 0.0 s; CPU time 0.0 "
       "s; 0 checkpoints\n"},
  };
  for (const CASE& c : cases) EXPECT_EQ(format_end_line(c.fields), c.line);
  END_LINE_FIELDS left = fields(kJobEndComplete, "", -1, 0, 20, 1, 1);
  left.trickle_ups_left = 2;
  EXPECT_EQ(format_end_line(left),
            "Job ended: job complete; exit status 0; run time 20 s; CPU time 1.0 s; 1 "
            "checkpoint; 2 trickle-ups not delivered\n");
}

TEST(EndLineVocabulary, WordsReadBackToTheirReason) {
  for (int reason = 1; reason < kJobEndReasonCount; ++reason) {
    const char* words = job_end_words(reason);
    EXPECT_EQ(job_end_reason_from_words(words, strlen(words)), reason) << words;
    EXPECT_EQ(strpbrk(words, ";("), nullptr) << words;
  }
  EXPECT_EQ(job_end_reason_from_words("quit by the", 11), kJobEndUnset);
}

// The ends the API decides itself, each in a death test. Standard error is
// the death test's, so no diagnostics are started.
class ApiEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_clock(&clock_);
    was_standalone_ = api_state.standalone;
    reset_api_state(API_OPTIONS(), nullptr);
    reset_end_line();
  }
  // The runtime as the tests after these expect it, as after start-up.
  void TearDown() override {
    set_clock(previous_);
    reset_api_state(API_OPTIONS(), nullptr);
    api_state.standalone = was_standalone_;
  }
  SIMULATED_CLOCK clock_;
  CLOCK* previous_ = nullptr;
  bool was_standalone_ = false;
};

TEST_F(ApiEndTest, QuitAndAbortAtTheEndOfACriticalSection) {
  enter_critical_section();
  client_status.quit_requested = 1;
  EXPECT_EXIT(leave_critical_section(), testing::ExitedWithCode(0),
              "Job ended: quit by the client \\(at the end of a critical section\\); exit status "
              "0; run time [0-9.]+ s; CPU time [0-9.]+ s; 0 checkpoints\n");
  client_status.quit_requested = 0;
  client_status.abort_requested = 1;
  EXPECT_EXIT(leave_critical_section(), testing::ExitedWithCode(194),
              "Job ended: aborted by the client \\(at the end of a critical section\\); exit "
              "status 194; ");
}

// The checkpoints are taken in the child, so that the count does not carry
// over into the tests that follow in this process.
TEST_F(ApiEndTest, CheckpointsOfTheRunAreCounted) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 3; ++i) {
          api_state.ready_to_checkpoint = true;
          if (!zoren_should_checkpoint()) _exit(3);
          zoren_checkpoint_done();
        }
        zoren_finish(0);
      },
      testing::ExitedWithCode(0), "; 3 checkpoints\n");
}

TEST_F(ApiEndTest, EndsWithoutAReasonSayWhatTheyAre) {
  EXPECT_EXIT(zoren_finish(0), testing::ExitedWithCode(0),
              "called zoren_finish\\(0\\)\n.*Job ended: finished; exit status 0; ");
  EXPECT_EXIT(zoren_finish(kExitHypervisorFailure), testing::ExitedWithCode(kErrExec & 0xff),
              "Job ended: finished; exit status -148 \\(the client sees 108\\); ");
  EXPECT_EXIT(zoren_temporary_exit(86400, nullptr, false), testing::ExitedWithCode(0),
              "Job ended: temporary exit; restart in 86400 s; exit status 0; ");
}

// exit() keeps only the low byte: a failure whose low byte is 0 would reach
// the client as success, with no marker file to say otherwise.
TEST_F(ApiEndTest, FailuresWhoseLowByteIsZeroExitWithOne) {
  struct CASE {
    int status;
    int exit_code;
  };
  const CASE cases[] = {
      {static_cast<int>(0x80bb0100u), 1}, {INT_MIN, 1}, {256, 1}, {-256, 1},
      {kExitAborted, kExitAborted},       {-1, 255},    {0, 0},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(client_exit_status(c.status), c.exit_code) << c.status;
    if (c.status == 0) continue;
    EXPECT_EXIT(zoren_finish(c.status), testing::ExitedWithCode(c.exit_code),
                "exit status " + std::to_string(c.status))
        << c.status;
  }
}

TEST_F(ApiEndTest, AGivenReasonAndTheWatchedTimesAreUsed) {
  static double run = 42, cpu = 7.5;
  EXPECT_EXIT(
      {
        zoren_watch_job_times(&run, &cpu);
        zoren_set_end_reason(kJobEndGuestOutOfMemory, "detail");
        zoren_finish(kExitGuestOutOfMemory);
      },
      testing::ExitedWithCode(205),
      "Job ended: guest out of memory \\(detail\\); exit status 205; run time 42 s; CPU "
      "time 7.5 s; 0 checkpoints\n");
}

TEST_F(ApiEndTest, TheReturnFromMainWritesItsLine) {
  EXPECT_EXIT(
      {
        zoren_set_end_reason(kJobEndAlreadyComplete, nullptr);
        exit(zoren_end_by_return(kExitAlreadyComplete));
      },
      testing::ExitedWithCode(197), "Job ended: job already complete; exit status 197; ");
}

// With self_suspend the timer thread ends the process through the tick
// handler, which may only write a fixed line.
TEST_F(ApiEndTest, ExitsFromTheTickWriteTheFixedLine) {
  struct CASE {
    const char* control;
    int status;
    const char* line;
  };
  const CASE cases[] = {
      {"<quit/>", 0, "^Job ended: quit by the client; exit status 0\n$"},
      {"<abort/>", 194, "^Job ended: aborted by the client; exit status 194\n$"},
  };
  for (const CASE& c : cases) {
    API_OPTIONS options;
    options.self_suspend = 1;
    options.obey_control = 1;
    reset_api_state(options, nullptr);
    EXPECT_EXIT(
        {
          handle_control_message(c.control);
          timer_signal_handler(SIGALRM);
        },
        testing::ExitedWithCode(c.status), c.line)
        << c.control;
  }
}

}  // namespace
