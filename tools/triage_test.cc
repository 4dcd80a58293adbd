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

#include "testsupport/files.h"
#include "tools/check_testutil.h"
#include "tools/story.h"

namespace {

// Returns true only if the whole text was written and the file was closed without an error.
// gzclose writes out what is still buffered, so its result counts too, and it stands before the &&
// so that the file is closed even after a failed write. gzwrite takes an unsigned size and returns
// an int, so the text has to fit an int.
bool write_gzip(const std::string& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (!file) return false;
  bool written = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) ==
                 static_cast<int>(text.size());
  return gzclose(file) == Z_OK && written;
}

// Uses find because triage is const, and gives 0 for a class that no task ended in, so tests can
// compare the count directly.
long tasks_of(const TRIAGE& triage, const std::string& klass) {
  auto found = triage.classes.find(klass);
  return found == triage.classes.end() ? 0 : found->second.tasks;
}

// Covers plain and gzip files, nested directories, a file that is no log and a path that doesn't
// exist, all added to one TRIAGE. Seven files give five tasks, and the shares checked at the end
// are of those five.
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
  // mkdir makes one level at a time, so the parent has to come first.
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

  // Four files below a/, then 5.txt, 6.txt and missing.txt. A path that can't be read still counts
  // as a file.
  EXPECT_EQ(triage.files, 7);
  EXPECT_EQ(triage.unreadable, 1);
  EXPECT_EQ(tasks_of(triage, "premature shutdown"), 2);
  EXPECT_EQ(tasks_of(triage, "hardware acceleration disabled in the BIOS"), 1);
  EXPECT_EQ(tasks_of(triage, "unknown"), 1);  // the old quit
  EXPECT_EQ(triage.empty, 1);                 // the file that is no log
  EXPECT_EQ(tasks_of(triage, "job complete"), 1);
  EXPECT_EQ(triage.runs, 1 + 1 + 1 + 1 + 2);
  // Both runs belong to one task: the class comes from the last run, while the runs are added up.
  EXPECT_EQ(triage.classes.at("job complete").runs, 2);
  // Per class: messages, versions.
  std::vector<TOP_LIST::ENTRY> messages =
      triage.classes.at("premature shutdown").messages.entries();
  // An assertion that stops the test, because the next lines read the first element.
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
  // rfind with position 0 can only match at the very start, so this checks that the header is the
  // first line.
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
  // Half of a gzip stream can still be unpacked up to the cut but has no end. The part that comes
  // out holds the start of a run, so the file counts both as damaged and as a task.
  dir.write("cut.gz", packed.substr(0, packed.size() / 2));
  TRIAGE triage;
  TRIAGE_OPTIONS options;
  triage_file(dir.path + "/cut.gz", options, triage);
  EXPECT_EQ(triage.damaged, 1);
  EXPECT_EQ(tasks_of(triage, "unknown"), 1);  // its end was in the lost half

  // Longer than the bound: read at its head and its tail, where the end
  // is; the middle is skipped. Plain and gzip alike.
  dir.write("whole.txt", log);
  // A new TRIAGE for each file, so the counts of 1 below belong to that file alone.
  for (const char* name : {"/whole.gz", "/whole.txt"}) {
    TRIAGE small;
    // The bound is on uncompressed bytes. Half the log's length makes both files too long,
    // whatever the size of the archive on disk.
    options.max_file_bytes = log.size() / 2;
    triage_file(dir.path + name, options, small);
    EXPECT_EQ(small.truncated, 1) << name;
    EXPECT_LE(small.bytes, static_cast<double>(log.size() / 2)) << name;
    // The end class can only be known if the tail was read. The single run checked next shows that
    // head and tail are taken as parts of one run and not as two.
    EXPECT_EQ(tasks_of(small, "aborted by the client"), 1) << name;
    EXPECT_EQ(small.runs, 1) << name;
  }
}

// The top lists stay bounded whatever comes; frequent items survive.
TEST(TopList, BoundedAndKeepsTheFrequentItems) {
  // 2500 adds of 1002 different items go into 8 places. The two repeated items hold two of them,
  // and the 1000 rare ones take turns in the other six. As each newcomer inherits the count it
  // replaces, a rare item reaches about 1000 / 6 = 167, still well below the 500 of "second".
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
  // It came in first and was never the least counted, so it was never evicted and its count is
  // exact.
  EXPECT_EQ(entries[0].over_count, 0);
  EXPECT_EQ(entries[1].item, "second");
  // The rare items left at the end replaced others and inherited their counts, so at least one
  // entry has to admit a possible over-count.
  bool approximate = false;
  for (const TOP_LIST::ENTRY& entry : entries) approximate |= entry.over_count > 0;
  EXPECT_TRUE(approximate);
}

