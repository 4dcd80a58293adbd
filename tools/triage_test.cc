// Triage over the recorded stderr.txt files, plain and gzip, with the
// faults admins meet: damaged archives, unreadable files, huge files.
#include "tools/triage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tools/check_testutil.h"
#include "tools/story.h"

namespace {

std::string testdata(const std::string& name) {
  const char* source = getenv("VMPILOT_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tools/testdata/stderr/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_gzip(const std::string& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (!file) return false;
  bool written = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) ==
                 static_cast<int>(text.size());
  return gzclose(file) == Z_OK && written;
}

long tasks_of(const TRIAGE& triage, const std::string& klass) {
  auto found = triage.classes.find(klass);
  return found == triage.classes.end() ? 0 : found->second.tasks;
}

TEST(Triage, CountsTasksByHowTheyEndedPlainAndGzip) {
  SCRATCH_DIR dir;
  std::string premature =
      read_file(testdata("new/JobEndTest.VmPoweringOffEarlyIsAPrematureShutdown.txt"));
  std::string crashed = read_file(testdata("new/JobEndTest.CrashedVmIsAPrematureShutdown.txt"));
  std::string bios =
      read_file(testdata("new/Rows_StartFailureRowTest.EndsAsItsRowSays_BiosDisabled.txt"));
  std::string old_quit =
      read_file(testdata("old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt"));
  std::string restart = read_file(testdata(
      "new/JobFeaturesTest.RestartAfterACheckpointRevertsAndContinuesFromTheSavedTimes.txt"));
  ASSERT_EQ(mkdir((dir.path + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path + "/a/b").c_str(), 0755), 0);
  dir.write("a/1_stderr.txt", premature);
  ASSERT_TRUE(write_gzip(dir.path + "/a/2_stderr.txt.gz", crashed));
  ASSERT_TRUE(write_gzip(dir.path + "/a/b/3", bios));  // gzip whatever the name
  dir.write("a/b/4.txt", old_quit);
  dir.write("5.txt", restart);
  dir.write("6.txt", "not a vmpilot log at all\n");

  TRIAGE triage;
  TRIAGE_OPTIONS options;
  triage_path(dir.path + "/a", options, triage);
  triage_path(dir.path + "/5.txt", options, triage);
  triage_path(dir.path + "/6.txt", options, triage);
  triage_path(dir.path + "/missing.txt", options, triage);

  EXPECT_EQ(triage.files, 7);
  EXPECT_EQ(triage.unreadable, 1);
  EXPECT_EQ(tasks_of(triage, "premature shutdown"), 2);
  EXPECT_EQ(tasks_of(triage, "hardware acceleration disabled in the BIOS"), 1);
  EXPECT_EQ(tasks_of(triage, "unknown"), 1);  // the old quit
  EXPECT_EQ(triage.empty, 1);                 // the file that is no log
  EXPECT_EQ(tasks_of(triage, "job complete"), 1);
  EXPECT_EQ(triage.runs, 1 + 1 + 1 + 1 + 2);
  EXPECT_EQ(triage.classes.at("job complete").runs, 2);
  // Per class: messages, versions.
  std::vector<TOP_LIST::ENTRY> messages =
      triage.classes.at("premature shutdown").messages.entries();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].item, "VM Premature Shutdown Detected.");
  EXPECT_EQ(messages[0].count, 2);
  std::vector<TOP_LIST::ENTRY> versions =
      triage.classes.at("premature shutdown").versions.entries();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].item, "4.3.12r93733");

  std::string text = format_triage_text(triage);
  EXPECT_NE(text.find("premature shutdown"), std::string::npos);
  EXPECT_NE(text.find("40.0%"), std::string::npos) << text;  // 2 of 5 tasks
  std::string csv = format_triage_csv(triage);
  EXPECT_EQ(csv.rfind("class,tasks,share,runs,what,value,count,approximate\n", 0), 0u);
  EXPECT_NE(csv.find("premature shutdown,2,0.400000,2,total,,2,false\n"), std::string::npos) << csv;
  std::string json = format_triage_json(triage);
  EXPECT_NE(json.find("\"files\": 7"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"class\": \"premature shutdown\", \"tasks\": 2, \"share\": 0.400000"),
            std::string::npos)
      << json;
}

