// The story of a task, read from stderr.txt files that vmpilot wrote in the
// end-to-end suite (tools/testdata/stderr/new: with the closing line;
// old: before it existed), and from files made to show a fault.
#include "tools/story.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "testsupport/files.h"
#include "tools/check_testutil.h"
#include "tools/triage.h"

namespace {

// What a recorded file must read back as. The fields after the run count describe the last run, so
// in a file with two runs the first one's end is not checked by this table. A restart delay of -1
// means that the run asked for no restart.
struct END_CASE {
  const char* file;
  int runs;
  int reason;  // of the last run; 0: unknown
  bool has_status;
  int status;
  int restart_delay;
};

TEST(StoryEnds, RecordedLogsOfEachEnd) {
  // Files recorded under both new and old show that the end is found with and without the closing
  // line. Some old rows expect less: a lost client or a host out of memory still gives the delay
  // of 86400 s, but no exit status.
  const END_CASE cases[] = {
      // The closing line says it.
      {"new/JobEndTest.AbortTearsDownAndFinishes194.txt", 1, kJobEndAborted, true, 194, -1},
      {"new/JobEndTest.CrashedVmIsAPrematureShutdown.txt", 1, kJobEndPrematureShutdown, true, 194,
       -1},
      {"new/JobEndTest.GuestOutOfMemoryFinishes205.txt", 1, kJobEndGuestOutOfMemory, true, 205, -1},
      {"new/JobEndTest.HostOutOfMemoryWhileRunningIsRetriedLater.txt", 1, kJobEndHostOutOfMemory,
       true, 0, 86400},
      {"new/JobEndTest.JobRunsToItsDurationAndFinishesWithTheVmTornDown.txt", 1, kJobEndComplete,
       true, 0, -1},
      {"new/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt", 1, kJobEndQuit, true, 0, 86400},
      {"new/JobEndTest.LostHeartbeatEndsLikeAQuit.txt", 1, kJobEndClientLost, true, 0, 86400},
      {"new/JobEndTest.VmPoweringOffWithoutDurationIsANormalExit.txt", 1, kJobEndVmExited, true, 0,
       -1},
      {"new/Rows_StartFailureRowTest.EndsAsItsRowSays_BiosDisabled.txt", 1, kJobEndVtDisabled, true,
       kExitHypervisorFailure, -1},
      {"new/Rows_StartFailureRowTest.EndsAsItsRowSays_HeldElsewhere.txt", 1, kJobEndVtInUse, true,
       0, 86400},
      {"new/Rows_StartFailureRowTest.EndsAsItsRowSays_Other.txt", 1, kJobEndStartFailed, true,
       -2147467259, -1},
      {"new/Rows_StartFailureRowTest.EndsAsItsRowSays_SessionLocked.txt", 1,
       kJobEndEnvironmentCleanup, true, 0, 86400},
      {"new/StartFailureTest.SixtyFourBitGuestWithoutAccelerationAsksForAnUpgrade.txt", 1,
       kJobEndClientTooOld, true, 0, 86400},
      {"new/StartFailureTest.ServiceUnavailableDuringRestoreFinishesWithoutTearingDown.txt", 2,
       kJobEndServiceCrashed, true, kExitHypervisorFailure, -1},
      // Older files: classified from the lines the ends have always printed.
      {"old/JobEndTest.AbortTearsDownAndFinishes194.txt", 1, kJobEndAborted, true, 194, -1},
      {"old/JobEndTest.VmPoweringOffEarlyIsAPrematureShutdown.txt", 1, kJobEndPrematureShutdown,
       true, 194, -1},
      {"old/JobEndTest.GuestOutOfMemoryFinishes205.txt", 1, kJobEndGuestOutOfMemory, true, 205, -1},
      {"old/JobEndTest.HostOutOfMemoryWhileRunningIsRetriedLater.txt", 1, kJobEndHostOutOfMemory,
       false, 0, 86400},
      {"old/JobEndTest.LostHeartbeatEndsLikeAQuit.txt", 1, kJobEndClientLost, false, 0, 86400},
      {"old/JobEndTest.JobRunsToItsDurationAndFinishesWithTheVmTornDown.txt", 1, kJobEndComplete,
       true, 0, -1},
      {"old/Rows_StartFailureRowTest.EndsAsItsRowSays_BiosDisabled.txt", 1, kJobEndVtDisabled, true,
       kExitHypervisorFailure, -1},
      {"old/Rows_StartFailureRowTest.EndsAsItsRowSays_HeldElsewhere.txt", 1, kJobEndVtInUse, false,
       0, 86400},
      {"old/Rows_StartFailureRowTest.EndsAsItsRowSays_Other.txt", 1, kJobEndStartFailed, true,
       -2147467259, -1},
      {"old/StartFailureTest.ServiceUnavailableDuringRestoreFinishesWithoutTearingDown.txt", 2,
       kJobEndServiceCrashed, true, kExitHypervisorFailure, -1},
      // A quit printed nothing of its own before the closing line: unknown.
      {"old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt", 1, 0, false, 0, -1},
  };
  for (const END_CASE& c : cases) {
    STORY story = story_of(c.file);
    ASSERT_EQ(static_cast<int>(story.runs.size()), c.runs) << c.file;
    const RUN_RECORD& last = story.runs.back();
    // A run counts as ended exactly when its reason is known, so the row with reason 0 expects
    // false here.
    EXPECT_EQ(last.ended, c.reason != 0) << c.file;
    EXPECT_EQ(last.reason, c.reason) << c.file << ": " << job_end_words(last.reason);
    EXPECT_EQ(last.has_status, c.has_status) << c.file;
    // Without a status in the log the number carries no meaning, so it is compared just for rows
    // that have one.
    if (c.has_status) {
      EXPECT_EQ(last.status, c.status) << c.file;
    }
    EXPECT_EQ(last.restart_delay, c.restart_delay) << c.file;
    // A match at position 0 means the name starts with "new/", so the directory decides whether
    // the end must come from the closing line or from the older lines.
    EXPECT_EQ(last.from_closing_line, std::string(c.file).rfind("new/", 0) == 0) << c.file;
    if (c.reason == 0) {
      // An unknown end must leave the reader something to look at: the lines that could not be
      // placed.
      EXPECT_FALSE(last.unplaced.empty()) << c.file;
    }
  }
}

TEST(StoryEnds, TheEndSentenceCarriesTheAdvice) {
  // The sentence has to join the words of the reason with the advice for it; both halves are
  // checked separately so that the text between them may change.
  std::string sentence = story_end_sentence(
      story_of("new/Rows_StartFailureRowTest.EndsAsItsRowSays_BiosDisabled.txt"));
  EXPECT_NE(sentence.find("The task ended: hardware acceleration disabled in the BIOS"),
            std::string::npos)
      << sentence;
  EXPECT_NE(sentence.find("VT-x is disabled in the volunteer's BIOS: nothing to fix in the job"),
            std::string::npos)
      << sentence;
  std::string unknown =
      story_end_sentence(story_of("old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt"));
  // Position 0 requires the sentence to open with these words, so an unknown end cannot be
  // mistaken for a told one.
  EXPECT_EQ(unknown.rfind("The last run's end is unknown", 0), 0u) << unknown;
}

TEST(StoryTimeline, PhasesAndEventsInOrder) {
  STORY story = story_of("new/JobFeaturesTest.SuspendPausesTheVmAndStopsTheRunTime.txt");
  ASSERT_EQ(story.runs.size(), 1u);
  const RUN_RECORD& run = story.runs[0];
  EXPECT_EQ(run.version, "4.3.12r93733");
  // The order of the milestones, not their times. Kinds that are not listed here are skipped
  // below, so further events between them do not break the test.
  std::vector<LINE_KIND> expected = {kLineBanner,  kLineBuild,      kLineStart,
                                     kLineStarted, kLineOnline,     kLineSuspend,
                                     kLineResume,  kLineFinishCall, kLineClosing};
  std::vector<LINE_KIND> seen;
  for (const RUN_EVENT& event : run.events) {
    bool wanted = std::find(expected.begin(), expected.end(), event.kind) != expected.end();
    // Suspension shows twice: the client's request and the VM's pause.
    if (wanted && (seen.empty() || seen.back() != event.kind)) seen.push_back(event.kind);
  }
  EXPECT_EQ(seen, expected);
  std::string text = format_story_text(story);
  // The spaces are part of the expectation: labels are padded to 13 columns, here 9 letters and 4
  // spaces, and for "network off" below 11 characters and 2 spaces.
  EXPECT_NE(text.find("suspended    Client asked to suspend the task."), std::string::npos) << text;
  std::string network =
      format_story_text(story_of("new/JobFeaturesTest.NetworkSuspensionTogglesTheCable.txt"));
  EXPECT_NE(network.find("network off  Client asked to suspend network access."), std::string::npos)
      << network;
  EXPECT_NE(network.find("network on   Client asked to resume network access."), std::string::npos)
      << network;
}

// Two runs of one task, as an appended stderr.txt holds them: a quit after
// a checkpoint, then the restart from it to the end.
TEST(StoryRuns, TwoRunsOfOneTask) {
  STORY story = story_of(
      "new/JobFeaturesTest.RestartAfterACheckpointRevertsAndContinuesFromTheSavedTimes.txt");
  ASSERT_EQ(story.runs.size(), 2u);
  EXPECT_EQ(story.runs[0].reason, kJobEndQuit);
  EXPECT_EQ(story.runs[0].checkpoints, 1);
  EXPECT_EQ(story.runs[1].reason, kJobEndComplete);
  // Each start of vmpilot is a process of its own, and the differing process ids show that the two
  // runs were not merged into one.
  EXPECT_NE(story.runs[0].pid, story.runs[1].pid);
  // Equality is allowed because a restart can fall within the same second as the end before it.
  EXPECT_LE(story.runs[0].ended_at, story.runs[1].started_at);
  bool restored = false;
  // The flag gathers over all events of the second run; one restore line is enough to show that it
  // went on from the checkpoint.
  for (const RUN_EVENT& event : story.runs[1].events) restored |= event.kind == kLineRestore;
  EXPECT_TRUE(restored);
  // An older and a newer run appended in one file stay apart.
  std::string both =
      read_file(testdata("old/JobEndTest.VmPoweringOffEarlyIsAPrematureShutdown.txt")) +
      read_file(testdata("new/JobEndTest.AbortTearsDownAndFinishes194.txt"));
  // The first run has no closing line to mark its end, so the split and the first reason must come
  // from its older lines, while the second run is read from its closing line.
  STORY mixed = story_from_text(both, "mixed");
  ASSERT_EQ(mixed.runs.size(), 2u);
  EXPECT_EQ(mixed.runs[0].reason, kJobEndPrematureShutdown);
  EXPECT_FALSE(mixed.runs[0].from_closing_line);
  EXPECT_EQ(mixed.runs[1].reason, kJobEndAborted);
  EXPECT_TRUE(mixed.runs[1].from_closing_line);
}

// A file cut off (a download cut short, a full disk) before the end.
TEST(StoryRuns, TruncatedFileSaysUnknownWithTheLastLines) {
  std::string text =
      read_file(testdata("new/JobEndTest.VmPoweringOffEarlyIsAPrematureShutdown.txt"));
  size_t cut = text.find("Preference change detected");
  ASSERT_NE(cut, std::string::npos);
  // Moves the cut from the marker to the start of the line after it, so the marker line itself
  // stays whole.
  cut = text.find('\n', cut) + 1;
  // Keeps 30 bytes of the next line, which leaves a partial last line without a line break.
  STORY story = story_from_text(text.substr(0, cut + 30), "cut");
  ASSERT_EQ(story.runs.size(), 1u);
  EXPECT_FALSE(story.runs[0].ended);
  EXPECT_EQ(end_class_name(story.runs[0]), "unknown");
  // The last whole lines and the cut one are shown.
  const std::vector<std::string>& unplaced = story.runs[0].unplaced;
  // The two entries read below need at least this many; a shorter list ends the test here instead
  // of indexing out of range.
  ASSERT_GE(unplaced.size(), 2u);
  EXPECT_EQ(unplaced[unplaced.size() - 2], "Preference change detected");
  EXPECT_EQ(unplaced.back(),
            text.substr(cut + 30 - unplaced.back().size(), unplaced.back().size()));
  // The stored text lacks the line's prefix but must run to the very end of the kept piece. With
  // an 18-byte prefix, 12 bytes of message remain, found at 18, and 18 + 12 = 30.
  EXPECT_EQ(text.substr(cut, 30).find(unplaced.back()) + unplaced.back().size(), 30u);
  std::string report = format_story_text(story);
  EXPECT_NE(report.find("Lines that could not be placed:"), std::string::npos) << report;
}

// A closing line whose words this reader does not know is not guessed at.
TEST(StoryRuns, UnknownWordsInAClosingLineStayUnknown) {
  // The first line starts the run and gives the full date; the second carries a clock time alone.
  // Its fields are well formed and just the words are unknown, so a readable exit status must not
  // be enough to call the run ended.
  STORY story = story_from_text(
      "2026-12-22 10:00:00 (7): vmpilot (7.5.26103): starting\n"
      "10:00:05 (7): Job ended: something new (x); exit status 3; run time 5.0 s; CPU time 1.0 "
      "s; 0 checkpoints\n",
      "future");
  ASSERT_EQ(story.runs.size(), 1u);
  EXPECT_FALSE(story.runs[0].ended);
  ASSERT_EQ(story.runs[0].unplaced.size(), 1u);
  // The unplaced line is stored without its time and process id, so it begins with the message
  // itself.
  EXPECT_EQ(story.runs[0].unplaced[0].rfind("Job ended: something new", 0), 0u);
}

// The words of the ends added for host faults are read from the shared
// vocabulary: the story tells them with their own advice, triage counts them
// as their own class.
TEST(StoryRuns, EndsAddedForHostFaultsAreToldAndCounted) {
  struct CASE {
    int reason;
    const char* rest;  // the closing line after the words
    const char* advice_part;
  } cases[] = {
      {kJobEndBuildFailed,
       " (modifyvm --cpus (modifycpu) failed with result -2147024809 = 0x80070057 E_INVALIDARG); "
       "exit status -2147024809; run time 0.0 s; CPU time 0.0 s; 0 checkpoints",
       "building the VM"},
      {kJobEndNoAcceleration64Bit,
       " (start result -178 (client too old)); restart in 86400 s; exit status 0; run time 0.0 "
       "s; CPU time 0.0 s; 0 checkpoints",
       "VT-x/AMD-V"},
      {kJobEndProcessIdNotFound,
       " (start result -1002); restart in 86400 s; exit status 0; run time 0.0 s; CPU time 0.0 "
       "s; 0 checkpoints",
       "never named the VM's process"},
      {kJobEndVmClash,
       " (zoren_standalone_0123456789abcdef is /home/user/VMs/x/x.vbox); restart in 86400 s; "
       "exit status 0; run time 0.0 s; CPU time 0.0 s; 0 checkpoints",
       "remove that VM"},
      {kJobEndHostDriver,
       " (start result -1908); restart in 86400 s; exit status 0; run time 0.0 s; CPU time 0.0 "
       "s; 0 checkpoints",
       "/sbin/vboxconfig"},
      {kJobEndNoAdditionsImage,
       " (VBoxGuestAdditions.iso); restart in 86400 s; exit status 0; run time 0.0 s; CPU time "
       "0.0 s; 0 checkpoints",
       "VBoxGuestAdditions.iso"},
  };
  // The advice for an unknown reason serves as the yardstick: a reason that gets this same text
  // has no advice of its own.
  const std::string fallback = end_advice(0, false, 0);
  for (const CASE& c : cases) {
    std::string words = job_end_words(c.reason);
    // Names the case in failure messages, since the checks below are shared by all rows.
    SCOPED_TRACE(words);
    // The words come from the shared vocabulary instead of being typed here, so writer and reader
    // are tested against the same source. A row's rest begins with a space and follows the words
    // directly.
    std::string text =
        "2026-12-22 10:00:00 (7): vmpilot (7.5.26103): starting\n"
        "10:00:05 (7): Job ended: " +
        words + c.rest + "\n";
    STORY story = story_from_text(text, "host fault");
    ASSERT_EQ(story.runs.size(), 1u);
    EXPECT_TRUE(story.runs[0].ended);
    EXPECT_EQ(story.runs[0].reason, c.reason);
    EXPECT_EQ(end_class_name(story.runs[0]), words);
    // The status read from the line is passed on because the advice is chosen from the reason
    // together with the status.
    std::string advice = end_advice(c.reason, story.runs[0].has_status, story.runs[0].status);
    EXPECT_NE(advice, fallback);
    EXPECT_NE(advice.find(c.advice_part), std::string::npos) << advice;
    EXPECT_NE(story_end_sentence(story).find(advice), std::string::npos);
    // Temporary ends are the ones that ask for a restart. The build failure row has no restart
    // field in its line, so it must not be of this kind.
    if (job_end_kind(c.reason) == kJobEndKindTemporary) {
      EXPECT_EQ(story.runs[0].restart_delay, 86400);
    }
    TRIAGE triage;
    triage_text(text, triage);
    // The class must exist before it is indexed in the next check, and its key is the words of the
    // reason. One text counts as one task.
    ASSERT_EQ(triage.classes.count(words), 1u);
    EXPECT_EQ(triage.classes[words].tasks, 1);
  }
}

// The detail holds parentheses of its own, so it has to end at the outer closing one: "(x)" stays
// inside, and the fields after the semicolon are still found.
TEST(StoryClosingLine, FieldsReadBack) {
  CLOSING_FIELDS fields;
  ASSERT_TRUE(parse_closing_line(
      "Job ended: checkpoint failed (snapshot result -2147467259 = 0x80004005 NS_ERROR_FAILURE "
      "(x)); restart in 86400 s; exit status 0; run time 1617 s; CPU time 2.5 s; 1 checkpoint",
      fields));
  EXPECT_EQ(fields.reason, kJobEndCheckpointFailed);
  EXPECT_EQ(fields.detail, "snapshot result -2147467259 = 0x80004005 NS_ERROR_FAILURE (x)");
  EXPECT_EQ(fields.restart_delay, 86400);
  EXPECT_TRUE(fields.has_status);
  EXPECT_EQ(fields.status, 0);
  EXPECT_DOUBLE_EQ(fields.run_seconds, 1617);
  EXPECT_DOUBLE_EQ(fields.cpu_seconds, 2.5);
  // The singular form "1 checkpoint" must parse as well as the plural.
  EXPECT_EQ(fields.checkpoints, 1);
  // The fixed line after a fatal signal.
  CLOSING_FIELDS crash;
  // This short form has neither times nor a checkpoint count. A negative run time marks the
  // missing field, which keeps it apart from a run of 0 s.
  ASSERT_TRUE(parse_closing_line("Job ended: crash (SIGSEGV); exit status 193", crash));
  EXPECT_EQ(crash.reason, kJobEndCrash);
  EXPECT_EQ(crash.detail, "SIGSEGV");
  EXPECT_EQ(crash.status, 193);
  EXPECT_LT(crash.run_seconds, 0);
  // Shares its first letters with a closing line but lacks "Job ended:", so the parser must reject
  // it.
  EXPECT_FALSE(parse_closing_line("Job ending soon", crash));
}

// Beside a status whose low byte is not what it says, the line shows what
// the client received; a finish that left trickle-ups counts them. Older
// lines have neither.
TEST(StoryClosingLine, ClientExitStatusAndTrickleUpsLeft) {
  // Absent fields have set values: -1 for the client's status and for checkpoints, 0 for
  // trickle-ups left.
  struct CASE {
    const char* line;
    int status, client_status, trickle_ups_left, checkpoints;
  };
  // Both -2135228160 (0x80BB0100) and 256 (0x100) are non-zero but have a low byte of 0, which
  // would look like success; their lines say that the client sees 1. The last row stops after the
  // status, so its checkpoint count stays -1.
  const CASE cases[] = {
      {"Job ended: VM start failed (x); exit status -2135228160 (the client sees 1); run time "
       "0.0 s; CPU time 0.0 s; 0 checkpoints",
       -2135228160, 1, 0, 0},
      {"Job ended: job complete; exit status 0; run time 20 s; CPU time 1.0 s; 1 checkpoint; 2 "
       "trickle-ups not delivered",
       0, -1, 2, 1},
      {"Job ended: finished; exit status -148; run time 1.0 s; CPU time 0.0 s; 3 checkpoints", -148,
       -1, 0, 3},
      {"Job ended: aborted by the client; exit status 256 (the client sees 1)", 256, 1, 0, -1},
  };
  for (const CASE& c : cases) {
    CLOSING_FIELDS fields;
    ASSERT_TRUE(parse_closing_line(c.line, fields)) << c.line;
    EXPECT_EQ(fields.status, c.status) << c.line;
    EXPECT_EQ(fields.client_status, c.client_status) << c.line;
    EXPECT_EQ(fields.trickle_ups_left, c.trickle_ups_left) << c.line;
    EXPECT_EQ(fields.checkpoints, c.checkpoints) << c.line;
  }
  // Takes the same fields through a whole story, to show that both writers pass on what the parser
  // found. The single trickle-up also covers the singular wording.
  STORY story = story_from_text(
      "2027-01-01 00:00:00 (7): vmpilot (7.5.26103): starting\n"
      "00:00:04 (7): Job ended: VM start failed; exit status -2135228160 (the client sees 1); run "
      "time 4.0 s; CPU time 0.0 s; 0 checkpoints; 1 trickle-up not delivered\n",
      "new");
  std::string text = format_story_text(story);
  EXPECT_NE(text.find("exit status -2135228160 (the client sees 1)"), std::string::npos) << text;
  EXPECT_NE(text.find("0 checkpoints; 1 trickle-up not delivered"), std::string::npos) << text;
  std::string json = format_story_json(story);
  // The three fields are matched as one piece, so their order and spacing in the JSON are fixed by
  // this test.
  EXPECT_NE(json.find("\"exit_status\": -2135228160, \"client_exit_status\": 1, "
                      "\"trickle_ups_left\": 1"),
            std::string::npos)
      << json;
}

// --- The HTML page ------------------------------------------------------------

struct PARSE_STATE {
  int elements = 0;
  // Counts start tags; a page should hold one timeline for each run.
  int svg = 0;
  // Must stay 0: text from a log may never become an element.
  int script = 0;
};

// Well-formed XML, or the parser's complaint.
std::string xml_error(const std::string& page, PARSE_STATE& state) {
  // Naming the encoding here overrides what the document declares, so bytes that are not valid
  // UTF-8 are reported as an error.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  // Expat takes plain C function pointers. A lambda without captures converts to one, and so the
  // counters have to travel through the user data set above.
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        PARSE_STATE& s = *static_cast<PARSE_STATE*>(data);
        s.elements += 1;
        std::string element = name;
        // A part of the name is enough, so a name with a namespace prefix is counted too.
        if (element.find("svg") != std::string::npos) s.svg += 1;
        if (element.find("script") != std::string::npos) s.script += 1;
      },
      nullptr);
  // The doctype has no DTD to fetch; expat only checks it.
  std::string error;
  // The final 1 says that this is the whole document, so an element left open at the end is an
  // error instead of a wait for more input.
  if (XML_Parse(parser, page.data(), static_cast<int>(page.size()), 1) == XML_STATUS_ERROR) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser));
  }
  // The message and line number were copied into the string before this, as they cannot be asked
  // for once the parser is freed.
  XML_ParserFree(parser);
  return error;
}

