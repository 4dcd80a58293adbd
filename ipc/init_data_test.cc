#include "ipc/init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codes/error_codes.h"
#include "testsupport/files.h"

namespace {

std::string testdata(const char* name) { return source_path(std::string("ipc/testdata/") + name); }

// Keeps the return code and the captured output together, since many tests check both for the same
// call.
struct ParseResult {
  int code;
  std::string printed;
};

// Parses `file` into `data`, capturing what the parser prints.
ParseResult parse_file(FILE* file, TASK_INIT_DATA& data) {
  // GoogleTest allows one stderr capture at a time, so each start must be paired with the
  // GetCapturedStderr() call below before another parse begins.
  testing::internal::CaptureStderr();
  int code = parse_init_data_file(file, data);
  return {code, testing::internal::GetCapturedStderr()};
}

// Opens a file from testdata and closes it after the parse; the parser itself does not close it. A
// missing file is recorded as a failure of the running test, whatever the caller does with the
// returned code.
ParseResult parse_fixture(const char* name, TASK_INIT_DATA& data) {
  FILE* file = fopen(testdata(name).c_str(), "r");
  if (file == nullptr) {
    ADD_FAILURE() << "missing fixture " << name;
    return {1, ""};
  }
  ParseResult result = parse_file(file, data);
  fclose(file);
  return result;
}

// The temporary file has no name to clean up: tmpfile() deletes it when it is closed.
ParseResult parse_text(const std::string& text, TASK_INIT_DATA& data) {
  FILE* file = tmpfile();
  if (file == nullptr) return {1, ""};
  fwrite(text.data(), 1, text.size(), file);
  // After the write the position is at the end, where the parser would find no input. C also
  // requires a repositioning call between writing to and reading from the same stream.
  rewind(file);
  ParseResult result = parse_file(file, data);
  fclose(file);
  return result;
}

TEST(InitDataTest, FullFileFillsEveryFieldAndTheNestedRecords) {
  TASK_INIT_DATA d;
  ParseResult r = parse_fixture("init_data_full.xml", d);
  // Stops the test here on failure, since the field checks below would only add noise; the
  // parser's own message is shown instead.
  ASSERT_EQ(r.code, 0) << r.printed;
  EXPECT_EQ(r.printed, "");
  EXPECT_EQ(d.major_version, 7);
  EXPECT_EQ(d.minor_version, 24);
  EXPECT_EQ(d.release, 1);
  EXPECT_EQ(d.app_version, 612);
  EXPECT_STREQ(d.app_name, "vbox_job");
  EXPECT_STREQ(d.symstore, "http://symbols.example/");
  EXPECT_STREQ(d.acct_mgr_url, "");
  // The empty second line is what followed the start tag on its own line, namely just the newline.
  // The indentation before color_scheme survives because the text is copied and not rebuilt from
  // tags.
  EXPECT_EQ(d.project_preferences,
            "<project_preferences>\n\n<max_jobs>2</max_jobs>\n"
            "    <color_scheme>Tahiti Sunset</color_scheme>\n</project_preferences>\n");
  EXPECT_EQ(d.userid, 4711);
  EXPECT_EQ(d.teamid, 12);
  EXPECT_EQ(d.hostid, 99001);
  // Names are decoded twice, other texts once.
  EXPECT_STREQ(d.user_name, "Alice & Bob");
  EXPECT_STREQ(d.team_name, "Team <X>");
  // A second decoding, as the names get, would turn the final &amp; into a plain &.
  EXPECT_STREQ(d.project_dir, "/var/lib/zoren/projects/vm.example_&amp;");
  EXPECT_STREQ(d.zoren_dir, "/var/lib/zoren");
  EXPECT_STREQ(d.wu_name, "wu_1234");
  EXPECT_STREQ(d.result_name, "wu_1234_0");
  EXPECT_STREQ(d.authenticator, "0123456789abcdef");
  EXPECT_EQ(d.slot, 3);
  EXPECT_EQ(d.client_pid, 31337);
  EXPECT_DOUBLE_EQ(d.user_total_credit, 1234.5);
  EXPECT_DOUBLE_EQ(d.user_expavg_credit, 12.25);
  EXPECT_DOUBLE_EQ(d.host_total_credit, 999.5);
  EXPECT_DOUBLE_EQ(d.host_expavg_credit, 3.5);
  EXPECT_DOUBLE_EQ(d.resource_share_fraction, 0.5);
  EXPECT_EQ(d.host_info.timezone, 3600);
  EXPECT_EQ(d.host_info.p_ncpus, 8);
  EXPECT_STREQ(d.host_info.p_vendor, "GenuineIntel");
  EXPECT_STREQ(d.host_info.p_features, "fpu vmx sse2");
  EXPECT_DOUBLE_EQ(d.host_info.p_fpops, 3e9);
  EXPECT_STREQ(d.host_info.os_name, "Linux");
  EXPECT_TRUE(d.proxy_info.configured);
  EXPECT_STREQ(d.proxy_info.socks_server_name, "socks.example");
  EXPECT_EQ(d.proxy_info.socks_server_port, 1080);
  EXPECT_EQ(d.proxy_info.http_server_port, 80);
  EXPECT_DOUBLE_EQ(d.global_preferences.cpu_usage_limit, 60);
  EXPECT_DOUBLE_EQ(d.global_preferences.daily_xfer_limit_mb, 500);
  EXPECT_DOUBLE_EQ(d.global_preferences.max_bytes_sec_up, 10000);
  EXPECT_DOUBLE_EQ(d.global_preferences.max_bytes_sec_down, 20000);
  EXPECT_TRUE(d.global_preferences.compute_window.days[1].present);
  EXPECT_TRUE(d.global_preferences.network_wifi_only);  // absent: the parsing value
  EXPECT_DOUBLE_EQ(d.starting_elapsed_time, 120.5);
  EXPECT_TRUE(d.using_sandbox);
  EXPECT_FALSE(d.vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(d.rsc_fpops_est, 1e13);
  EXPECT_DOUBLE_EQ(d.rsc_fpops_bound, 1e15);
  // This is 2 to the power of 31, one more than a 32-bit int can hold; the byte limits are
  // doubles.
  EXPECT_DOUBLE_EQ(d.rsc_memory_bound, 2147483648.0);
  EXPECT_DOUBLE_EQ(d.rsc_disk_bound, 1e10);
  EXPECT_DOUBLE_EQ(d.computation_deadline, 1767225600);
  EXPECT_DOUBLE_EQ(d.fraction_done_start, 0.25);
  EXPECT_DOUBLE_EQ(d.fraction_done_end, 0.75);
  EXPECT_STREQ(d.gpu_type, "NVIDIA");
  // Device 0 differs from the cleared value of -1, so this shows that the element was really read.
  EXPECT_EQ(d.gpu_device_num, 0);
  EXPECT_EQ(d.gpu_opencl_dev_index, 2);
  EXPECT_DOUBLE_EQ(d.gpu_usage, 0.5);
  EXPECT_DOUBLE_EQ(d.ncpus, 2);
  EXPECT_TRUE(d.vbox_window);
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 600);
  EXPECT_EQ(d.shm_key, -1);
  EXPECT_DOUBLE_EQ(d.wu_cpu_time, 42.5);
}

// The record is first given values that differ from the cleared ones. An empty root element must
// then bring them all back, which fails if the parser only overwrites what it finds.
TEST(InitDataTest, AbsentElementsKeepTheClearedValues) {
  TASK_INIT_DATA d;
  d.slot = 9;
  d.project_preferences = "<project_preferences>\nold\n</project_preferences>\n";
  d.host_info.p_ncpus = 4;
  d.global_preferences.cpu_usage_limit = 5;
  ASSERT_EQ(parse_text("<app_init_data>\n</app_init_data>\n", d).code, 0);
  EXPECT_EQ(d.slot, 0);
  EXPECT_EQ(d.project_preferences, "");
  EXPECT_EQ(d.host_info.p_ncpus, 0);
  EXPECT_DOUBLE_EQ(d.global_preferences.cpu_usage_limit, 100);
  // GLOBAL_PREFS::parse() turns this flag off before it reads anything, so true proves that the
  // constructor's defaults are in place.
  EXPECT_TRUE(d.global_preferences.run_if_user_active);  // defaults, never parsed
  EXPECT_DOUBLE_EQ(d.fraction_done_start, 0);
  // The 1 comes from the parser, not from clear(), which sets 0.
  EXPECT_DOUBLE_EQ(d.fraction_done_end, 1);
  EXPECT_EQ(d.gpu_device_num, -1);
  EXPECT_EQ(d.gpu_opencl_dev_index, -1);
  EXPECT_EQ(d.shm_key, 0);
  EXPECT_EQ(d.client_pid, 0);
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 0);
}

