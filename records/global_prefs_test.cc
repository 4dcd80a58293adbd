#include "records/global_prefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "codes/error_codes.h"
#include "records/xml_text_testutil.h"
#include "sys/clock.h"

namespace {

// Parses `body` wrapped in global_preferences with the given host venue.
int parse_prefs(GLOBAL_PREFS& prefs, const std::string& body, const char* venue = "") {
  // parse() reads the contents up to the end tag, so it needs a reader that has already passed the
  // start tag. The -1 makes a caller's check against 0 fail when the XML text could not be set up,
  // before the reader is used.
  XML_TEXT xml("<global_preferences>\n" + body + "\n</global_preferences>\n");
  if (!xml.ok()) return -1;
  return prefs.parse(xml.after_start_tag(), venue);
}

// Construction alone, without parse(). That matters for three flags: confirm_before_connecting and
// run_if_user_active are true here and network_wifi_only is false, the reverse of what parsing an
// empty element gives, because parse() calls reset_flags() after restoring the defaults.
TEST(GlobalPrefsTest, ConstructionGivesTheDefaults) {
  GLOBAL_PREFS p;
  EXPECT_EQ(p.mod_time, 0);
  EXPECT_EQ(p.battery_charge_min_pct, 90);
  EXPECT_EQ(p.battery_max_temperature, 40);
  EXPECT_TRUE(p.confirm_before_connecting);
  EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
  EXPECT_EQ(p.compute_window.start_hour, 0);
  EXPECT_EQ(p.compute_window.end_hour, 0);
  EXPECT_EQ(p.cpu_usage_limit, 100);
  EXPECT_EQ(p.daily_xfer_limit_mb, 0);
  EXPECT_EQ(p.daily_xfer_period_days, 0);
  EXPECT_EQ(p.disk_interval, 60);
  EXPECT_EQ(p.disk_max_used_gb, 0);
  EXPECT_EQ(p.disk_max_used_pct, 90);
  // 0.1 has no exact binary form, so it is compared with a tolerance of a few units in the last
  // place; whole numbers are compared exactly.
  EXPECT_DOUBLE_EQ(p.disk_min_free_gb, 0.1);
  EXPECT_FALSE(p.dont_verify_images);
  EXPECT_FALSE(p.hangup_if_dialed);
  EXPECT_EQ(p.idle_time_to_run, 3);
  EXPECT_FALSE(p.leave_apps_in_memory);
  EXPECT_EQ(p.max_bytes_sec_down, 0);
  EXPECT_EQ(p.max_bytes_sec_up, 0);
  EXPECT_EQ(p.max_cpus, 0);
  EXPECT_EQ(p.max_ncpus_pct, 0);
  EXPECT_FALSE(p.network_wifi_only);
  // Held as a fraction although the element carries a percentage: an element value of 50 would
  // give the same 0.5.
  EXPECT_DOUBLE_EQ(p.ram_max_used_busy_fraction, 0.5);
  EXPECT_DOUBLE_EQ(p.ram_max_used_idle_fraction, 0.9);
  EXPECT_FALSE(p.run_gpu_if_user_active);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_FALSE(p.run_on_batteries);
  EXPECT_EQ(p.suspend_cpu_usage, 25);
  EXPECT_EQ(p.suspend_if_no_recent_input, 0);
  EXPECT_DOUBLE_EQ(p.vm_max_used_fraction, 0.75);
  EXPECT_DOUBLE_EQ(p.work_buf_additional_days, 0.5);
  EXPECT_DOUBLE_EQ(p.work_buf_min_days, 0.1);
  EXPECT_STREQ(p.source_project, "");
  EXPECT_STREQ(p.source_scheduler, "");
  EXPECT_FALSE(p.host_specific);
  // No day may start out overriding the general hours, from Sunday at index 0 to Saturday at index
  // 6.
  for (int day = 0; day < 7; day++) {
    EXPECT_FALSE(p.compute_window.days[day].present);
    EXPECT_FALSE(p.network_window.days[day].present);
  }
}

// One host venue and what the same fixture should give for it. The fields are chosen so that their
// values tell which parts of the file counted.
struct FixtureCase {
  const char* host_venue;
  double cpu_usage_limit;
  double max_bytes_sec_up;
  // Tells reading on from stopping: 20 when no venue matched and the reading went past them all,
  // the default 0 when a matching venue ended it.
  double disk_max_used_gb;  // given after the venues
  bool leave_apps_in_memory;
};

class PrefsFixtureTest : public testing::TestWithParam<FixtureCase> {};

TEST_P(PrefsFixtureTest, ReadsTheFileForItsVenue) {
  const FixtureCase& c = GetParam();
  XML_TEXT xml(records_fixture("global_preferences.xml"));
  ASSERT_TRUE(xml.ok());
  GLOBAL_PREFS p;
  ASSERT_EQ(p.parse(xml.after_start_tag(), c.host_venue), 0);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, c.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(p.max_bytes_sec_up, c.max_bytes_sec_up);
  EXPECT_DOUBLE_EQ(p.disk_max_used_gb, c.disk_max_used_gb);
  EXPECT_EQ(p.leave_apps_in_memory, c.leave_apps_in_memory);
  // Read before any venue, so kept by every venue.
  EXPECT_STREQ(p.source_project, "http://vm.example/");
  EXPECT_DOUBLE_EQ(p.mod_time, 1.6e9);
}

// A matching venue starts again from the defaults, so "home" gives 0 for max_bytes_sec_up and not
// the 50000 that the empty host venue gets from the general part.
INSTANTIATE_TEST_SUITE_P(Venues, PrefsFixtureTest,
                         testing::Values(FixtureCase{"", 80, 50000, 20, true},
                                         FixtureCase{"work", 20, 1000, 0, false},
                                         FixtureCase{"home", 90, 0, 0, false}));

TEST(GlobalPrefsTest, FixtureWithoutVenueFillsTheGeneralPreferences) {
  XML_TEXT xml(records_fixture("global_preferences.xml"));
  ASSERT_TRUE(xml.ok());
  GLOBAL_PREFS p;
  ASSERT_EQ(p.parse(xml.after_start_tag(), ""), 0);
  EXPECT_FALSE(p.run_on_batteries);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_DOUBLE_EQ(p.idle_time_to_run, 5);
  EXPECT_TRUE(p.compute_window.days[0].present);
  EXPECT_DOUBLE_EQ(p.compute_window.days[0].start_hour, 22);
  EXPECT_DOUBLE_EQ(p.compute_window.days[0].end_hour, 6);
  EXPECT_DOUBLE_EQ(p.work_buf_min_days, 0.5);
  EXPECT_DOUBLE_EQ(p.max_ncpus_pct, 75);
  EXPECT_DOUBLE_EQ(p.daily_xfer_limit_mb, 1000);
  EXPECT_EQ(p.daily_xfer_period_days, 7);
  EXPECT_DOUBLE_EQ(p.max_bytes_sec_down, 100000);
  EXPECT_DOUBLE_EQ(p.ram_max_used_busy_fraction, 0.4);
  EXPECT_DOUBLE_EQ(p.vm_max_used_fraction, 0.5);
  EXPECT_FALSE(p.network_wifi_only);
}

// With an empty body, what remains is the work of the defaults followed by reset_flags(). The
// flags show the second step, and cpu_usage_limit going from 10 back to 100 shows the first.
TEST(GlobalPrefsTest, AbsentBooleansTakeTheirParsingValuesNotTheDefaults) {
  GLOBAL_PREFS p;
  p.cpu_usage_limit = 10;  // parse starts again from the defaults
  ASSERT_EQ(parse_prefs(p, ""), 0);
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_EQ(p.cpu_usage_limit, 100);
}

// Covers the ways to write a flag: an empty tag, with or without a space before the slash, and the
// text 1 all set it, while the text 0 clears it.
TEST(GlobalPrefsTest, ReadsTextsFlagsAndWindows) {
  GLOBAL_PREFS p;
  ASSERT_EQ(parse_prefs(p,
                        "<source_project>http://p.example/</source_project>"
                        "<source_scheduler>s&amp;s</source_scheduler>"
                        "<run_on_batteries/><run_if_user_active>1</run_if_user_active>"
                        "<network_wifi_only>0</network_wifi_only><host_specific />"
                        "<start_hour>8.5</start_hour><end_hour>17</end_hour>"
                        "<net_start_hour>1</net_start_hour><net_end_hour>6</net_end_hour>"
                        "<idle_time_to_run>7</idle_time_to_run>"),
            0);
  EXPECT_STREQ(p.source_project, "http://p.example/");
  // The entity is decoded before the text is stored, so "s&amp;s" in the input becomes three
  // characters.
  EXPECT_STREQ(p.source_scheduler, "s&s");
  EXPECT_TRUE(p.run_on_batteries);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_FALSE(p.network_wifi_only);
  EXPECT_TRUE(p.host_specific);
  // The plain hour elements belong to the compute window and the net_ ones to the network window.
  // Four different hours make any mix-up between the windows or their ends visible.
  EXPECT_DOUBLE_EQ(p.compute_window.start_hour, 8.5);
  EXPECT_DOUBLE_EQ(p.compute_window.end_hour, 17);
  EXPECT_DOUBLE_EQ(p.network_window.start_hour, 1);
  EXPECT_DOUBLE_EQ(p.network_window.end_hour, 6);
  EXPECT_DOUBLE_EQ(p.idle_time_to_run, 7);
}

// One element, the text inside it, and the value its field should hold afterwards. The element
// need not be named like the field: ram_max_used_busy_pct is stored in ram_max_used_busy_fraction.
struct ClampCase {
  const char* element;
  const char* value;
  // Returns double so that int fields such as max_cpus can share the table; the int values used
  // here convert without loss.
  std::function<double(const GLOBAL_PREFS&)> field;
  double expected;
};

class PreferenceClampTest : public testing::TestWithParam<ClampCase> {};

// Each row parses a single element into a fresh object, so an ignored value shows up as the
// field's default and a clamped one as the nearest bound.
TEST_P(PreferenceClampTest, ValueIsClampedOrIgnored) {
  const ClampCase& c = GetParam();
  GLOBAL_PREFS p;
  std::string element = std::string("<") + c.element + ">" + c.value + "</" + c.element + ">";
  ASSERT_EQ(parse_prefs(p, element), 0);
  // The rows have no names of their own, so the element is printed to tell which one failed.
  EXPECT_DOUBLE_EQ(c.field(p), c.expected) << element;
}

double cpu_limit(const GLOBAL_PREFS& p) { return p.cpu_usage_limit; }
double ncpus_pct(const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }
double bytes_up(const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }
double bytes_down(const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; }
double sched_period(const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }
double ram_busy(const GLOBAL_PREFS& p) { return p.ram_max_used_busy_fraction; }
double ram_idle(const GLOBAL_PREFS& p) { return p.ram_max_used_idle_fraction; }
double vm_max(const GLOBAL_PREFS& p) { return p.vm_max_used_fraction; }
double buf_min(const GLOBAL_PREFS& p) { return p.work_buf_min_days; }
double buf_extra(const GLOBAL_PREFS& p) { return p.work_buf_additional_days; }
double disk_interval(const GLOBAL_PREFS& p) { return p.disk_interval; }
double max_cpus(const GLOBAL_PREFS& p) { return p.max_cpus; }
double xfer_limit(const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }
double xfer_days(const GLOBAL_PREFS& p) { return p.daily_xfer_period_days; }

// Out-of-range values end in different ways. A work_buf_min_days of -2 gives the bound 0, not the
// default 0.1, and a disk_interval of -10 gives 0, not 60. A cpu_scheduling_period_minutes of 0 or
// 0.00001 gives the default 60 instead. Zero percent of memory is read as 1.0, the whole of it. A
// max_cpus of 99999999999 does not fit an int and leaves the default 0. A cpu_usage_limit of 0
// becomes 100, since its range excludes 0.
INSTANTIATE_TEST_SUITE_P(
    Clamps, PreferenceClampTest,
    testing::Values(ClampCase{"cpu_usage_limit", "50", cpu_limit, 50},
                    ClampCase{"cpu_usage_limit", "100", cpu_limit, 100},
                    ClampCase{"cpu_usage_limit", "0", cpu_limit, 100},
                    ClampCase{"cpu_usage_limit", "150", cpu_limit, 100},
                    ClampCase{"cpu_usage_limit", "-20", cpu_limit, 100},
                    ClampCase{"cpu_usage_limit", "nan", cpu_limit, 100},
                    ClampCase{"cpu_usage_limit", "1e999", cpu_limit, 100},
                    ClampCase{"max_ncpus_pct", "250", ncpus_pct, 100},
                    ClampCase{"max_ncpus_pct", "-1", ncpus_pct, 0},
                    ClampCase{"max_ncpus_pct", "nan", ncpus_pct, 0},
                    ClampCase{"max_ncpus_pct", "40", ncpus_pct, 40},
                    ClampCase{"max_bytes_sec_up", "-5", bytes_up, 0},
                    ClampCase{"max_bytes_sec_up", "nan", bytes_up, 0},
                    ClampCase{"max_bytes_sec_up", "20000", bytes_up, 20000},
                    ClampCase{"max_bytes_sec_down", "-1e6", bytes_down, 0},
                    ClampCase{"max_bytes_sec_down", "500000", bytes_down, 500000},
                    ClampCase{"cpu_scheduling_period_minutes", "0", sched_period, 60},
                    ClampCase{"cpu_scheduling_period_minutes", "0.00001", sched_period, 60},
                    ClampCase{"cpu_scheduling_period_minutes", "30", sched_period, 30},
                    ClampCase{"ram_max_used_busy_pct", "0", ram_busy, 1.0},
                    ClampCase{"ram_max_used_busy_pct", "50", ram_busy, 0.5},
                    ClampCase{"ram_max_used_idle_pct", "0", ram_idle, 1.0},
                    ClampCase{"ram_max_used_idle_pct", "80", ram_idle, 0.8},
                    ClampCase{"vm_max_used_pct", "60", vm_max, 0.6},
                    ClampCase{"work_buf_min_days", "-2", buf_min, 0},
                    ClampCase{"work_buf_additional_days", "-2", buf_extra, 0},
                    ClampCase{"work_buf_additional_days", "3", buf_extra, 3},
                    ClampCase{"disk_interval", "-10", disk_interval, 0},
                    ClampCase{"max_cpus", "-4", max_cpus, 0},
                    ClampCase{"max_cpus", "6", max_cpus, 6},
                    ClampCase{"max_cpus", "99999999999", max_cpus, 0},
                    ClampCase{"daily_xfer_limit_mb", "-3", xfer_limit, 0},
                    ClampCase{"daily_xfer_limit_mb", "250", xfer_limit, 250},
                    ClampCase{"daily_xfer_period_days", "-1", xfer_days, 0},
                    ClampCase{"daily_xfer_period_days", "30", xfer_days, 30}));

// A time later than the clock is replaced by the clock's own: 2e9 against 1.7e9 is stored as
// 1.7e9, while 1.6e9 is kept.
TEST(GlobalPrefsTest, ModTimeIsNeverInTheFuture) {
  SIMULATED_CLOCK clock(1.7e9);
  // set_clock() hands back the clock it replaces, which has to be kept for restoring.
  CLOCK* previous = set_clock(&clock);
  GLOBAL_PREFS future;
  ASSERT_EQ(parse_prefs(future, "<mod_time>2e9</mod_time>"), 0);
  GLOBAL_PREFS past;
  ASSERT_EQ(parse_prefs(past, "<mod_time>1.6e9</mod_time>"), 0);
  // The simulated clock is a local object, so the previous one must be back before this test ends,
  // or later readings would go through a dead object. The checks below use only the stored times.
  set_clock(previous);
  EXPECT_DOUBLE_EQ(future.mod_time, 1.7e9);
  EXPECT_DOUBLE_EQ(past.mod_time, 1.6e9);
}

// A body with venues in it, the host's venue, and the values left when the reading is over.
struct VenueCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and contain no
  // spaces or punctuation.
  const char* name;
  const char* host_venue;
  const char* body;
  double cpu_usage_limit;
  double max_bytes_sec_up;
  bool run_if_user_active;
};

