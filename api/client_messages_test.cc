/*
 * Checks the message readers as pure functions: tables of texts with their expected results, then
 * sequences in which one set of flags passes through several calls, as it does from message to
 * message. Two option sets separate a process that only records requests from one that suspends
 * and ends itself. The last test feeds generated text and checks general properties instead of
 * exact results.
 */
#include "api/client_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

// Each row lists the expected reading in the field order of CASE. The -5 row shows that a sign is
// kept; 1e999 and inf are both refused, one as a range error and the other as not finite.
TEST(HeartbeatText, Readings) {
  struct CASE {
    const char* text;
    bool heartbeat;
    bool has_wss;
    double wss;
    bool has_max_wss;
    double max_wss;
    bool suspend_network;
  };
  const CASE cases[] = {
      {"<heartbeat/>", true, false, 0, false, 0, false},
      {"", false, false, 0, false, 0, false},
      // A wss alone does not count as a heartbeat.
      {"<wss>1e9</wss>", false, true, 1e9, false, 0, false},
      {"<heartbeat/><wss>123.5</wss><max_wss>4096</max_wss>", true, true, 123.5, true, 4096, false},
      // No digits converts to 0 without an error, so 0 is stored.
      {"<wss>abc</wss>", false, true, 0, false, 0, false},
      {"<wss>inf</wss>", false, false, 0, false, 0, false},
      {"<wss>nan</wss>", false, false, 0, false, 0, false},
      {"<wss>1e999</wss>", false, false, 0, false, 0, false},
      {"<max_wss>-5</max_wss>", false, false, 0, true, -5, false},
      {"<heartbeat/><suspend_network/>", true, false, 0, false, 0, true},
      {"<suspend_network />", false, false, 0, false, 0, true},
      {"<suspend_network>1</suspend_network>", false, false, 0, false, 0, true},
      {"<suspend_network>0</suspend_network>", false, false, 0, false, 0, false},
      {"<suspend_network>x</suspend_network>", false, false, 0, false, 0, false},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false, 0, false, 0,
       false},
      // Only the exact empty element is a heartbeat.
      {"<heartbeat>", false, false, 0, false, 0, false},
  };
  for (const CASE& c : cases) {
    HEARTBEAT_READING r = read_heartbeat_text(c.text);
    EXPECT_EQ(r.heartbeat, c.heartbeat) << c.text;
    EXPECT_EQ(r.has_wss, c.has_wss) << c.text;
    if (c.has_wss) {
      EXPECT_EQ(r.wss, c.wss) << c.text;
    }
    EXPECT_EQ(r.has_max_wss, c.has_max_wss) << c.text;
    if (c.has_max_wss) {
      EXPECT_EQ(r.max_wss, c.max_wss) << c.text;
    }
    EXPECT_EQ(r.suspend_network, c.suspend_network) << c.text;
  }
}

// The tests that use these options as they are expect requests to be recorded and nothing more.
API_OPTIONS driver_options() {
  API_OPTIONS options;
  options.slot_owner = 1;
  options.watch_heartbeat = 1;
  options.obey_control = 1;
  return options;
}

// Adds self_suspend, which lets a message suspend or end the process; manage_children decides
// whether descendants are paused and resumed with it.
API_OPTIONS self_suspending_options(bool manage_children) {
  API_OPTIONS options = driver_options();
  options.self_suspend = 1;
  options.manage_children = manage_children ? 1 : 0;
  return options;
}

TEST(ControlText, DriverOptionsOnlyRecordRequests) {
  struct CASE {
    const char* text;
    int depth;
    bool suspended_before;
    bool is_suspended, quit, abort, reread;
  };
  // A suspend is tested before a resume whatever their order in the text, so the row with resume
  // first also ends up running. The quit at depth 2 is recorded at once, since depth matters only
  // with self_suspend. The network_available row matches none of the tags looked for and leaves
  // the flags as they were.
  const CASE cases[] = {
      {"<suspend/>", 0, false, true, false, false, false},
      {"<resume/>", 0, true, false, false, false, false},
      // Suspend and resume in one message leave the task running.
      {"<suspend/><resume/>", 0, false, false, false, false, false},
      {"<resume/><suspend/>", 0, true, false, false, false, false},
      {"<quit/>", 0, false, false, true, false, false},
      {"<quit/>", 2, false, false, true, false, false},
      {"<abort/>", 0, false, false, false, true, false},
      {"<reread_app_info/>", 0, false, false, false, false, true},
      {"<network_available/>", 0, true, true, false, false, false},
      {"<quit/><abort/><reread_app_info/>", 0, false, false, true, true, true},
  };
  for (const CASE& c : cases) {
    // Fresh flags for each row keep a recorded quit or abort from reaching the next one.
    CONTROL_FLAGS flags;
    flags.is_suspended = c.suspended_before;
    CONTROL_EFFECTS effects = apply_control_text(c.text, driver_options(), c.depth, flags);
    EXPECT_EQ(flags.is_suspended, c.is_suspended) << c.text;
    EXPECT_EQ(flags.quit_requested, c.quit) << c.text;
    EXPECT_EQ(flags.abort_requested, c.abort) << c.text;
    EXPECT_EQ(effects.app_info_changed, c.reread) << c.text;
    // Without self_suspend the runtime never ends the process from a message.
    EXPECT_EQ(effects.exit_status, -1) << c.text;
    EXPECT_FALSE(flags.pending_suspend) << c.text;
    EXPECT_FALSE(effects.pause_children || effects.resume_children) << c.text;
  }
}