// Repeated elements are no error. The second slot overwrites the first, and the second preferences
// block replaces the earlier text instead of being appended to it.
TEST(InitDataTest, LaterElementWins) {
  TASK_INIT_DATA d;
  ASSERT_EQ(parse_text("<app_init_data><slot>1</slot><slot>2</slot>"
                       "<project_preferences>first\n</project_preferences>\n"
                       "<project_preferences>\nsecond\n</project_preferences>\n"
                       "</app_init_data>",
                       d)
                .code,
            0);
  EXPECT_EQ(d.slot, 2);
  // The rest of the start tag's line is the first piece copied.
  EXPECT_EQ(d.project_preferences, "<project_preferences>\n\nsecond\n</project_preferences>\n");
}

// A fixture that must fail, with the complete stderr text expected from it, newline included.
struct BadFileCase {
  const char* fixture;
  const char* printed;
};

// Needs no members of its own: what varies between the runs is in the parameter.
class BadInitDataTest : public testing::TestWithParam<BadFileCase> {};

// Without the start tag nothing is touched; with it, the record is cleared
// and keeps what was read before the failure.
TEST_P(BadInitDataTest, FailsWithItsMessage) {
  TASK_INIT_DATA d;
  d.slot = 77;
  d.checkpoint_period = 300;
  ParseResult r = parse_fixture(GetParam().fixture, d);
  // The four fixtures share this code, so only the printed message tells the two kinds of failure
  // apart.
  EXPECT_EQ(r.code, kErrXmlParse);
  EXPECT_EQ(r.printed, GetParam().printed);
}

