/*
 * Checks the record, call-log, time-stamp and UUID helpers, and the scenario parser together with
 * its fault matching, by calling them directly. Encoders are tested through their decoders: what
 * comes back must equal what went in. The parser gets literal scenario text, good and bad, and
 * reports bad lines in the errors list of the scenario it returns, so that list is checked before
 * the parsed fields.
 */
#include "sim/sim_text.h"

#include <gtest/gtest.h>

#include "sim/sim_scenario.h"

namespace {

TEST(SimRecords, AnyTextSurvivesARoundTrip) {
  std::string every_byte;
  // Covers '%', '=', blanks and both line-end characters, and the bytes from 128 up, which are
  // negative where char is signed.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  SIM_RECORD r{"machine", {}};
  r.set("name", "two words = \"quoted\" 100%");
  r.set("empty", "");
  r.set("bytes", every_byte);
  r.set("lines", "a\nb\r\n");
  // Two copies show where one record ends: a line feed left raw inside a value would change the
  // count. The comment and the blank line must give no record.
  std::vector<SIM_RECORD> back = parse_records("# comment\n\n" + format_records({r, r}));
  ASSERT_EQ(back.size(), 2u);
  for (const SIM_RECORD& b : back) {
    EXPECT_EQ(b.tag, "machine");
    EXPECT_EQ(b.get("name"), "two words = \"quoted\" 100%");
    // The fallback differs from the stored value, so this tells an empty field from a missing one.
    EXPECT_EQ(b.get("empty", "unset"), "");
    EXPECT_EQ(b.get("bytes"), every_byte);
    EXPECT_EQ(b.get("lines"), "a\nb\r\n");
    EXPECT_EQ(b.get("missing", "fallback"), "fallback");
  }
}

TEST(SimRecords, DamagedLinesDoNotBreakTheRest) {
  // "junk" has no '=', "%zz" is not hexadecimal and "%4" is cut short. Bad escapes come back as
  // they stand.
  std::vector<SIM_RECORD> r = parse_records("vm a=1 junk b=%zz c=%4\nmedium uuid=x\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].get("a"), "1");
  EXPECT_EQ(r[0].get("b"), "%zz");
  EXPECT_EQ(r[0].get("c"), "%4");
  EXPECT_EQ(r[0].get_number("b", -1), -1);
  EXPECT_EQ(r[1].get("uuid"), "x");
}

TEST(SimCalls, ArgumentVectorsAreEncodedUnambiguously) {
  std::vector<std::vector<std::string>> cases = {
      {"VBoxManage"},
      {"VBoxManage", "-q", "storageattach", "x", "--setuuid", "", "--medium", "/a b/c"},
      {"VBoxManage", "tab\there", "new\nline", "back\\slash", "\\t literal", ""},
  };
  for (const auto& args : cases) {
    std::string line = encode_call(args);
    // A raw line feed would split one call into two log lines.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(decode_call(line), args);
  }
}

TEST(SimText, LogStampsLookLikeVirtualBoxLogs) {
  EXPECT_EQ(log_stamp(0), "00:00:00.000000");
  EXPECT_EQ(log_stamp(5.123456), "00:00:05.123456");
  // 3723.5 seconds are 1 * 3600 + 2 * 60 + 3.5.
  EXPECT_EQ(log_stamp(3723.5), "01:02:03.500000");
  EXPECT_EQ(log_stamp(-1), "00:00:00.000000");
}

TEST(SimText, UuidsAreFreshAndWellFormed) {
  std::string a = new_uuid(), b = new_uuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (int dash : {8, 13, 18, 23}) EXPECT_EQ(a[dash], '-');
  EXPECT_EQ(a[14], '4');
}

TEST(SimScenario, ReadsEverySetting) {
  SIM_SCENARIO s = parse_scenario(
      "# a comment\n"
      "version 4.2.0\n"
      "vboxdrv_warning\n"
      "guest_additions none\n"
      "extpack no_vrdp\n"
      "processor_count 2\n"
      "starting_seconds 1.5\n"
      "no_pid_line\n"
      "crash_after 3\n"
      "poweroff_after 4\n"
      "guru_after 5\n"
      "cpu_burn 0.25\n"
      "net_rate 10 20\n"
      "no_poweroff\n"
      "stays_saving\r\n");
  // The message reads errors[0] only when the check fails, and then the list has an entry.
  EXPECT_TRUE(s.errors.empty()) << s.errors[0];
  EXPECT_EQ(s.version, "4.2.0");
  EXPECT_TRUE(s.vboxdrv_warning);
  EXPECT_EQ(s.guest_additions, "none");
  EXPECT_EQ(s.extpack, "no_vrdp");
  EXPECT_EQ(s.processor_count, 2);
  EXPECT_EQ(s.starting_seconds, 1.5);
  EXPECT_TRUE(s.no_pid_line);
  EXPECT_EQ(s.crash_after, 3);
  EXPECT_EQ(s.poweroff_after, 4);
  EXPECT_EQ(s.guru_after, 5);
  EXPECT_EQ(s.cpu_burn, 0.25);
  EXPECT_EQ(s.rx_rate, 10);
  EXPECT_EQ(s.tx_rate, 20);
  EXPECT_TRUE(s.no_poweroff);
  // This line ended in CR LF, so the CR must not stick to the keyword.
  EXPECT_TRUE(s.stays_saving);
}

TEST(SimScenario, ReadsFaultsAndEvents) {
  SIM_SCENARIO s = parse_scenario(
      "fault fail code=0x80bb0007 at=2 times=3 controlvm pause\n"
      "fault print list hostinfo : line one\\nline two\n"
      "fault hang seconds=0.5 showvminfo\n"
      "guest 2.5 file done.txt all\\tdone\n"
      "guest 1 log hello  world\n"
      "guest 3 floppy\n"
      "vm_log 0 VERR_VMX_MSR_LOCKED_OR_DISABLED\n");
  ASSERT_TRUE(s.errors.empty()) << s.errors[0];
  ASSERT_EQ(s.faults.size(), 3u);
  EXPECT_EQ(s.faults[0].action, "fail");
  EXPECT_EQ(s.faults[0].code, "0x80bb0007");
  EXPECT_EQ(s.faults[0].at, 2);
  EXPECT_EQ(s.faults[0].times, 3);
  EXPECT_EQ(s.faults[0].words, (std::vector<std::string>{"controlvm", "pause"}));
  EXPECT_EQ(s.faults[1].text, "line one\nline two");
  EXPECT_EQ(s.faults[2].seconds, 0.5);
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0].action, "file");
  EXPECT_EQ(s.events[0].name, "done.txt");
  EXPECT_EQ(s.events[0].text, "all\tdone");
  // Both blanks survive: the text is the rest of the line, not words joined again.
  EXPECT_EQ(s.events[1].text, "hello  world");
  EXPECT_EQ(s.events[3].action, "raw");
  EXPECT_EQ(s.events[3].text, "VERR_VMX_MSR_LOCKED_OR_DISABLED");
}

