#include "testclient/client_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testclient/client_run.h"

namespace {

TEST(ScriptLine, Actions) {
  struct CASE {
    const char* line;
    EVENT_KIND kind;
    double at;
    const char* text;
  };
  const CASE cases[] = {
      {"1.5 suspend", EVENT_KIND::kControl, 1.5, "<suspend/>"},
      {"2 quit", EVENT_KIND::kControl, 2, "<quit/>"},
      {"0 abort", EVENT_KIND::kControl, 0, "<abort/>"},
      {"3 control <suspend/>\\n<resume/>", EVENT_KIND::kControl, 3, "<suspend/>\n<resume/>"},
      {"\t4   resume  ", EVENT_KIND::kControl, 4, "<resume/>"},
      {"5 hold status_out", EVENT_KIND::kHold, 5, "status_out"},
      {"6 drain graphics_out\r", EVENT_KIND::kDrain, 6, "graphics_out"},
      {"7 die", EVENT_KIND::kDie, 7, ""},
      {"8 exit", EVENT_KIND::kExitClient, 8, ""},
      {"0 kill-on trickle-notice", EVENT_KIND::kKillOn, 0, "trickle-notice"},
  };
  for (const CASE& c : cases) {
    SCRIPT_EVENT event;
    bool is_event = false;
    std::string error;
    ASSERT_TRUE(parse_script_line(c.line, event, is_event, error)) << c.line << ": " << error;
    ASSERT_TRUE(is_event) << c.line;
    EXPECT_EQ(event.kind, c.kind) << c.line;
    EXPECT_EQ(event.at, c.at) << c.line;
    EXPECT_EQ(event.text, c.text) << c.line;
  }
}

// One SCRIPT_EVENT is reused for all four lines, so the parser must write the fields of each kind
// itself: "heartbeat stop" has to clear the flag that "network suspend" has just set. The flag is
// true for "suspend" but false for "stop", since its meaning depends on the kind.
TEST(ScriptLine, FlagsNumbersAndAssignments) {
  SCRIPT_EVENT event;
  bool is_event = false;
  std::string error;
  ASSERT_TRUE(parse_script_line("1 network suspend", event, is_event, error));
  EXPECT_EQ(event.kind, EVENT_KIND::kNetwork);
  EXPECT_TRUE(event.flag);
  ASSERT_TRUE(parse_script_line("1 heartbeat stop", event, is_event, error));
  EXPECT_EQ(event.kind, EVENT_KIND::kHeartbeats);
  EXPECT_FALSE(event.flag);
  ASSERT_TRUE(parse_script_line("1 max_wss 1e9", event, is_event, error));
  EXPECT_EQ(event.kind, EVENT_KIND::kMaxWss);
  EXPECT_EQ(event.number, 1e9);
  // Arguments are split at blanks and kept as text, with the section prefix "prefs." still
  // attached.
  ASSERT_TRUE(parse_script_line("1 reread checkpoint_period=60 prefs.cpu_usage_limit=50", event,
                                is_event, error));
  EXPECT_EQ(event.kind, EVENT_KIND::kReread);
  EXPECT_EQ(event.assignments,
            (std::vector<std::string>{"checkpoint_period=60", "prefs.cpu_usage_limit=50"}));
}

TEST(ScriptLine, BlankAndCommentLinesAreNoEvents) {
  for (const char* line : {"", "   ", "# 1 quit", "\t#x"}) {
    SCRIPT_EVENT event;
    // Starts as true so that the check below proves the parser clears it.
    bool is_event = true;
    std::string error;
    EXPECT_TRUE(parse_script_line(line, event, is_event, error)) << line;
    EXPECT_FALSE(is_event) << line;
  }
}

TEST(ScriptLine, FaultsAreReported) {
  for (const char* line :
       {"x quit", "-1 quit", "1", "1 dance", "1 control", "1 network up", "1 wss many",
        "1 hold control_in", "1 reread nothing", "1 reread bogus.x=1", "inf quit", "1e999 quit",
        "1 kill-on", "1 kill-on checkpoint"}) {
    SCRIPT_EVENT event;
    bool is_event = false;
    std::string error;
    EXPECT_FALSE(parse_script_line(line, event, is_event, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(ClientArgs, OptionsProgramAndEventOrder) {
  CLIENT_CONFIG config;
  std::string error;
  ASSERT_TRUE(parse_client_args({"--slot",
                                 "/tmp/s",
                                 "--shm",
                                 "sysv",
                                 "--init",
                                 "slot=3",
                                 "--host",
                                 "p_ncpus=4",
                                 "--prefs",
                                 "cpu_usage_limit=50",
                                 "--proxy",
                                 "socks_server_name=x",
                                 "--event",
                                 "2 resume",
                                 "--event",
                                 "1 suspend",
                                 "--event",
                                 "1 quit",
                                 "--client-pid",
                                 "self",
                                 "--file",
                                 "/etc/hostname",
                                 "--ignore-signal",
                                 "17",
                                 "--block-signal",
                                 "15",
                                 "--",
                                 "/bin/app",
                                 "--x",
                                 "y"},
                                config, error))
      << error;
  EXPECT_EQ(config.slot_dir, "/tmp/s");
  EXPECT_EQ(config.shm_mode, SHM_MODE::kSystemV);
  EXPECT_EQ(config.client_pid, -1);
  EXPECT_EQ(config.program, (std::vector<std::string>{"/bin/app", "--x", "y"}));
  EXPECT_EQ(config.job_files, (std::vector<std::string>{"/etc/hostname"}));
  EXPECT_EQ(config.ignored_signals, (std::vector<int>{17}));
  EXPECT_EQ(config.blocked_signals, (std::vector<int>{15}));
  ASSERT_EQ(config.events.size(), 3u);
  // Sorted by time; equal times keep their order.
  EXPECT_EQ(config.events[0].text, "<suspend/>");
  EXPECT_EQ(config.events[1].text, "<quit/>");
  EXPECT_EQ(config.events[2].text, "<resume/>");
  ASSERT_NE(config.init.host_info.find("p_ncpus"), nullptr);
  EXPECT_EQ(*config.init.host_info.find("p_ncpus"), "4");
}

TEST(ClientArgs, UsageFaults) {
  const std::vector<std::vector<std::string>> cases = {
      {"--", "/bin/app"},    // no slot
      {"--slot", "/tmp/s"},  // no program
      {"--slot", "/tmp/s", "--shm", "tcp", "--", "/bin/app"},
      {"--slot", "/tmp/s", "--client-pid", "0", "--", "/bin/app"},
      {"--slot", "/tmp/s", "--timeout", "-3", "--", "/bin/app"},
      {"--slot", "/tmp/s", "--init", "novalue", "--", "/bin/app"},
      {"--slot", "/tmp/s", "--bogus", "1", "--", "/bin/app"},
      {"--slot", "/tmp/s", "--ignore-signal", "TERM", "--", "/bin/app"},
      {"--slot", "/tmp/s", "--block-signal", "65", "--", "/bin/app"},
      {"--slot"},
      {"--slot", "/tmp/s", "--script", "/nonexistent/script", "--", "/bin/app"},
  };
  for (const auto& args : cases) {
    CLIENT_CONFIG config;
    std::string error;
    EXPECT_FALSE(parse_client_args(args, config, error)) << args[0] << " " << args.size();
    EXPECT_FALSE(error.empty());
  }
}

TEST(InitData, DefaultsAreOverriddenAndSectionsWritten) {
  CLIENT_CONFIG config;
  config.slot_dir = "/slots/1";
  config.init.apply("checkpoint_period=60");
  config.init.apply("extra=<b>&amp;</b>");
  config.init.apply("host.p_features=sse2 vmx");
  config.init.apply("prefs.cpu_usage_limit=50");
  config.init.apply("proxy.use_http_proxy=1");
  // 1234 is the shared memory key and 4321 the client pid. In the default mapped-file mode the key
  // is not used, and -1 is written in its place.
  INIT_VALUES values = initial_init_values(config, 1234, 4321);
  std::string text = build_init_data(values);
  EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>7</major_version>\n", 0), 0u);
  EXPECT_NE(text.find("<shm_key>-1</shm_key>\n"), std::string::npos);
  EXPECT_NE(text.find("<client_pid>4321</client_pid>\n"), std::string::npos);
  EXPECT_NE(text.find("<checkpoint_period>60</checkpoint_period>\n"), std::string::npos);
  // Overriding must replace the element; a second one holding 300 beside the 60 would leave the
  // reader with two values.
  EXPECT_EQ(text.find("<checkpoint_period>300"), std::string::npos);
  EXPECT_NE(text.find("<extra><b>&amp;</b></extra>\n"), std::string::npos);  // verbatim
  EXPECT_NE(text.find("<host_info>\n<p_features>sse2 vmx</p_features>\n</host_info>\n"),
            std::string::npos);
  EXPECT_NE(text.find("<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                      "</global_preferences>\n"),
            std::string::npos);
  EXPECT_NE(text.find("<proxy_info>\n<use_http_proxy>1</use_http_proxy>\n</proxy_info>\n"),
            std::string::npos);
  // 17 is the length of the closing tag, 16 characters, plus its newline, so nothing may follow
  // it.
  EXPECT_EQ(text.substr(text.size() - 17), "</app_init_data>\n");

  config.shm_mode = SHM_MODE::kSystemV;
  // System V mode writes the key it was given, and a pid of 0 leaves the element out instead of
  // writing a zero.
  text = build_init_data(initial_init_values(config, 1234, 0));
  EXPECT_NE(text.find("<shm_key>1234</shm_key>\n"), std::string::npos);
  EXPECT_EQ(text.find("client_pid"), std::string::npos);
}

TEST(TranscriptText, EscapesRoundTripScriptEscapes) {
  // Bytes 1 and 255 have no short escape and become four visible characters each, which keeps an
  // event on one transcript line.
  EXPECT_EQ(escape_text("a\nb\tc\\d\x01\xff"), "a\\nb\\tc\\\\d\\x01\\xff");
  // An unknown escape such as "\q" keeps both characters, and a backslash at the very end stays as
  // it is.
  EXPECT_EQ(unescape_text("a\\nb\\tc\\\\d\\q"), "a\nb\tc\\d\\q");
  EXPECT_EQ(unescape_text("trailing\\"), "trailing\\");
}

}  // namespace