// Each pair is a message and the key expected for it. Plain numbers become "#", so PIDs and times
// don't split a group, while result codes such as -2147467259 and 0x80004005 stay because they
// tell causes apart. Of a path only the last part is kept, after "$DIR", and a long hex id inside
// that name is masked as well. Unix and Windows paths must give the same form.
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
  // The report goes to standard output, so it is captured around the call and can be searched
  // afterwards.
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_triage_command({"--csv", dir.path}), 0);
  std::string csv = testing::internal::GetCapturedStdout();
  EXPECT_NE(csv.find("aborted by the client,1,1.000000,1,total,,1,false"), std::string::npos)
      << csv;
  testing::internal::CaptureStdout();
  // One path that can't be read is enough for this status, even though the other was read without
  // trouble.
  EXPECT_EQ(run_triage_command({dir.path, dir.path + "/gone"}), kStoryExitUnreadable);
  testing::internal::GetCapturedStdout();
  // Three usage errors: no path at all, two output formats at once, and a size that is no number.
  // Standard error is captured only to keep the test's output short.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_triage_command({}), kStoryExitUsage);
  EXPECT_EQ(run_triage_command({"--json", "--csv", dir.path}), kStoryExitUsage);
  EXPECT_EQ(run_triage_command({"--max-file-mb", "x", dir.path}), kStoryExitUsage);
  testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// Gives a recorded log another VirtualBox version, at each place where the detection line occurs.
// The text is taken by value, so the caller's log stays as it was and can be used again. The
// search goes on at at + 1 because a new version that begins with the old one would otherwise be
// found again at the same place without end.
std::string with_version(std::string text, const std::string& version) {
  const std::string from = "Detected: VirtualBox 4.3.12r93733";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
    text.replace(at, from.size(), "Detected: VirtualBox " + version);
  }
  return text;
}

// Returns nullptr when the class or the cause is absent, so callers assert on the result before
// using it. The pointer leads into triage and holds only as long as that object lives and its
// causes aren't changed.
const TRIAGE_CAUSE* cause_of(const TRIAGE& triage, const std::string& klass,
                             const std::string& cause) {
  auto found = triage.classes.find(klass);
  if (found == triage.classes.end()) return nullptr;
  for (const TRIAGE_CAUSE& entry : found->second.causes) {
    if (entry.cause == cause) return &entry;
  }
  return nullptr;
}

}  // namespace