// The first two files fail at the root check, before the record is cleared. The last two get past
// it and fail in the tag loop, where next_tag() reports that no further tag can be had.
INSTANTIATE_TEST_SUITE_P(
    Files, BadInitDataTest,
    testing::Values(BadFileCase{"init_data_empty.xml", "no start tag in app init data\n"},
                    BadFileCase{"init_data_wrong_root.xml", "no start tag in app init data\n"},
                    BadFileCase{"init_data_truncated.xml", "parse_init_data_file: no end tag\n"},
                    BadFileCase{"init_data_long_tag.xml", "parse_init_data_file: no end tag\n"}));

// Checks a number, a double and a text, because a clear() moved ahead of the root check would
// reset all three.
TEST(InitDataTest, WrongRootLeavesTheRecordUntouched) {
  TASK_INIT_DATA d;
  d.slot = 77;
  d.checkpoint_period = 300;
  strcpy(d.result_name, "previous");
  ASSERT_EQ(parse_fixture("init_data_wrong_root.xml", d).code, kErrXmlParse);
  EXPECT_EQ(d.slot, 77);
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 300);
  EXPECT_STREQ(d.result_name, "previous");
}

// After a late failure the record is a mixture: fields read before the cut hold the file's values,
// the others their cleared ones, and nothing of the caller's earlier content remains.
TEST(InitDataTest, TruncatedFileKeepsTheFieldsBeforeTheCut) {
  TASK_INIT_DATA d;
  d.checkpoint_period = 300;
  ASSERT_EQ(parse_fixture("init_data_truncated.xml", d).code, kErrXmlParse);
  EXPECT_EQ(d.slot, 5);
  EXPECT_STREQ(d.result_name, "cut_0");
  EXPECT_EQ(d.client_pid, 0);
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 0);  // cleared once the start tag was seen
}