TEST(ControlText, SelfSuspendDefersInsideCriticalSection) {
  CONTROL_FLAGS flags;
  CONTROL_EFFECTS effects =
      apply_control_text("<suspend/>", self_suspending_options(true), 1, flags);
  EXPECT_FALSE(flags.is_suspended);
  EXPECT_TRUE(flags.pending_suspend);
  EXPECT_FALSE(effects.pause_children);

  // A resume while only pending cancels the pending suspend.
  effects = apply_control_text("<resume/>", self_suspending_options(true), 1, flags);
  EXPECT_FALSE(flags.pending_suspend);
  // No descendant was paused, so none has to be resumed.
  EXPECT_FALSE(effects.resume_children);

  // The same flags go on at depth 0, where the suspend takes effect at once.
  effects = apply_control_text("<suspend/>", self_suspending_options(true), 0, flags);
  EXPECT_TRUE(flags.is_suspended);
  EXPECT_TRUE(effects.pause_children);
  effects = apply_control_text("<resume/>", self_suspending_options(true), 0, flags);
  EXPECT_FALSE(flags.is_suspended);
  EXPECT_TRUE(effects.resume_children);

  // Descendants are left alone unless managed.
  effects = apply_control_text("<suspend/>", self_suspending_options(false), 0, flags);
  EXPECT_TRUE(flags.is_suspended);
  EXPECT_FALSE(effects.pause_children);
}

TEST(ControlText, HeldBackQuitAndAbortAreRetriedByLaterMessages) {
  API_OPTIONS options = self_suspending_options(false);
  CONTROL_FLAGS flags;
  // At depth 1 the abort is recorded, but -1 says that no exit is asked for yet.
  EXPECT_EQ(apply_control_text("<abort/>", options, 1, flags).exit_status, -1);
  EXPECT_TRUE(flags.abort_requested);
  // Any later message, once the section is closed, carries the abort out.
  EXPECT_EQ(apply_control_text("<network_available/>", options, 0, flags).exit_status, 194);

  CONTROL_FLAGS quitting;
  EXPECT_EQ(apply_control_text("<quit/>", options, 3, quitting).exit_status, -1);
  // Even an empty message will do: the recorded flag alone leads to the exit, here with status 0.
  EXPECT_EQ(apply_control_text("", options, 0, quitting).exit_status, 0);

  // Quit is tested first; a reread after it in the same message is not seen.
  CONTROL_FLAGS both;
  CONTROL_EFFECTS effects =
      apply_control_text("<abort/><quit/><reread_app_info/>", options, 0, both);
  // Status 0 and not 194: the quit returns before the abort is looked at, although the abort comes
  // first in the text.
  EXPECT_EQ(effects.exit_status, 0);
  EXPECT_FALSE(effects.app_info_changed);
}

// Arbitrary bytes and overlong texts: no crash, and the results stay sane.
TEST(ClientMessages, SurviveArbitraryText) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  // Whole tags, parts of tags and parts of numbers, so that joined pieces often come close to real
  // messages. Two 1e308 pieces right after a wss tag read as 1e3081, which is out of range.
  const char* pieces[] = {
      "<heartbeat/>", "<wss>", "<max_wss>", "<suspend_network", "/>",        ">",       "<",
      "1e308",        "-",     "0x",        "<suspend/>",       "<resume/>", "<quit/>", "<abort/>",
      "&amp;",        "\xff"};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    int parts = random() % 40;
    for (int i = 0; i < parts; ++i) {
      if (random() % 3 == 0) {
        // Values 1 to 255: a zero byte would end the C string early.
        text.push_back(static_cast<char>(1 + random() % 255));
      } else {
        text += pieces[random() % (sizeof pieces / sizeof *pieces)];
      }
    }
    if (text.size() > 1022) text.resize(1022);
    HEARTBEAT_READING r = read_heartbeat_text(text.c_str());
    if (r.has_wss) {
      EXPECT_TRUE(std::isfinite(r.wss));
    }
    if (r.has_max_wss) {
      EXPECT_TRUE(std::isfinite(r.max_wss));
    }
    CONTROL_FLAGS flags;
    CONTROL_EFFECTS effects =
        apply_control_text(text.c_str(), self_suspending_options(true), random() % 2, flags);
    EXPECT_TRUE(effects.exit_status == -1 || effects.exit_status == 0 ||
                effects.exit_status == 194);
    // Holds because each round starts with clear flags and applies one message: depth 1 can set
    // only pending_suspend, depth 0 only is_suspended.
    EXPECT_FALSE(flags.is_suspended && flags.pending_suspend);
  }
}

}  // namespace