TEST(SimScenario, BadLinesAreReportedNotGuessed) {
  for (const char* line :
       {"fault explode list hostinfo", "fault fail", "fault fail at=0 list",
        "fault fail times=x list", "guest soon log hi", "guest 1 file", "guest 1 dance",
        "extpack maybe", "cpu_burn 2", "net_rate 1", "no_poweroff now", "frobnicate"}) {
    SIM_SCENARIO s = parse_scenario(std::string("version 1.0\n") + line + "\n");
    ASSERT_EQ(s.errors.size(), 1u) << line;
    EXPECT_EQ(s.errors[0], std::string("line 2: ") + line);
    EXPECT_TRUE(s.faults.empty() && s.events.empty()) << line;
  }
}

TEST(SimScenario, FaultsMatchWordsInOrderAndCountCalls) {
  SIM_FAULT f;
  f.words = {"snapshot", "take"};
  // The words must appear in this order, but others, such as the machine name, may stand between
  // them.
  EXPECT_TRUE(f.matches({"snapshot", "vm", "take", "zoren_1"}));
  EXPECT_FALSE(f.matches({"snapshot", "vm", "list"}));
  EXPECT_FALSE(f.matches({"snapshot"}));
  EXPECT_FALSE(f.matches({"showvminfo", "take"}));
  EXPECT_FALSE(f.matches({}));
  f.words = {"modifyvm", "--cpus", "--memory"};
  EXPECT_TRUE(f.matches({"modifyvm", "x", "--cpus", "1", "--memory", "2"}));
  EXPECT_FALSE(f.matches({"modifyvm", "x", "--memory", "2", "--cpus", "1"}));

  f.at = 2;
  f.times = 2;
  std::vector<bool> fired;
  for (int n = 1; n <= 5; ++n) fired.push_back(f.fires_on(n));
  // at=2 with times=2 covers calls 2 and 3.
  EXPECT_EQ(fired, (std::vector<bool>{false, true, true, false, false}));
  // Zero times means no end: the fault fires from call `at` onwards.
  f.times = 0;
  EXPECT_TRUE(f.fires_on(1000));
  EXPECT_FALSE(f.fires_on(1));
}

}  // namespace