// Causes group old and new files alike; lost and delayed tasks, statuses,
// examples and failure rates per version of each cause.
TEST(TriageCauses, CausesOutcomesAndRatesPerVersion) {
  SCRATCH_DIR dir;
  std::string start_new =
      read_file(testdata("new/Rows_StartFailureRowTest.EndsAsItsRowSays_Other.txt"));
  std::string start_old =
      read_file(testdata("old/Rows_StartFailureRowTest.EndsAsItsRowSays_Other.txt"));
  std::string snapshot =
      read_file(testdata("new/FaultEndsTest.BrokenSnapshotCallIsACheckpointFailure.txt"));
  std::string complete =
      read_file(testdata("new/JobEndTest.JobRunsToItsDurationAndFinishesWithTheVmTornDown.txt"));
  // Version 7.0.12r159484 gets three tasks, of which one fails to start and two complete. Version
  // 4.3.12r93733 keeps two: one failed start, which is lost, and one failed snapshot, which is
  // delayed. The rates below follow from this split.
  dir.write("1.txt", start_new);
  dir.write("2.txt", with_version(start_old, "7.0.12r159484"));
  dir.write("3.txt", with_version(complete, "7.0.12r159484"));
  dir.write("4.txt", with_version(complete, "7.0.12r159484"));
  dir.write("5.txt", snapshot);
  TRIAGE triage;
  TRIAGE_OPTIONS options;
  triage_path(dir.path, options, triage);
  // The failing command, its error line and the result code. The new and the old log format both
  // have to come down to exactly this text, or the two tasks would land in separate causes.
  const char kStartCause[] = "startvm: Simulated failure of 'startvm' (0x80004005 E_FAIL)";
  const TRIAGE_CAUSE* start = cause_of(triage, "VM start failed", kStartCause);
  ASSERT_NE(start, nullptr) << format_triage_text(triage);
  EXPECT_EQ(start->tasks, 2);
  EXPECT_EQ(start->lost, 2);
  EXPECT_EQ(start->delayed, 0);
  // Both tasks ended with the same status, so there is one entry. It is 0x80004005 read as a
  // signed 32-bit number: 2147500037 - 4294967296 = -2147467259.
  ASSERT_EQ(start->statuses.entries().size(), 1u);
  EXPECT_EQ(start->statuses.entries()[0].item, "-2147467259");
  // The vectors are compared element by element, so this also requires that the directory's files
  // are added in the order of their names.
  EXPECT_EQ(start->examples, (std::vector<std::string>{dir.path + "/1.txt", dir.path + "/2.txt"}));
  EXPECT_EQ(start->virtualbox.get("4.3.12r93733"), 1);
  EXPECT_EQ(start->virtualbox.get("7.0.12r159484"), 1);
  // The "#" is the masked exit status of VBoxManage. This failure ends in a temporary exit, so the
  // task counts as delayed and not as lost.
  const TRIAGE_CAUSE* broken =
      cause_of(triage, "checkpoint failed",
               "snapshot: VBoxManage exited with status # without printing a result code.");
  ASSERT_NE(broken, nullptr) << format_triage_text(triage);
  EXPECT_EQ(broken->delayed, 1);
  EXPECT_EQ(triage.lost, 2);
  EXPECT_EQ(triage.delayed, 1);
  EXPECT_EQ(triage.succeeded, 2);
  // Rates: failed tasks of a version over all tasks of that version.
  EXPECT_EQ(triage.virtualbox_tasks.get("7.0.12r159484"), 3);
  EXPECT_EQ(triage.virtualbox_lost.get("7.0.12r159484"), 1);
  EXPECT_EQ(triage.virtualbox_tasks.get("4.3.12r93733"), 2);
  EXPECT_EQ(triage.virtualbox_lost.get("4.3.12r93733"), 1);
  // with_version changes only the VirtualBox line, so all five tasks still share one vmpilot
  // version.
  EXPECT_EQ(triage.vmpilot_tasks.get("7.5.26103"), 5);
  std::string text = format_triage_text(triage);
  EXPECT_NE(text.find("7.0.12r159484: 3 tasks, lost 33.3% (1/3), delayed 0.0% (0/3)"),
            std::string::npos)
      << text;
  // The rates in a cause's line count only that cause's tasks: one failed start among the 2 tasks
  // of the first version and one among the 3 of the second.
  EXPECT_NE(text.find("4.3.12r93733 50.0% (1/2), 7.0.12r159484 33.3% (1/3)"), std::string::npos)
      << text;
  std::string json = format_triage_json(triage);
  EXPECT_NE(json.find("{\"cause\": \"startvm: Simulated failure of 'startvm' (0x80004005 "
                      "E_FAIL)\", \"tasks\": 2, \"approximate\": false, \"lost\": 2, "
                      "\"delayed\": 0, \"exit_statuses\": [{\"status\": -2147467259"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"version\": \"7.0.12r159484\", \"tasks\": 3, \"lost\": 1, \"delayed\": "
                      "0, \"lost_rate\": 0.333333"),
            std::string::npos)
      << json;
}

// Why an end is unknown, file by file.
TEST(TriageCauses, UnknownEndsSplitByWhatTheFileIs) {
  SCRATCH_DIR dir;
  std::string abort = read_file(testdata("new/JobEndTest.AbortTearsDownAndFinishes194.txt"));
  std::string complete =
      read_file(testdata("new/JobEndTest.JobRunsToItsDurationAndFinishesWithTheVmTornDown.txt"));
  // The binary text is built with an explicit length of 12 because it holds zero bytes; without it
  // the string would end after the first 7. Its literal is split after \x7f, since the E that
  // follows is a hex digit and would be read as part of the escape.
  struct CASE {
    const char* name;
    std::string text;
    const char* kind;  // nullptr: not a task
  } cases[] = {
      {"empty.txt", "", kUnknownEmpty},
      {"binary.txt",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\0\0",
                   12) +
           std::string(64, '\0'),
       kUnknownBinary},
      {"cut.txt", abort.substr(0, abort.find("Powering off VM.")), kUnknownCut},
      {"old_quit.txt",
       read_file(testdata("old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt")),
       kUnknownOldFormat},
      {"future.txt",
       "2026-12-22 10:00:00 (7): vmpilot (7.9.1): starting\n10:00:05 (7): Job ended: a new "
       "reason; exit status 3; run time 5.0 s; CPU time 1.0 s; 0 checkpoints\n",
       kUnknownWords},
      {"notes.txt", "shopping list\n", nullptr},
  };
  for (const CASE& c : cases) {
    std::string path = dir.write(c.name, c.text);
    TRIAGE triage;
    TRIAGE_OPTIONS options;
    TRIAGE_FILE_ROW seen;
    // on_file is a plain function pointer, so the lambda can't capture anything and reaches the
    // local row through the context pointer. It copies the row, which is then checked after the
    // call has returned.
    options.on_file = [](const TRIAGE_FILE_ROW& row, void* context) {
      *static_cast<TRIAGE_FILE_ROW*>(context) = row;
    };
    options.on_file_context = &seen;
    triage_file(path, options, triage);
    // Text that holds no run is counted as empty and adds no task, unlike a file of zero length,
    // which is a task with an unknown end.
    if (!c.kind) {
      EXPECT_EQ(triage.empty, 1) << c.name;
      EXPECT_FALSE(seen.task) << c.name;
      continue;
    }
    EXPECT_EQ(tasks_of(triage, "unknown"), 1) << c.name;
    // The [] adds a missing kind with a count of 0, so a wrong kind shows up as a failed
    // comparison along with the report, not as an exception.
    EXPECT_EQ(triage.unknown_kinds[c.kind], 1) << c.name << ": " << format_triage_text(triage);
    EXPECT_EQ(seen.cause, c.kind) << c.name;
  }
  // A run cut off by a later run of the task: killed.
  TRIAGE triage;
  // Two runs in one text, the first without an end. Since a later run followed, the first counts
  // as killed and the task takes its class from the second, so no unknown end is recorded.
  triage_text(abort.substr(0, abort.find("Powering off VM.")) + complete, triage);
  EXPECT_EQ(triage.killed_runs, 1);
  EXPECT_EQ(tasks_of(triage, "job complete"), 1);
}

