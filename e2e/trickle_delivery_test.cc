// Trickle-ups across kills and ends: vmpilot killed at each step of a
// message's delivery and started again, the finish's wait for what the
// client has not taken, triggers the full queue refuses; and what the end
// leaves for the client: the exit status it receives and the one marker of
// the end that happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Occurrences of `part` in `text`.
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

const char kFirstRead[] = "trickle_up.xml <variety>first</variety>\\n1";
const char kSecondRead[] = "trickle_up.xml <variety>second</variety>\\n2";

class TrickleDeliveryTest : public E2ETest {
 protected:
  void make_shared_file(const std::string& name, const std::string& content) {
    mkdir((slot_dir + "/shared").c_str(), 0771);
    write_slot_file("shared/" + name, content);
  }
};

// A kill moment, the events of the first run's client, and how often the
// client may read the first message in all (the second comes once).
struct KILL_MOMENT {
  const char* name;
  std::vector<std::string> events;
  bool killed_by_test;  // once the first message left the queue file
  int least_first_reads, most_first_reads;
};

void PrintTo(const KILL_MOMENT& moment, std::ostream* out) { *out << moment.name; }

class TrickleKillTest : public TrickleDeliveryTest,
                        public ::testing::WithParamInterface<KILL_MOMENT> {};

// Two trigger files become two trickle-ups; vmpilot is killed at one step of
// the first one's delivery and started again until the job finishes. The
// client reads both, the first before the second, each once, except the
// first when the client took its notice just before the kill: vmpilot had
// not seen it taken, so it posts it again.
TEST_P(TrickleKillTest, RestartDeliversEveryMessageInOrder) {
  const KILL_MOMENT& moment = GetParam();
  write_job(job_xml(40,
                    "  <enable_shared_directory/>\n"
                    "  <trickle_trigger_file>first</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>second</trickle_trigger_file>\n"));
  make_shared_file("first", "1");
  make_shared_file("second", "2");
  pid_t session = start_session(moment.events);
  if (moment.killed_by_test) {
    ASSERT_TRUE(wait_until(
        [&] {
          std::string queue = read_slot_file("zoren_trickle_up_queue");
          return queue != "<missing>" && queue.find("first") == std::string::npos;
        },
        60));
    kill(vmpilot_pid(), SIGKILL);
  }
  JOB_RESULT killed = wait_session(session);
  ASSERT_EQ(killed.exit_signal, SIGKILL) << killed.transcript << killed.log;
  std::string reads = killed.transcript;

  // Long enough for a scan of the triggers: a kill may come before the
  // second was read.
  write_job(job_xml(12,
                    "  <enable_shared_directory/>\n"
                    "  <trickle_trigger_file>first</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>second</trickle_trigger_file>\n"));
  bool finished = false;
  for (int run = 0; run < 3 && !finished; ++run) {
    clear_markers();
    JOB_RESULT restarted = run_job({}, {}, 200);
    reads += restarted.transcript;
    ASSERT_EQ(restarted.exit_status, 0) << restarted.transcript << restarted.log;
    finished = read_slot_file("zoren_finish_called") != "<missing>";
  }
  ASSERT_TRUE(finished);
  int first_reads = count_of(reads, kFirstRead);
  EXPECT_GE(first_reads, moment.least_first_reads) << reads;
  EXPECT_LE(first_reads, moment.most_first_reads) << reads;
  EXPECT_EQ(count_of(reads, kSecondRead), 1) << reads;
  EXPECT_LT(reads.rfind(kFirstRead), reads.find(kSecondRead)) << "out of order:\n" << reads;
  EXPECT_FALSE(slot_file_exists("zoren_trickle_up_queue"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, TrickleKillTest,
    ::testing::Values(
        // The client never takes the first run's notice: it gets the
        // message from the restart, once.
        KILL_MOMENT{"AfterWritingTheFile",
                    {"0 hold trickle_up_out", "0 kill-on trickle-file"},
                    false,
                    1,
                    1},
        KILL_MOMENT{"AfterPostingTheNotice",
                    {"0 hold trickle_up_out", "0 kill-on trickle-notice"},
                    false,
                    1,
                    1},
        KILL_MOMENT{"AfterTheClientTookIt", {"0 kill-on trickle-taken"}, false, 1, 2},
        KILL_MOMENT{"AfterRecordingItTaken", {}, true, 1, 1}),
    [](const ::testing::TestParamInfo<KILL_MOMENT>& info) { return std::string(info.param.name); });

// A stop signal while the finish waits for the client to take trickle-ups
// ends the wait within seconds; what is left is named, one line each, and
// counted in the closing line. Only the message whose notice was posted is
// logged as sent.
TEST_F(TrickleDeliveryTest, StopSignalDuringTheFinishesWaitNamesWhatIsLeft) {
  write_job(job_xml(4));
  pid_t session = start_session({"0 hold trickle_up_out"}, {"--trickle", "1"});
  ASSERT_TRUE(wait_until(
      [&] {
        return read_slot_file("stderr.txt").find("Waiting for the client to take") !=
               std::string::npos;
      },
      60));
  auto signalled = std::chrono::steady_clock::now();
  kill(vmpilot_pid(), SIGTERM);
  JOB_RESULT result = wait_session(session);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_LT(took, 5) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "") << "the job itself is complete";
  EXPECT_THAT(result.log,
              HasSubstr(" Received signal 15: the finish stops waiting for trickle-ups.\n"));
  int sent_left = count_lines_with(result.log, "not delivered (sent, its notice not taken).");
  int queued_left = count_lines_with(result.log, "not delivered (queued).");
  EXPECT_EQ(sent_left, 1) << result.log;
  EXPECT_GE(queued_left, 2) << result.log;
  EXPECT_THAT(result.log, HasSubstr("Job ended: stopped by a signal (signal 15 during the finish "
                                    "of: job complete"));
  EXPECT_THAT(result.log, HasSubstr("; " + std::to_string(sent_left + queued_left) +
                                    " trickle-ups not delivered\n"));
  EXPECT_EQ(count_lines_with(result.log, "sent trickle-up of variety cpu_time"), 1) << result.log;
  EXPECT_THAT(result.transcript, HasSubstr("unread trickle_up_out <have_new_trickle_up/>"));
}

// Two long trigger files fill the queue's bytes behind the one in the file;
// the third trigger stays in "shared" (said once, although two scans find it
// refused) and is sent once the one before it was written.
TEST_F(TrickleDeliveryTest, TriggerRefusedByAFullQueueIsSentLater) {
  write_job(job_xml(35,
                    "  <enable_shared_directory/>\n"
                    "  <trickle_trigger_file>a</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>b</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>c</trickle_trigger_file>\n"));
  make_shared_file("a", "A");
  make_shared_file("b", std::string(40000, 'B'));
  make_shared_file("c", std::string(40000, 'C'));
  JOB_RESULT result = run_job({"0 hold trickle_up_out", "24 drain trickle_up_out"}, {}, 200);
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(count_lines_with(result.log,
                             "Trickle-up queue full: trigger file c stays in shared until there "
                             "is room."),
            1)
      << result.log;
  EXPECT_THAT(result.log, HasSubstr(" queued trickle-up of variety c\n"));
  size_t a = result.transcript.find("trickle_up.xml <variety>a</variety>\\nA");
  size_t b = result.transcript.find("trickle_up.xml <variety>b</variety>\\nBBB");
  size_t c = result.transcript.find("trickle_up.xml <variety>c</variety>\\nCCC");
  ASSERT_NE(c, std::string::npos) << result.log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(slot_file_exists("shared/c"));
  EXPECT_THAT(result.log, Not(HasSubstr("not delivered")));
}

// A status whose low byte is 0 reached the client as success, with no
// marker file. It exits with 1, and the closing line shows both.
TEST_F(TrickleDeliveryTest, StatusWhoseLowByteIsZeroExitsWithOne) {
  struct CASE {
    const char* name;
    const char* end_record;
    const char* scenario;
    long long status;
  };
  const CASE cases[] = {
      {"recorded end", "-2147483648 0 0\n", "", -2147483648LL},
      {"failed start", nullptr, "fault fail code=0x80bb0100 startvm : something else went wrong\n",
       static_cast<int>(0x80bb0100u)},
  };
  // A finish removes the disk image; each case starts with it.
  const std::string image = read_slot_file("vm_image.vdi");
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    clear_markers();
    write_slot_file("vm_image.vdi", image);
    unlink((slot_dir + "/vbox_job_end.txt").c_str());
    unlink((slot_dir + "/stderr.txt").c_str());
    write_job(job_xml(600));
    if (c.end_record) write_slot_file("vbox_job_end.txt", c.end_record);
    write_scenario(c.scenario);
    JOB_RESULT result = run_job({}, {}, 150);
    EXPECT_EQ(result.exit_status, 1) << result.log;
    EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>");
    EXPECT_THAT(result.log,
                HasSubstr("; exit status " + std::to_string(c.status) + " (the client sees 1); "));
  }
}