TEST(StoryHtml, PagesOfRecordedLogsAreWellFormed) {
  for (const char* file :
       {"new/JobFeaturesTest.SuspendPausesTheVmAndStopsTheRunTime.txt",
        "new/JobFeaturesTest.RestartAfterACheckpointRevertsAndContinuesFromTheSavedTimes.txt",
        "old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt",
        "new/Rows_StartFailureRowTest.EndsAsItsRowSays_BiosDisabled.txt"}) {
    STORY story = story_of(file);
    // Declared inside the loop so that each page is counted from zero.
    PARSE_STATE state;
    std::string page = format_story_html(story);
    EXPECT_EQ(xml_error(page, state), "") << file;
    EXPECT_EQ(state.svg, static_cast<int>(story.runs.size())) << file;
    EXPECT_NE(page.find("<rect "), std::string::npos) << file;
    // Compares two positions: the first web address after the head must be the SVG namespace name,
    // which is an identifier and is not fetched. Any other address ahead of it in the body would
    // give a smaller position and fail.
    EXPECT_EQ(page.find("http://", page.find("</head>")), page.find("http://www.w3.org/2000/svg"))
        << "self-contained: nothing fetched from elsewhere";
  }
}

// The guest writes "Guest Log:" lines; whatever they hold stays text.
TEST(StoryHtml, HostileGuestLineIsEscaped) {
  // Mixes tags that would close the table, a script, quotes in an attribute, the end of a CDATA
  // section, a comment and an entity already written out. The byte 0x01 and the invalid UTF-8
  // after it cannot stand in XML even when escaped, so the page has to replace them.
  std::string hostile =
      "Guest Log: </td></tr></table><script>alert('x')</script><img src=x onerror=\"y\"> & "
      "]]> \x01\xff\xfe <!-- --> &amp;";
  std::string text = read_file(testdata("new/JobEndTest.GuestOutOfMemoryFinishes205.txt"));
  size_t online = text.find("Preference change detected");
  ASSERT_NE(online, std::string::npos);
  size_t line_start = text.rfind('\n', online) + 1;
  // Borrows the time and process id of the marker line, so the new line is read as part of the
  // same run. The 3 takes in the bracket, colon and space that end the prefix.
  std::string prefix = text.substr(line_start, text.find("): ", line_start) + 3 - line_start);
  text.insert(text.find('\n', online) + 1, prefix + hostile + "\n");
  // The source name is shown on the page as well, so it carries markup too.
  STORY story = story_from_text(text, "<b>slot</b>");
  std::string page = format_story_html(story);
  PARSE_STATE state;
  EXPECT_EQ(xml_error(page, state), "");
  // The parser's count finds a script element however it is written; the text search after it
  // looks for the plain tag.
  EXPECT_EQ(state.script, 0);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>slot"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
  // An entity in the log must appear as it was written, so its ampersand is escaped once more.
  EXPECT_NE(page.find("&amp;amp;"), std::string::npos);
  // The JSON form carries it as a string too.
  std::string json = format_story_json(story);
  EXPECT_NE(json.find("onerror=\\\"y\\\""), std::string::npos);
  // JSON strings may not hold raw control characters.
  EXPECT_EQ(json.find('\x01'), std::string::npos);
}