TEST(Triage, DamagedAndOversizedFilesAreCountedNotLost) {
  SCRATCH_DIR dir;
  std::string log = read_file(testdata("new/JobEndTest.AbortTearsDownAndFinishes194.txt"));
  ASSERT_TRUE(write_gzip(dir.path + "/whole.gz", log));
  std::string packed = read_file(dir.path + "/whole.gz");
  dir.write("cut.gz", packed.substr(0, packed.size() / 2));
  TRIAGE triage;
  TRIAGE_OPTIONS options;
  triage_file(dir.path + "/cut.gz", options, triage);
  EXPECT_EQ(triage.damaged, 1);
  EXPECT_EQ(tasks_of(triage, "unknown"), 1);  // its end was in the lost half

  // Longer than the bound: read at its head and its tail, where the end
  // is; the middle is skipped. Plain and gzip alike.
  dir.write("whole.txt", log);
  for (const char* name : {"/whole.gz", "/whole.txt"}) {
    TRIAGE small;
    options.max_file_bytes = log.size() / 2;
    triage_file(dir.path + name, options, small);
    EXPECT_EQ(small.truncated, 1) << name;
    EXPECT_LE(small.bytes, static_cast<double>(log.size() / 2)) << name;
    EXPECT_EQ(tasks_of(small, "aborted by the client"), 1) << name;
    EXPECT_EQ(small.runs, 1) << name;
  }
}

// The top lists stay bounded whatever comes; frequent items survive.
TEST(TopList, BoundedAndKeepsTheFrequentItems) {
  TOP_LIST list(8);
  for (int round = 0; round < 1000; ++round) {
    list.add("frequent");
    if (round % 2 == 0) list.add("second");
    list.add("rare " + std::to_string(round));
  }
  EXPECT_EQ(list.size(), 8u);
  std::vector<TOP_LIST::ENTRY> entries = list.entries();
  EXPECT_EQ(entries[0].item, "frequent");
  EXPECT_EQ(entries[0].count, 1000);
  EXPECT_EQ(entries[0].over_count, 0);
  EXPECT_EQ(entries[1].item, "second");
  bool approximate = false;
  for (const TOP_LIST::ENTRY& entry : entries) approximate |= entry.over_count > 0;
  EXPECT_TRUE(approximate);
}

TEST(Triage, MessagesGroupWithoutTheirPathsNamesAndNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"Successfully started VM. (PID = '22646')", "Successfully started VM. (PID = '#')"},
      {"Error in start VM for VM: -2147467259", "Error in start VM for VM: -2147467259"},
      {"code 0x80004005 at 12 s", "code 0x80004005 at # s"},
      // Hex codes keep their digits and their name.
      {"0x80bb0004 VBOX_E_FILE_ERROR", "0x80bb0004 VBOX_E_FILE_ERROR"},
      {"Could not find file for the medium '/var/lib/zoren/slots/3/vm_image.vdi' "
       "(VERR_FILE_NOT_FOUND)",
       "Could not find file for the medium '$DIR/vm_image.vdi' (VERR_FILE_NOT_FOUND)"},
      {"Machine settings file '/tmp/s/zoren_5b3223fd76d22c3a/zoren_5b3223fd76d22c3a.vbox' "
       "already exists",
       "Machine settings file '$DIR/zoren_#.vbox' already exists"},
      {"Could not find a registered machine with UUID {0c439fb8-fc71-4aa7-86c9-fc277e17d9c8}",
       "Could not find a registered machine with UUID {#-#-#-#-#}"},
      {"the VM crashed at 3 s of 600 s", "the VM crashed at # s of # s"},
      {"C:\\ProgramData\\slots\\0\\vm_image.vdi is locked", "$DIR/vm_image.vdi is locked"},
  };
  for (const auto& [message, key] : cases) EXPECT_EQ(message_key(message), key) << message;
}

TEST(TriageCommand, ExitStatuses) {
  SCRATCH_DIR dir;
  dir.write("1.txt", read_file(testdata("new/JobEndTest.AbortTearsDownAndFinishes194.txt")));
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_triage_command({"--csv", dir.path}), 0);
  std::string csv = testing::internal::GetCapturedStdout();
  EXPECT_NE(csv.find("aborted by the client,1,1.000000,1,total,,1,false"), std::string::npos)
      << csv;
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_triage_command({dir.path, dir.path + "/gone"}), kStoryExitUnreadable);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_triage_command({}), kStoryExitUsage);
  EXPECT_EQ(run_triage_command({"--json", "--csv", dir.path}), kStoryExitUsage);
  EXPECT_EQ(run_triage_command({"--max-file-mb", "x", dir.path}), kStoryExitUsage);
  testing::internal::GetCapturedStderr();
}

}  // namespace