// A second vmpilot refused the slot lock leaves its 600 s temporary exit
// marker; the owner's end leaves only the marker of the end that happened.
TEST_F(TrickleDeliveryTest, OwnerLeavesOnlyTheMarkerOfItsEnd) {
  struct CASE {
    const char* name;
    const char* left_by_another;
    double duration;
    std::vector<std::string> events;
    const char* finish_marker;
    const char* temporary_marker;
  };
  const CASE cases[] = {
      {"finish", "zoren_temporary_exit", 8, {}, "", "<missing>"},
      {"temporary exit", "zoren_finish_called", 600, {"8 quit"}, "<missing>", "86400\n"},
  };
  const std::string image = read_slot_file("vm_image.vdi");
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    clear_markers();
    write_slot_file("vm_image.vdi", image);
    unlink((slot_dir + "/vbox_job_end.txt").c_str());
    unlink((slot_dir + "/stderr.txt").c_str());
    write_job(job_xml(c.duration));
    pid_t session = start_session(c.events);
    ASSERT_TRUE(wait_until(
        [&] {
          return read_slot_file("stderr.txt").find("Preference change detected") !=
                 std::string::npos;
        },
        60));
    // As the refused process writes it, while the owner runs.
    write_slot_file(c.left_by_another, std::string(c.left_by_another) == "zoren_temporary_exit"
                                           ? "600\nWaiting to acquire lock\n"
                                           : "");
    JOB_RESULT result = wait_session(session);
    EXPECT_EQ(result.exit_status, 0) << result.log;
    EXPECT_EQ(read_slot_file("zoren_finish_called"), c.finish_marker)
        << result.transcript << result.log;
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), c.temporary_marker);
  }
}

}  // namespace
