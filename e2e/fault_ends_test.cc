// Ends that a broken VBoxManage, a stop signal or a sick host used to get
// wrong: a crashed command counted as done, output without bounds, signals
// that left the VM running, waits that ignored the client, a runtime that
// did not start, a VM left registered after a successful end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FaultEndsTest : public E2ETest {
 protected:
  void expect_clean_end(const JOB_RESULT& result) {
    EXPECT_FALSE(result.killed_on_timeout) << result.log;
    EXPECT_EQ(result.exit_signal, 0) << result.transcript;
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released")) << result.transcript;
  }
  void expect_temporary_exit(const JOB_RESULT& result, const std::string& marker) {
    expect_clean_end(result);
    EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
    EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>");
    EXPECT_EQ(read_slot_file("zoren_temporary_exit"), marker) << result.log;
  }
  void expect_kept_powered_off() {
    std::string vm = job_vm();
    ASSERT_NE(vm, "");
    EXPECT_EQ(sim.vm_state(vm), "poweroff");
  }
  // A job that checkpoints in its first pass and every second after.
  bool checkpointing_job(double duration) {
    client_options = {"--init", "checkpoint_period=1"};
    return prepare_snapshotted_vm(job_xml(duration, "", 1), 600);
  }
};

// A snapshot call that crashes or fails without printing a code took no
// snapshot: the checkpoint fails (the VM is kept, powered off, for a later
// run), and the report says how the call ended.
TEST_F(FaultEndsTest, BrokenSnapshotCallIsACheckpointFailure) {
  struct CASE {
    const char* fault;
    const char* report;
    const char* how;
  } cases[] = {
      {"fault signal times=0 snapshot take : 0%...\n", "Error in create new snapshot for VM: -125",
       "VBoxManage was ended by signal 9"},
      {"fault signal number=11 times=0 snapshot take\n",
       "Error in create new snapshot for VM: -125", "VBoxManage was ended by signal 11"},
      {"fault exit number=3 times=0 snapshot take : half done\n",
       "Error in create new snapshot for VM: -238", "VBoxManage exited with status 3"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.fault);
    sim.kill_vm_processes();
    for (const std::string& vm : registered_vms()) {
      std::string ignored;
      sim.run_vboxmanage({"unregistervm", vm, "--delete"}, ignored);
    }
    unlink((slot_dir + "/stderr.txt").c_str());
    clear_markers();
    write_slot_file("vm_image.vdi", std::string(4096, '\0'));
    write_scenario("");  // the last case's fault must not meet the preparation
    ASSERT_TRUE(checkpointing_job(606));
    write_scenario(c.fault);
    JOB_RESULT result = run_job();
    EXPECT_THAT(result.log, HasSubstr(c.report));
    EXPECT_THAT(result.log, HasSubstr(c.how));
    EXPECT_THAT(result.log, Not(HasSubstr("Checkpoint completed.")));
    EXPECT_THAT(result.log, HasSubstr("Checkpoint maintenance failed"));
    expect_temporary_exit(result, "86400\nVM job unmanageable, restarting later.\n");
    expect_kept_powered_off();
    EXPECT_EQ(sim.snapshot_count(job_vm()), 1) << "only the one the restart reverted to";
  }
}

// The listing of a VM without snapshots exits 1 without a code; that is an
// answer ("none"), not a failure, for the snapshot pruning.
TEST_F(FaultEndsTest, ListingWithoutSnapshotsIsAnAnswer) {
  write_job(job_xml(2));
  JOB_RESULT result = run_job();
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "");
  // Every traced listing (the tear-down's) ended as an answer.
  std::string trace = read_slot_file("vbox_trace.txt");
  int listings = 0;
  for (size_t at = trace.find("\nCommand: "); at != std::string::npos;
       at = trace.find("\nCommand: ", at + 1)) {
    std::string command = trace.substr(at + 10, trace.find('\n', at + 1) - at - 10);
    if (command.find(" snapshot ") == std::string::npos ||
        command.compare(command.size() - 5, 5, " list") != 0) {
      continue;
    }
    ++listings;
    EXPECT_EQ(trace.compare(trace.find("Exit Code: ", at), 13, "Exit Code: 0\n"), 0)
        << trace.substr(at, 300);
  }
  EXPECT_GE(listings, 1);
  EXPECT_TRUE(registered_vms().empty());
}