class VenueTest : public testing::TestWithParam<VenueCase> {};

TEST_P(VenueTest, OnlyTheHostVenueApplies) {
  const VenueCase& c = GetParam();
  GLOBAL_PREFS p;
  ASSERT_EQ(parse_prefs(p, c.body, c.host_venue), 0);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, c.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(p.max_bytes_sec_up, c.max_bytes_sec_up);
  EXPECT_EQ(p.run_if_user_active, c.run_if_user_active);
}

// In MatchingNamedVenue the general 40 is read and "work" passed over; "home" then restores the
// defaults, so cpu_usage_limit is 100 again and max_bytes_sec_up becomes 9, and its end tag stops
// the reading before the 70. In UnnamedVenueApplies the earlier 7 falls back to 0, and
// run_if_user_active becomes false, its value when absent, not its constructed default of true.
INSTANTIATE_TEST_SUITE_P(
    Venues, VenueTest,
    testing::Values(
        // A named venue is not the empty host venue: passed over, reading
        // goes on after it.
        VenueCase{"NamedVenueIgnored", "",
                  "<cpu_usage_limit>40</cpu_usage_limit>"
                  "<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit>"
                  "<run_if_user_active/></venue>"
                  "<max_bytes_sec_up>300</max_bytes_sec_up>",
                  40, 300, false},
        // A venue without a name is the empty host venue: it starts from the
        // defaults, applies, and ends the reading at its end tag.
        VenueCase{"UnnamedVenueApplies", "",
                  "<cpu_usage_limit>40</cpu_usage_limit><max_bytes_sec_up>7</max_bytes_sec_up>"
                  "<run_if_user_active/>"
                  "<venue><cpu_usage_limit>25</cpu_usage_limit></venue>"
                  "<max_bytes_sec_up>300</max_bytes_sec_up>",
                  25, 0, false},
        VenueCase{"MatchingNamedVenue", "home",
                  "<cpu_usage_limit>40</cpu_usage_limit>"
                  "<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit></venue>"
                  "<venue name=\"home\"><max_bytes_sec_up>9</max_bytes_sec_up>"
                  "<run_if_user_active>0</run_if_user_active></venue>"
                  "<cpu_usage_limit>70</cpu_usage_limit>",
                  100, 9, false},
        VenueCase{"OtherHostVenueSkipsUnnamed", "home",
                  "<venue><cpu_usage_limit>10</cpu_usage_limit></venue>"
                  "<cpu_usage_limit>60</cpu_usage_limit>",
                  60, 0, false}),
    [](const testing::TestParamInfo<VenueCase>& info) { return std::string(info.param.name); });

