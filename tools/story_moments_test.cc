// The moments of a task's story, on recorded stderr.txt files: VM state
// changes and tear-down on the timeline, advice that follows the cause, a
// refused second vmpilot kept apart, escaped bidirectional controls, the
// page's anchors and excerpt, and inputs that are no regular file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "codes/job_end.h"
#include "testsupport/files.h"
#include "tools/check_testutil.h"
#include "tools/story.h"
#include "tools/triage.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The line prefix of the recorded file's line holding `marker`.
std::string prefix_of(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  size_t start = text.rfind('\n', at) + 1;
  return text.substr(start, text.find("): ", start) + 3 - start);
}

const char kCrashed[] = "new/JobEndTest.CrashedVmIsAPrematureShutdown.txt";
const char kComplete[] = "new/JobEndTest.JobRunsToItsDurationAndFinishesWithTheVmTornDown.txt";

TEST(StoryMoments, StateChangesTearDownAndTheCrashAreOnTheTimeline) {
  STORY story = story_of(kCrashed);
  ASSERT_EQ(story.runs.size(), 1u);
  const RUN_RECORD& run = story.runs[0];
  bool aborted = false;
  for (const RUN_EVENT& event : run.events) {
    if (event.kind == kLineVmState && vm_state_of(event.text) == "aborted") {
      aborted = true;
      EXPECT_DOUBLE_EQ(event.at, run.crashed_at);
      EXPECT_EQ(read_file(testdata(kCrashed)).find(event.text) != std::string::npos, true);
    }
  }
  EXPECT_TRUE(aborted);
  EXPECT_GE(run.crashed_at, run.started_at + 3);
  EXPECT_GE(run.teardown_at, run.crashed_at);
  EXPECT_LT(run.teardown_at, run.ended_at);
  std::string page = format_story_html(story);
  // The crash turns the bar red from its moment; tear-down is a phase.
  EXPECT_NE(page.find("fill=\"#d32f2f\"><title>crashed: "), std::string::npos) << page;
  EXPECT_NE(page.find("fill=\"#78909c\"><title>tear-down: "), std::string::npos);
  EXPECT_NE(page.find(">aborted</text>"), std::string::npos);
  // A run that ended well has no red: neither its end nor its bar.
  std::string good = format_story_html(story_of(kComplete));
  EXPECT_EQ(good.find("fill=\"#d32f2f\"><title>"), std::string::npos);
  EXPECT_EQ(good.find("stroke=\"#c62828\""), std::string::npos);
  EXPECT_NE(good.find("r=\"7\" fill=\"#2e7d32\""), std::string::npos);
  EXPECT_NE(good.find("<title>tear-down: "), std::string::npos);
}

// The advice follows the cause within a class.
TEST(StoryMoments, AdviceFollowsTheCause) {
  std::string snapshot =
      read_file(testdata("new/FaultEndsTest.BrokenSnapshotCallIsACheckpointFailure.txt"));
  std::string killed = snapshot;
  const std::string exited = "VBoxManage exited with status 3 without printing a result code.";
  ASSERT_NE(killed.find(exited), std::string::npos);
  killed.replace(killed.find(exited), exited.size(),
                 "VBoxManage was ended by signal 9 (Killed) without printing a result code.");
  // A missing image, as VirtualBox reports it for the disk attachment.
  std::string start =
      read_file(testdata("new/Rows_StartFailureRowTest.EndsAsItsRowSays_Other.txt"));
  std::string missing = start;
  const std::string command =
      "VBoxManage -q startvm zoren_5b3223fd76d22c3a --type headless\n"
      "Output:\nVBoxManage: error: Simulated failure of 'startvm'";
  ASSERT_NE(missing.find(command), std::string::npos);
  missing.replace(missing.find(command), command.size(),
                  "VBoxManage -q storageattach zoren_5b3223fd76d22c3a --medium "
                  "/var/slots/7/vm_image.vdi\nOutput:\nVBoxManage: error: Could not find file for "
                  "the medium '/var/slots/7/vm_image.vdi' (VERR_FILE_NOT_FOUND)");
  struct CASE {
    const std::string* text;
    const char* says;
    const char* never;
  } cases[] = {
      {&killed, "VBoxManage was killed by a signal during 'snapshot'", "full disk"},
      {&snapshot, "VBoxManage failed during 'snapshot' without a result code", "full disk"},
      {&missing, "could not find the VM image 'vm_image.vdi' (/var/slots/7/vm_image.vdi)",
       "read the error and result code above"},
      {&start, "(startvm: Simulated failure of 'startvm')", "full disk"},
  };
  for (const CASE& c : cases) {
    std::string sentence = story_end_sentence(story_from_text(*c.text, "case"));
    EXPECT_NE(sentence.find(c.says), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find(c.never), std::string::npos) << sentence;
  }
}