// 30 MB before every state answer: the job runs as usual, and what is kept
// of each answer (here: the traced registration queries) stays near 1 MiB.
TEST_F(FaultEndsTest, FloodedAnswersAreKeptToTheirHeadAndTail) {
  write_job(job_xml(3));
  write_scenario("fault flood number=30000000 times=0 showvminfo\n");
  JOB_RESULT result = run_job({}, {}, 200);
  expect_clean_end(result);
  EXPECT_EQ(result.exit_status, 0) << result.log.substr(0, 4000);
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "");
  EXPECT_TRUE(registered_vms().empty());
  struct stat trace;
  ASSERT_EQ(stat((slot_dir + "/vbox_trace.txt").c_str(), &trace), 0);
  int traced = count_lines_with(read_slot_file("vbox_replay.txt"), "showvminfo");
  ASSERT_GE(traced, 1);
  EXPECT_LE(trace.st_size, traced * 1.1 * (1 << 20) + 200000) << traced << " traced queries";
  EXPECT_THAT(read_slot_file("vbox_trace.txt"), HasSubstr(" bytes left out ...]"));
}

// SIGTERM, SIGINT and SIGHUP are a quit: the VM is powered off and kept,
// and the run ends to be resumed.
class FaultStopSignalTest : public FaultEndsTest, public ::testing::WithParamInterface<int> {};