// The host venue starts the preferences again from their defaults, but what
// says where they come from, and when, stays.
TEST(GlobalPrefsTest, HostVenueKeepsTheSourceAndModTimeReadBeforeIt) {
  GLOBAL_PREFS p;
  ASSERT_EQ(parse_prefs(p,
                        "<source_project>http://a.example/</source_project>"
                        "<source_scheduler>http://a.example/cgi</source_scheduler>"
                        "<mod_time>1.6e9</mod_time><host_specific/>"
                        "<disk_interval>5</disk_interval>"
                        "<day_prefs><day_of_week>2</day_of_week><start_hour>8</start_hour>"
                        "<end_hour>9</end_hour></day_prefs>"
                        "<venue name=\"home\"><cpu_usage_limit>50</cpu_usage_limit></venue>",
                        "home"),
            0);
  EXPECT_STREQ(p.source_project, "http://a.example/");
  EXPECT_STREQ(p.source_scheduler, "http://a.example/cgi");
  EXPECT_DOUBLE_EQ(p.mod_time, 1.6e9);
  EXPECT_TRUE(p.host_specific);
  EXPECT_DOUBLE_EQ(p.disk_interval, 60);
  EXPECT_FALSE(p.compute_window.days[2].present);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 50);
}

// One hour is enough to mark the day present in the window that hour belongs to, and the hour not
// given is 0: a start_hour of 8 for day 1 gives 8 to 0. The other window's entry for that day
// stays absent.
TEST(GlobalPrefsTest, DayPrefsSetOneDayOfTheWindowsTheyName) {
  GLOBAL_PREFS p;
  ASSERT_EQ(parse_prefs(p,
                        "<day_prefs><day_of_week>1</day_of_week>"
                        "<start_hour>8</start_hour></day_prefs>"
                        "<day_prefs><day_of_week>6</day_of_week>"
                        "<net_end_hour>5</net_end_hour></day_prefs>"),
            0);
  EXPECT_TRUE(p.compute_window.days[1].present);
  EXPECT_DOUBLE_EQ(p.compute_window.days[1].start_hour, 8);
  EXPECT_DOUBLE_EQ(p.compute_window.days[1].end_hour, 0);
  EXPECT_FALSE(p.network_window.days[1].present);
  EXPECT_TRUE(p.network_window.days[6].present);
  EXPECT_DOUBLE_EQ(p.network_window.days[6].start_hour, 0);
  EXPECT_DOUBLE_EQ(p.network_window.days[6].end_hour, 5);
  EXPECT_FALSE(p.compute_window.days[6].present);
}