// The end is told once; a file without vmpilot says so and shows what it read.
TEST(StoryMoments, TheEndOnceAndFilesWithoutARun) {
  std::string text = format_story_text(story_of(kCrashed));
  EXPECT_EQ(count_of(text, "premature shutdown (the VM crashed at 3 s of 600 s)"), 1u) << text;
  EXPECT_NE(text.find("The task ended: premature shutdown"), std::string::npos);
  // Two runs: the first tells its end in its block, the last below.
  std::string two = format_story_text(story_of(
      "new/JobFeaturesTest.RestartAfterACheckpointRevertsAndContinuesFromTheSavedTimes.txt"));
  EXPECT_EQ(count_of(two, "quit by the client"), 1u) << two;
  EXPECT_EQ(count_of(two, "job complete"), 1u) << two;

  STORY none = story_from_text("Traceback (most recent call last):\n  File \"x.py\"\n", "other");
  EXPECT_TRUE(none.runs.empty());
  std::string report = format_story_text(none);
  EXPECT_NE(report.find("Read 2 lines (49 bytes); none was written by vmpilot."), std::string::npos)
      << report;
  EXPECT_NE(report.find("| Traceback (most recent call last):"), std::string::npos);
  EXPECT_NE(report.find("there is no run"), std::string::npos);
  SCRATCH_DIR dir;
  std::string path = dir.write("other.txt", "Traceback (most recent call last):\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_story_command({path}), kStoryExitUnknownEnd);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("0 runs"), std::string::npos);
}

// A second vmpilot started in the slot while the first runs: it is refused
// the lock and exits; its lines stay out of the owner's run.
TEST(StoryMoments, RefusedSecondVmpilotStaysOutOfTheOwnersRun) {
  std::string text = read_file(testdata(kCrashed));
  // It takes the lock before its banner: it prints only these lines.
  std::string refused =
      "10:57:10 (28999): Can't acquire lockfile (-154) - waiting 35s\n"
      "10:57:45 (28999): Can't acquire lockfile (-154) - exiting\n"
      "10:57:45 (28999): Job ended: slot lock held by another process (another process holds "
      "zoren_lockfile); restart in 600 s; exit status 0; run time 0.0 s; CPU time 0.0 s; 0 "
      "checkpoints\n";
  size_t online = text.find("Preference change detected");
  text.insert(text.find('\n', online) + 1, refused);
  STORY story = story_from_text(text, "two");
  ASSERT_EQ(story.runs.size(), 2u);
  const RUN_RECORD& owner = story.runs[0];
  EXPECT_EQ(owner.pid, 28310);
  EXPECT_FALSE(owner.refused);
  EXPECT_EQ(owner.reason, kJobEndPrematureShutdown);
  EXPECT_GE(owner.crashed_at, 0);
  EXPECT_EQ(story.runs[1].pid, 28999);
  EXPECT_TRUE(story.runs[1].refused);
  EXPECT_EQ(story.runs[1].reason, kJobEndLockHeld);
  EXPECT_EQ(clock_text(story.runs[1].started_at), "2026-12-22 10:57:10");
  EXPECT_NE(story_end_sentence(story).find("premature shutdown"), std::string::npos);
  TRIAGE triage;
  triage_text(text, triage);
  EXPECT_EQ(triage.classes.count("premature shutdown"), 1u);
  EXPECT_EQ(triage.classes.count("slot lock held by another process"), 0u);
  EXPECT_EQ(triage.refused_runs, 1);
  // A new process that goes on to build is a run of its own: the one before
  // was cut off (killed).
  std::string restart = read_file(testdata(kCrashed));
  std::string cut = restart.substr(0, restart.find("Preference change detected"));
  std::string next = read_file(testdata(kComplete));
  STORY killed = story_from_text(cut + next, "killed");
  ASSERT_EQ(killed.runs.size(), 2u);
  EXPECT_TRUE(killed.runs[0].followed_by_run);
  EXPECT_FALSE(killed.runs[0].ended);
  EXPECT_EQ(killed.runs[1].reason, kJobEndComplete);
}

TEST(StoryMoments, BidirectionalControlsAreEscaped) {
  std::string text = read_file(testdata("new/JobEndTest.GuestOutOfMemoryFinishes205.txt"));
  size_t online = text.find("Preference change detected");
  std::string line = prefix_of(text, "Preference change detected") +
                     "Guest Log: admin\xE2\x80\xAE"
                     "gnp.exe\xE2\x81\xA6x\xE2\x81\xA9 done";
  text.insert(text.find('\n', online) + 1, line + "\n");
  STORY story = story_from_text(text, "bidi");
  for (const std::string& out :
       {format_story_text(story), format_story_html(story), format_story_json(story)}) {
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(out.find("\xE2\x81\xA6"), std::string::npos);
    EXPECT_EQ(out.find("\xE2\x81\xA9"), std::string::npos);
    EXPECT_NE(out.find("u202E"
                       "gnp.exe"),
              std::string::npos)
        << out.substr(0, 400);
    EXPECT_NE(out.find("u2066x"), std::string::npos);
  }
  EXPECT_NE(format_story_text(story).find("admin\\u202Egnp.exe\\u2066x\\u2069 done"),
            std::string::npos);
  // Other non-ASCII text is kept as it is.
  EXPECT_EQ(clean_text("caf\xC3\xA9 \xE2\x80\x94"), "caf\xC3\xA9 \xE2\x80\x94");
}

TEST(StoryMoments, PageHasLabelsGridAnchorsAndTheFoldedVmLog) {
  STORY story = story_of(kCrashed);
  std::string page = format_story_html(story);
  const RUN_RECORD& run = story.runs[0];
  // Each event links to its numbered line, which the page holds.
  std::string text = read_file(testdata(kCrashed));
  size_t events = 0;
  for (const RUN_EVENT& event : run.events) {
    if (event.kind == kLineVersion) continue;
    ++events;
    std::string anchor = "L" + std::to_string(event.line);
    EXPECT_NE(page.find("<a class=\"event\" href=\"#" + anchor + "\">"), std::string::npos)
        << event.text;
    EXPECT_NE(page.find("<div id=\"" + anchor + "\">"), std::string::npos) << anchor;
    // The line number is the file's.
    size_t at = 0;
    for (size_t n = 1; n < event.line; ++n) at = text.find('\n', at) + 1;
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(event.text.substr(0, 20)),
              std::string::npos)
        << event.line;
  }
  EXPECT_EQ(count_of(page, "<a class=\"event\""), events);
  EXPECT_NE(page.find(">start-up</text>"), std::string::npos);  // a label, not only a title
  EXPECT_NE(page.find("<g class=\"grid\">"), std::string::npos);
  EXPECT_NE(page.find(">+10s</text>"), std::string::npos);
  EXPECT_NE(page.find("svg.timeline{width:100%"), std::string::npos);
  EXPECT_EQ(page.find("<svg xmlns=\"http://www.w3.org/2000/svg\" width="), std::string::npos);
  EXPECT_NE(page.find("<details><summary>VM log excerpt (8 lines)</summary>"), std::string::npos);
  EXPECT_NE(page.find("!!! The VM process crashed (simulated)"), std::string::npos);
}

// Only regular files are read; a FIFO with no writer does not block.
TEST(StoryMoments, InputsThatAreNoRegularFileAreRefused) {
  SCRATCH_DIR dir;
  std::string fifo = dir.path + "/stderr.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "not a regular file (a FIFO)"},
      {dir.path, "not a regular file (a FIFO)"},  // the slot directory's stderr.txt
      {"/dev/zero", "not a regular file (a character device)"},
  };
  for (const auto& [path, says] : cases) {
    STORY story;
    std::string error;
    EXPECT_FALSE(read_story(path, story, error)) << path;
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
  TRIAGE triage;
  TRIAGE_OPTIONS options;
  triage_path(fifo, options, triage);
  triage_path("/dev/zero", options, triage);
  EXPECT_EQ(triage.unreadable, 2);
  ASSERT_EQ(triage.unreadable_examples.size(), 2u);
  EXPECT_NE(triage.unreadable_examples[0].find("not a regular file (a FIFO)"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_story_command({fifo}), kStoryExitUnreadable);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("a FIFO"), std::string::npos);
}

}  // namespace