// --- The command ----------------------------------------------------------------

TEST(StoryCommand, ExitStatusesAndFiles) {
  SCRATCH_DIR dir;
  std::string slot = dir.path;
  // The name matters: given a directory, the command reads the stderr.txt in it.
  dir.write("stderr.txt", read_file(testdata("new/JobEndTest.AbortTearsDownAndFinishes194.txt")));
  std::string html = dir.path + "/story.html";
  testing::internal::CaptureStdout();
  // Writing the page does not replace the text report, which is still expected on standard output.
  int known = run_story_command({slot, "--html", html});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(known, kStoryExitKnownEnd);
  EXPECT_NE(out.find("The task ended: aborted by the client; exit status 194."), std::string::npos)
      << out;
  PARSE_STATE state;
  EXPECT_EQ(xml_error(read_file(html), state), "");

  // Here the option comes before the path, while above it followed, so both orders are accepted.
  // An unknown end gives 5 even though the file was read without trouble.
  std::string old_quit = testdata("old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt");
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_story_command({"--json", old_quit}), kStoryExitUnknownEnd);
  testing::internal::GetCapturedStdout();

  // The failing calls report on standard error; capturing it keeps their messages out of the
  // test's output.
  testing::internal::CaptureStderr();
  // A file that cannot be read gives 6, apart from the 3 for wrong usage: no path, an unknown
  // option, or "--html" without a file name.
  EXPECT_EQ(run_story_command({dir.path + "/missing"}), kStoryExitUnreadable);
  EXPECT_EQ(run_story_command({}), kStoryExitUsage);
  EXPECT_EQ(run_story_command({"--bogus", slot}), kStoryExitUsage);
  EXPECT_EQ(run_story_command({slot, "--html"}), kStoryExitUsage);
  testing::internal::GetCapturedStderr();
}

}  // namespace