// The day is an index into days[7], so 7 and -1 must be refused before anything is stored under
// them. The hours in the input are valid, which shows that the day alone decides.
TEST(GlobalPrefsTest, DayPrefsWithoutAValidDayChangeNothing) {
  // The empty text leaves day_of_week out altogether; the others lie just past either end of the
  // range.
  for (const char* day : {"", "<day_of_week>7</day_of_week>", "<day_of_week>-1</day_of_week>"}) {
    XML_TEXT xml(std::string("<day_prefs>") + day +
                 "<start_hour>8</start_hour><net_start_hour>2</net_start_hour></day_prefs>");
    ASSERT_TRUE(xml.ok());
    GLOBAL_PREFS p;
    // Called directly so that parse_day()'s own result is seen, without parse() in between.
    EXPECT_EQ(p.parse_day(xml.after_start_tag()), kErrXmlParse) << day;
    // Every day of both windows is checked, because hours stored under a wrong day, such as 0,
    // would be just as bad.
    for (int d = 0; d < 7; d++) {
      EXPECT_FALSE(p.compute_window.days[d].present) << day;
      EXPECT_FALSE(p.network_window.days[d].present) << day;
    }
  }
}

// Among the preferences an unknown element is skipped whole and silently; inside day_prefs it is
// skipped with a message. In both places the reading goes on, as the later end_hour and
// cpu_usage_limit show.
TEST(GlobalPrefsTest, UnknownElementsAreReportedOnlyInsideDayPrefs) {
  GLOBAL_PREFS p;
  testing::internal::CaptureStderr();
  int result = parse_prefs(p,
                           "<new_pref><cpu_usage_limit>5</cpu_usage_limit></new_pref>"
                           "<day_prefs><day_of_week>2</day_of_week><colour>red</colour>"
                           "<end_hour>20</end_hour></day_prefs>"
                           "<cpu_usage_limit>80</cpu_usage_limit>");
  // Ends the capture before the ASSERT below can leave the test, so stderr is given back even when
  // the parse fails.
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 0);
  // Comparing the entire output also shows that nothing was printed for new_pref.
  EXPECT_EQ(printed, "Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n");
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 80);  // the skipped element's inner value did not count
  EXPECT_TRUE(p.compute_window.days[2].present);
  EXPECT_DOUBLE_EQ(p.compute_window.days[2].end_hour, 20);
}