// Bad values cost only their own field. The parse still returns 0, a refused number leaves the
// cleared value, and an overlong text is shortened with a message.
TEST(InitDataTest, HostileValuesAreRefusedOrCut) {
  TASK_INIT_DATA d;
  ParseResult r = parse_fixture("init_data_hostile.xml", d);
  ASSERT_EQ(r.code, 0) << r.printed;
  EXPECT_EQ(r.printed,
            "XML text of <app_name> is longer than 255 bytes; it was cut there\n"
            "unexpected text in init_data.xml: stray text between elements\n");
  // The array has 256 bytes, so 255 characters remain beside the terminator.
  EXPECT_EQ(strlen(d.app_name), sizeof(d.app_name) - 1);
  EXPECT_STREQ(d.wu_name, "kept");
  EXPECT_EQ(d.slot, 0);                      // 300 digits do not fit the value buffer
  EXPECT_EQ(d.hostid, -17);                  // negative numbers are taken as they are
  EXPECT_EQ(d.client_pid, 0);                // out of range for an int
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 0);  // out of range for a double
  EXPECT_EQ(d.gpu_device_num, -7);
  EXPECT_DOUBLE_EQ(d.ncpus, -2);
  EXPECT_EQ(d.userid, 0);  // trailing letters
  // An unknown entity such as &bogus; passes through both decodings unchanged.
  EXPECT_STREQ(d.user_name, "&<<&bogus;&");
  EXPECT_STREQ(d.project_dir, "/p/&amp;<x>");  // CDATA is not decoded
  EXPECT_STREQ(d.team_name, "a&amp;b");        // CDATA, then the names' second decoding
  // The venue without a name is the host's: defaults, clamps, and the rest
  // of the preferences is not read.
  EXPECT_DOUBLE_EQ(d.global_preferences.cpu_usage_limit, 100);
  // The default is 0, so this value was read from the venue; numbers above 100 are cut to 100.
  EXPECT_DOUBLE_EQ(d.global_preferences.max_ncpus_pct, 100);
  EXPECT_DOUBLE_EQ(d.global_preferences.max_bytes_sec_up, 0);
  EXPECT_STREQ(d.result_name, "hostile_0");
}

// The input stops inside host_info. The parser does not check parse_host()'s result, so the error
// surfaces at its next tag read, and the processor count taken before the end stays in the record.
TEST(InitDataTest, BrokenHostInfoEndsAsAMissingEndTag) {
  TASK_INIT_DATA d;
  ParseResult r = parse_text("<app_init_data><slot>2</slot><host_info><p_ncpus>3</p_ncpus>", d);
  EXPECT_EQ(r.code, kErrXmlParse);
  EXPECT_EQ(r.printed, "parse_init_data_file: no end tag\n");
  EXPECT_EQ(d.host_info.p_ncpus, 3);
}

// Unlike host_info, this record's error is returned at once. The loop never gets to its own
// end-of-input check, which is why no message is expected.
TEST(InitDataTest, BrokenGlobalPreferencesStopTheParseWithTheirError) {
  TASK_INIT_DATA d;
  ParseResult r =
      parse_text("<app_init_data><global_preferences><cpu_usage_limit>30</cpu_usage_limit>", d);
  EXPECT_EQ(r.code, kErrXmlParse);
  EXPECT_EQ(r.printed, "");
}