// --files writes one row per file as it is read; --html writes the page.
TEST(TriageCauses, FileRowsAndTheFleetPage) {
  SCRATCH_DIR dir;
  ASSERT_EQ(mkdir((dir.path + "/a").c_str(), 0755), 0);
  dir.write("a/1.txt", read_file(testdata("new/JobEndTest.AbortTearsDownAndFinishes194.txt")));
  // The angle brackets in the name test the escaping in the page. The name also sorts after 1.txt,
  // which fixes the order of the two rows below.
  dir.write("a/2<b>.txt",
            read_file(testdata("new/Rows_StartFailureRowTest.EndsAsItsRowSays_HeldElsewhere.txt")));
  // The page is written next to a/ and not into it, so it can't become one of the files being
  // counted.
  std::string page = dir.path + "/fleet.html";
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_triage_command({"--csv", "--files", "--html", page, dir.path + "/a"}), 0);
  std::string csv = testing::internal::GetCapturedStdout();
  std::istringstream lines(csv);
  std::string header, first, second, extra;
  // Exactly three lines are expected, a header and two rows: with --files and --csv the summary
  // table isn't printed. getline drops the line break, so it is added back to compare the header.
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra)) << csv;
  EXPECT_EQ(header + "\n", kTriageFilesCsvHeader);
  // The comma at the end belongs to the error column, which is empty for a file that could be
  // read.
  EXPECT_EQ(first, dir.path +
                       "/a/1.txt,aborted by the client,Client asked to abort the task.,lost,194,"
                       "4.3.12r93733,7.5.26103,1,")
      << csv;
  EXPECT_NE(second.find(",hardware acceleration held by another hypervisor,"), std::string::npos);
  // A delayed task can have exit status 0, so the outcome can't be told from the status alone.
  EXPECT_NE(second.find(",delayed,0,"), std::string::npos) << second;
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_triage_command({"--json", "--files", dir.path + "/a/1.txt"}), 0);
  std::string json = testing::internal::GetCapturedStdout();
  // The whole output is compared: one object on one line, with no header before it and null where
  // there is no error.
  EXPECT_EQ(json, "{\"file\": \"" + dir.path +
                      "/a/1.txt\", \"task\": true, \"class\": \"aborted by the client\", "
                      "\"cause\": \"Client asked to abort the task.\", \"outcome\": \"lost\", "
                      "\"exit_status\": 194, "
                      "\"virtualbox\": \"4.3.12r93733\", \"vmpilot\": \"7.5.26103\", \"runs\": 1, "
                      "\"error\": null}\n");
  std::string html = read_file(page);
  EXPECT_NE(html.find("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\""),
            std::string::npos);
  EXPECT_NE(html.find("2&lt;b&gt;.txt"), std::string::npos);
  // Both checks are needed: the escaped name has to be there and the raw one must not appear
  // anywhere in the page.
  EXPECT_EQ(html.find("2<b>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  testing::internal::CaptureStderr();
  // --files needs --csv or --json to say how the rows are written, so on its own it is a usage
  // error.
  EXPECT_EQ(run_triage_command({"--files", dir.path}), kStoryExitUsage);
  // A page that can't be written, here because its directory doesn't exist, gives the same status
  // as an input that can't be read.
  EXPECT_EQ(run_triage_command({"--html", dir.path + "/no/such/dir/x.html", dir.path + "/a"}),
            kStoryExitUnreadable);
  testing::internal::GetCapturedStderr();
}