// The first text stops inside a venue without a name, which matches the empty host venue, so the
// end is met while that venue is being read. The second has a valid day but no end tag, and a
// valid day alone does not make parse_day() succeed.
TEST(GlobalPrefsTest, InputEndingBeforeTheEndTagFails) {
  XML_TEXT xml("<global_preferences><cpu_usage_limit>50</cpu_usage_limit><venue>");
  ASSERT_TRUE(xml.ok());
  GLOBAL_PREFS p;
  EXPECT_EQ(p.parse(xml.after_start_tag(), ""), kErrXmlParse);
  XML_TEXT day("<day_prefs><day_of_week>1</day_of_week>");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(p.parse_day(day.after_start_tag()), kErrXmlParse);
}

// Unlike parse(), parse_override() restores no defaults and resets no flags, so elements that are
// absent leave their fields as they were.
TEST(GlobalPrefsTest, ParseOverrideKeepsEarlierValues) {
  GLOBAL_PREFS p;
  p.cpu_usage_limit = 30;
  // Set to the opposite of what reset_flags() gives, so an unwanted reset would show.
  p.run_if_user_active = true;
  XML_TEXT xml("<global_preferences><max_cpus>2</max_cpus></global_preferences>");
  ASSERT_TRUE(xml.ok());
  ASSERT_EQ(p.parse_override(xml.after_start_tag(), ""), 0);
  EXPECT_EQ(p.max_cpus, 2);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 30);
  EXPECT_TRUE(p.run_if_user_active);
}

}  // namespace