// The line read before the input ran out is not handed over as a partial copy; the field stays
// empty.
TEST(InitDataTest, ProjectPreferencesWithoutEndTagFail) {
  TASK_INIT_DATA d;
  ParseResult r = parse_text("<app_init_data><project_preferences>\n<a>1</a>\n", d);
  EXPECT_EQ(r.code, kErrXmlParse);
  EXPECT_EQ(d.project_preferences, "");
}

// The 700 characters stand on the start tag's own line and must come through unbroken. On the line
// with the end tag, everything before that tag is left out, <b/> included. The slot element
// afterwards shows that tag reading resumes on the next line.
TEST(InitDataTest, ProjectPreferencesOnLongLinesAreCopiedWhole) {
  std::string long_line(700, 'p');
  TASK_INIT_DATA d;
  ASSERT_EQ(parse_text("<app_init_data><project_preferences>" + long_line +
                           "\n<b/>dropped</project_preferences>\n<slot>6</slot></app_init_data>",
                       d)
                .code,
            0);
  EXPECT_EQ(d.project_preferences,
            "<project_preferences>\n" + long_line + "\n</project_preferences>\n");
  EXPECT_EQ(d.slot, 6);
}

TEST(InitDataTest, CopyIsIndependentAndWhole) {
  TASK_INIT_DATA original;
  ASSERT_EQ(parse_fixture("init_data_full.xml", original).code, 0);
  TASK_INIT_DATA copy;
  // The target already exists, so this exercises assignment and not the copy constructor.
  copy = original;
  EXPECT_EQ(copy.project_preferences, original.project_preferences);
  EXPECT_STREQ(copy.user_name, "Alice & Bob");
  EXPECT_STREQ(copy.host_info.p_features, "fpu vmx sse2");
  EXPECT_DOUBLE_EQ(copy.global_preferences.cpu_usage_limit, 60);
  EXPECT_TRUE(copy.global_preferences.compute_window.days[1].present);
  EXPECT_STREQ(copy.proxy_info.socks_server_name, "socks.example");

  // Changes a std::string, an array of the record and an array of a nested record in the copy; the
  // original must show none of it.
  copy.project_preferences.clear();
  copy.user_name[0] = '\0';
  copy.host_info.p_features[0] = '\0';
  EXPECT_NE(original.project_preferences, "");
  EXPECT_STREQ(original.user_name, "Alice & Bob");
  EXPECT_STREQ(original.host_info.p_features, "fpu vmx sse2");

  TASK_INIT_DATA none;
  original = none;  // a source without preferences leaves none
  EXPECT_EQ(original.project_preferences, "");
}

TEST(InitDataTest, AFreshRecordResetsEveryFieldAndTheNestedRecords) {
  TASK_INIT_DATA d;
  ASSERT_EQ(parse_fixture("init_data_full.xml", d).code, 0);
  d = TASK_INIT_DATA{};
  EXPECT_EQ(d.major_version, 0);
  EXPECT_STREQ(d.app_name, "");
  EXPECT_EQ(d.project_preferences, "");
  EXPECT_STREQ(d.user_name, "");
  EXPECT_EQ(d.client_pid, 0);
  EXPECT_FALSE(d.using_sandbox);
  EXPECT_FALSE(d.vbox_window);
  EXPECT_DOUBLE_EQ(d.fraction_done_end, 0);
  EXPECT_EQ(d.gpu_device_num, -1);
  EXPECT_EQ(d.gpu_opencl_dev_index, -1);
  EXPECT_EQ(d.shm_key, 0);
  EXPECT_DOUBLE_EQ(d.wu_cpu_time, 0);
  EXPECT_EQ(d.host_info.p_ncpus, 0);
  EXPECT_STREQ(d.host_info.p_features, "");
  EXPECT_FALSE(d.proxy_info.configured);
  EXPECT_EQ(d.proxy_info.socks_server_port, 80);
  EXPECT_DOUBLE_EQ(d.global_preferences.cpu_usage_limit, 100);
  EXPECT_TRUE(d.global_preferences.run_if_user_active);
  EXPECT_FALSE(d.global_preferences.compute_window.days[1].present);
}

}  // namespace