TEST_P(FaultStopSignalTest, PowersOffAndExitsToBeResumed) {
  write_job(job_xml(600));
  pid_t session = start_session();
  ASSERT_TRUE(wait_until(
      [&] { return read_slot_file("stderr.txt").find("Preference change") != std::string::npos; },
      60));
  kill(vmpilot_pid(), GetParam());
  JOB_RESULT result = wait_session(session);
  expect_temporary_exit(result, "86400\n");
  expect_kept_powered_off();
  EXPECT_THAT(result.log, HasSubstr("Received signal " + std::to_string(GetParam())));
  EXPECT_EQ(count_calls("unregistervm"), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, FaultStopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// A snapshot has no time limit; a stop signal while one hangs cuts it, and
// the hung command does not outlive vmpilot.
TEST_F(FaultEndsTest, StopSignalCutsAHungSnapshot) {
  ASSERT_TRUE(checkpointing_job(1200));
  write_scenario("fault hang snapshot take\n");
  pid_t session = start_session({}, {}, 60);
  ASSERT_TRUE(wait_until([&] { return count_calls("snapshot take") > 0; }, 60));
  kill(vmpilot_pid(), SIGTERM);
  JOB_RESULT result = wait_session(session);
  expect_temporary_exit(result, "86400\n");
  EXPECT_EQ(count_calls("snapshot take"), 1) << "a cut snapshot is not tried again";
  expect_kept_powered_off();
  EXPECT_THAT(running_vboxmanage(), ::testing::IsEmpty());
}

// A start that hangs is cut when the client quits, aborts or is lost, and
// the run ends as these do; the hung command is gone with it.
TEST_F(FaultEndsTest, HungStartObeysTheClient) {
  struct CASE {
    const char* event;
    int status;
    const char* marker;  // nullptr: a finish
  } cases[] = {
      {"8 quit", 0, "86400\n"},
      {"8 abort", 194, nullptr},
      {"2 heartbeat stop", 0, "86400\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.event);
    clear_markers();
    unlink((slot_dir + "/vbox_job_end.txt").c_str());
    write_slot_file("vm_image.vdi", std::string(4096, '\0'));
    sim.clear_calls();
    write_job(job_xml(600));
    write_scenario("fault hang times=0 startvm\n");
    JOB_RESULT result = run_job({c.event}, {}, 90);
    EXPECT_EQ(count_calls("startvm"), 1);
    if (c.marker) {
      expect_temporary_exit(result, c.marker);
    } else {
      expect_clean_end(result);
      EXPECT_EQ(result.exit_status, c.status) << result.log;
      EXPECT_THAT(result.log, HasSubstr("called zoren_finish(194)"));
      EXPECT_TRUE(registered_vms().empty());
    }
    EXPECT_THAT(running_vboxmanage(), ::testing::IsEmpty());
  }
}

// stderr.txt cannot be opened, so the client API runtime cannot start:
// nothing of the job runs, and the run ends to be tried again.
TEST_F(FaultEndsTest, RuntimeThatCannotStartRunsNoVirtualBoxCommand) {
  write_job(job_xml(600));
  ASSERT_EQ(mkdir((slot_dir + "/stderr.txt").c_str(), 0755), 0);
  JOB_RESULT result = run_job();
  EXPECT_FALSE(result.killed_on_timeout);
  EXPECT_EQ(result.exit_signal, 0) << result.transcript;
  EXPECT_EQ(result.exit_status, 0) << result.transcript;
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\nClient API runtime failed to start.\n");
  EXPECT_TRUE(sim.calls().empty()) << "a VirtualBox command ran";
}

// Not even the marker can be written (here a directory stands in its
// place): the run ends with a failure status, still before any VirtualBox
// command.
TEST_F(FaultEndsTest, RuntimeThatCannotStartOrLeaveItsMarkerFails) {
  write_job(job_xml(600));
  ASSERT_EQ(mkdir((slot_dir + "/stderr.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((slot_dir + "/zoren_temporary_exit").c_str(), 0755), 0);
  JOB_RESULT result = run_job();
  EXPECT_FALSE(result.killed_on_timeout);
  EXPECT_EQ(result.exit_signal, 0) << result.transcript;
  EXPECT_NE(result.exit_status, 0) << result.transcript;
  EXPECT_NE(result.exit_status, -1000) << result.transcript;
  EXPECT_TRUE(sim.calls().empty()) << "a VirtualBox command ran";
}

// The tear-down of a successful end could not remove the VM (VirtualBox
// refused; on a host out of processes every command fails): the run ends to
// be tried again, and the next run finishes the removal and the job.
TEST_F(FaultEndsTest, VmLeftRegisteredAfterTheTearDownIsRemovedByTheNextRun) {
  write_job(job_xml(3));
  write_scenario("fault fail times=1 unregistervm\n");
  JOB_RESULT first = run_job();
  EXPECT_THAT(first.log, HasSubstr("still registered"));
  expect_temporary_exit(first, "600\nVM could not be removed from VirtualBox.\n");
  EXPECT_EQ(registered_vms().size(), 1u);

  clear_markers();
  JOB_RESULT second = run_job();
  expect_clean_end(second);
  EXPECT_EQ(second.exit_status, 0) << second.log;
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "");
  EXPECT_TRUE(registered_vms().empty());
  EXPECT_TRUE(sim.registered_media().empty());
  EXPECT_EQ(count_calls("startvm"), 1) << "the finished job was started again";
}

// When the VM cannot be removed at all, the job is retried a bounded number
// of times and then finishes as it would have, saying so.
TEST_F(FaultEndsTest, VmThatCannotBeRemovedFinishesAfterBoundedRetries) {
  write_job(job_xml(3));
  write_scenario("fault fail times=0 unregistervm\n");
  int temporary_exits = 0;
  JOB_RESULT result;
  for (int run = 0; run < 6; ++run) {
    clear_markers();
    result = run_job();
    expect_clean_end(result);
    if (read_slot_file("zoren_temporary_exit") == "<missing>") break;
    ++temporary_exits;
  }
  EXPECT_EQ(temporary_exits, 3);
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "");
  EXPECT_THAT(result.log, HasSubstr("finishing the job anyway"));
  EXPECT_EQ(count_calls("startvm"), 1);
}

// The client takes no trickle-up notice for a while: the trigger's and the
// periodic trickle-ups wait in order instead of replacing each other in
// trickle_up.xml, and all of them reach the client, also after the job ended.
TEST_F(FaultEndsTest, TrickleUpsTheClientHasNotTakenAreKept) {
  write_job(job_xml(14,
                    "  <enable_shared_directory/>\n"
                    "  <trickle_trigger_file>results</trickle_trigger_file>\n"));
  write_scenario("guest 2 file results abc\n");
  JOB_RESULT result =
      run_job({"0 hold trickle_up_out", "16 drain trickle_up_out"}, {"--trickle", "3"}, 120);
  expect_clean_end(result);
  EXPECT_EQ(result.exit_status, 0) << result.log;
  // Periodic ones at 3, 6, 9, 12 and 15 s of run time, and the trigger's:
  // each is logged as sent once its notice is posted.
  EXPECT_EQ(count_lines_with(result.log, "Status Report: Trickle-Up Event."), 5) << result.log;
  EXPECT_EQ(count_lines_with(result.log, " queued trickle-up of variety results"), 1);
  int sent = count_lines_with(result.log, " sent trickle-up of variety");
  EXPECT_EQ(sent, 6) << result.log;
  EXPECT_EQ(count_lines_with(result.transcript, "received trickle_up_out <have_new_trickle_up/>"),
            sent)
      << result.transcript;
  size_t last = 0;
  for (const char* text : {"<cpu_time>3.000000</cpu_time>", "<cpu_time>6.000000</cpu_time>",
                           "<cpu_time>9.000000</cpu_time>", "<variety>results</variety>\\nabc",
                           "<cpu_time>12.000000</cpu_time>", "<cpu_time>15.000000</cpu_time>"}) {
    size_t at = result.transcript.find(text);
    EXPECT_NE(at, std::string::npos) << text << "\n" << result.transcript;
    if (at != std::string::npos && std::string(text).find("results") == std::string::npos) {
      EXPECT_GT(at, last) << "out of order: " << text;
      last = at;
    }
  }
  EXPECT_FALSE(slot_file_exists("zoren_trickle_up_queue"));
}

}  // namespace
