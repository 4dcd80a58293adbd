// The client's requests during a job and what the job hands the guest and
// the client: suspension, network, checkpoints and the restart after one,
// triggers, trickle-ups, the floppy contents and the published addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Transcript time (seconds) of the first line holding `part`; -1 when none.
double time_of(const std::string& transcript, const std::string& part) {
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) return atof(line.c_str());
  }
  return -1;
}

// The four values of vbox_checkpoint.txt; false unless all four read.
bool read_checkpoint(const std::string& text, double& run, double& cpu) {
  int host_port = 0, desktop_port = 0;
  return sscanf(text.c_str(), "%lf %lf %d %d", &run, &cpu, &host_port, &desktop_port) == 4;
}

class JobFeaturesTest : public E2ETest {
 protected:
  void expect_finished_ok(const JOB_RESULT& result) {
    EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
    EXPECT_THAT(result.transcript, HasSubstr("zoren_finish_called present"));
    EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
    EXPECT_TRUE(registered_vms().empty());
  }
};

TEST_F(JobFeaturesTest, SuspendPausesTheVmAndStopsTheRunTime) {
  write_job(job_xml(4));
  pid_t session = start_session({"2 suspend", "7 resume"});
  bool paused =
      wait_until([&] { return job_vm() != "" && sim.vm_state(job_vm()) == "paused"; }, 20);
  EXPECT_TRUE(paused);
  JOB_RESULT result = wait_session(session);
  expect_finished_ok(result);
  EXPECT_EQ(count_calls("controlvm pause"), 1);
  EXPECT_EQ(count_calls("controlvm resume"), 1);
  // The requests are in the log as they are obeyed, once each.
  EXPECT_EQ(count_lines_with(result.log, " Client asked to suspend the task."), 1) << result.log;
  EXPECT_EQ(count_lines_with(result.log, " Client asked to resume the task."), 1) << result.log;
  // Four seconds of run time, five of them suspended, after about a second
  // of start-up: the job cannot be complete before nine seconds.
  double complete_at = time_of(result.transcript, "<fraction_done>1.000000e+00");
  EXPECT_GE(complete_at, 9.0) << result.transcript;
}

TEST_F(JobFeaturesTest, NetworkSuspensionTogglesTheCable) {
  // The suspension comes well after start-up (which takes seconds in a
  // sanitizer build on a busy machine), so that the VM is online first.
  write_job(job_xml(10, "  <enable_network/>\n"));
  JOB_RESULT result = run_job({"5 network suspend", "8 network resume"});
  expect_finished_ok(result);
  // The cable is connected when the VM is built; the running VM's link is
  // set once it is online, cut while the client says so, and connected again.
  EXPECT_EQ(count_calls("modifyvm --cableconnected1 off"), 1) << "built off";
  EXPECT_EQ(count_calls("modifyvm --cableconnected1 on"), 1) << result.log;
  EXPECT_EQ(count_calls("controlvm setlinkstate1 off"), 1) << result.log;
  EXPECT_EQ(count_calls("controlvm setlinkstate1 on"), 1 + 1) << result.log;
  EXPECT_EQ(count_lines_with(result.log, " Client asked to suspend network access."), 1);
  EXPECT_EQ(count_lines_with(result.log, " Client asked to resume network access."), 1);
}

// The first checkpoint waits for the interval plus a random offset of up to
// 599 s, counted against the saved run time: 600 s saved with a snapshot to
// go on from make it due in the first pass.
TEST_F(JobFeaturesTest, CheckpointsSnapshotTheVmAndSaveTheRunTime) {
  client_options = {"--init", "checkpoint_period=1"};
  ASSERT_TRUE(prepare_snapshotted_vm(job_xml(605, "", 1), 600));
  JOB_RESULT result = run_job();
  expect_finished_ok(result);
  EXPECT_GE(count_calls("snapshot take"), 2) << result.log;
  double run = 0, cpu = 0;
  ASSERT_TRUE(read_checkpoint(read_slot_file("vbox_checkpoint.txt"), run, cpu))
      << read_slot_file("vbox_checkpoint.txt");
  EXPECT_GT(run, 600.0);
  EXPECT_LE(run, 606.0);
  EXPECT_THAT(result.transcript, HasSubstr("<checkpoint_cpu_time>6"));
}

TEST_F(JobFeaturesTest, RestartAfterACheckpointRevertsAndContinuesFromTheSavedTimes) {
  ASSERT_TRUE(prepare_checkpointed_vm(1710));
  // The task comes back with CPU time behind it, as after hours of work.
  write_slot_file("vbox_checkpoint.txt", "1706.000000 42.500000 0 0\n");

  JOB_RESULT second = run_job();
  expect_finished_ok(second);
  EXPECT_EQ(count_calls("createvm"), 0);
  EXPECT_EQ(count_calls("snapshot restorecurrent"), 1) << second.log;
  // Run time continues from 1706 of 1710 s, CPU time from 42.5 s.
  // (A pass while the restored VM comes back may count a second first.)
  size_t at = 0;
  double first_fraction = 0;
  while (first_fraction == 0 &&
         (at = second.transcript.find("<fraction_done>", at)) != std::string::npos) {
    at += 15;
    first_fraction = atof(second.transcript.c_str() + at);
  }
  EXPECT_GE(first_fraction, 1706 / 1710.0 - 1e-6) << second.transcript;
  EXPECT_LE(first_fraction, 1708 / 1710.0 + 1e-6) << second.transcript;
  EXPECT_THAT(second.transcript,
              HasSubstr("<checkpoint_cpu_time>4.250000e+01</checkpoint_cpu_time>"));
  EXPECT_THAT(second.transcript, Not(HasSubstr("<current_cpu_time>0.000000e+00")));
}

TEST_F(JobFeaturesTest, TriggerFilesBecomeTrickleUpsAndAreRemoved) {
  write_job(job_xml(23,
                    "  <enable_shared_directory/>\n"
                    "  <trickle_trigger_file>results</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>empty</trickle_trigger_file>\n"));
  // Apart, since trickle_up.xml holds one message until the client takes it.
  write_scenario("guest 2 file results abc\nguest 12 file empty \n");
  JOB_RESULT result = run_job();
  expect_finished_ok(result);
  EXPECT_THAT(result.transcript, HasSubstr("<variety>results</variety>"));
  EXPECT_THAT(result.transcript, HasSubstr("<variety>empty</variety>"));
  EXPECT_THAT(result.transcript, HasSubstr("abc"));
  EXPECT_THAT(result.log, HasSubstr(" sent trickle-up of variety results\n"));
  EXPECT_EQ(count_lines_with(result.log, "sent trickle-up of variety"), 2);
  EXPECT_FALSE(slot_file_exists("shared/results"));
  EXPECT_FALSE(slot_file_exists("shared/empty"));
}

TEST_F(JobFeaturesTest, PeriodicTrickleUpsCarryTheRunTime) {
  write_job(job_xml(6));
  JOB_RESULT result = run_job({}, {"--trickle", "2"});
  expect_finished_ok(result);
  EXPECT_THAT(result.log, HasSubstr(" Feature: Enabling trickle-ups (Interval: 2.000000)\n"));
  for (const char* text : {"<cpu_time>2.000000</cpu_time>", "<cpu_time>4.000000</cpu_time>",
                           "<cpu_time>6.000000</cpu_time>"}) {
    EXPECT_THAT(result.transcript, HasSubstr(text)) << result.transcript;
  }
  EXPECT_EQ(count_lines_with(result.log, "Status Report: Trickle-Up Event."), 3);
}

TEST_F(JobFeaturesTest, CompletionTriggerEndsTheJobAMinuteLater) {
  write_job(job_xml(0,
                    "  <enable_shared_directory/>\n"
                    "  <completion_trigger_file>zoren_job_done</completion_trigger_file>\n"));
  write_scenario("guest 2 file zoren_job_done finished\n");
  JOB_RESULT result = run_job({}, {}, 150);
  expect_finished_ok(result);
  double finished = time_of(result.transcript, "exit status");
  EXPECT_GE(finished, 2 + 60.0);
  EXPECT_LE(finished, 2 + 60.0 + 10 + 25) << "seen within ten passes, torn down in seconds";
}

// The floppy carries init_data.xml as it is, or six key=value lines.
TEST_F(JobFeaturesTest, FloppyCarriesTheInitDataFile) {
  write_job(job_xml(600, "  <enable_floppyio/>\n"));
  write_scenario("guest 3 floppy\n");
  JOB_RESULT result = run_job({"5 quit"});
  ASSERT_EQ(result.exit_status, 0) << result.log;
  std::string text = job_vm_log();
  std::string init_data = read_slot_file("init_data.xml");
  ASSERT_NE(init_data, "<missing>");
  std::string escaped;
  for (char c : init_data) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  while (escaped.size() > 2 && escaped.substr(escaped.size() - 2) == "\\n") {
    escaped.resize(escaped.size() - 2);
  }
  EXPECT_THAT(text, HasSubstr("Guest Log: floppy: " + escaped.substr(0, 200))) << text;
}

TEST_F(JobFeaturesTest, FloppyCarriesKeyValueLinesInKelmForm) {
  client_options = {"--init", "user_name=alice",
                    "--init", "authenticator=k3y",
                    "--init", "userid=7",
                    "--init", "hostid=11",
                    "--init", "user_total_credit=0.1",
                    "--init", "host_total_credit=2"};
  write_job(job_xml(600, "  <enable_floppyio/>\n  <enable_kelm_dataformat/>\n"));
  write_scenario("guest 3 floppy\n");
  JOB_RESULT result = run_job({"5 quit"});
  ASSERT_EQ(result.exit_status, 0) << result.log;
  std::string text = job_vm_log();
  EXPECT_THAT(text, HasSubstr("Guest Log: floppy: ZOREN_USERNAME=alice\\nZOREN_AUTHENTICATOR=k3y\\n"
                              "ZOREN_USERID=7\\nZOREN_HOSTID=11\\n"
                              "ZOREN_USER_TOTAL_CREDIT=0.10000000000000001\\n"
                              "ZOREN_HOST_TOTAL_CREDIT=2\\n"))
      << text;
}

TEST_F(JobFeaturesTest, PublishesBothAddressesAndTheDesktopFile) {
  write_job(job_xml(
      3, "  <enable_network/>\n  <enable_remotedesktop/>\n  <pf_guest_port>80</pf_guest_port>\n"));
  write_scenario("extpack present\n");
  JOB_RESULT result = run_job();
  expect_finished_ok(result);
  double run = 0, cpu = 0;
  std::string checkpoint = read_slot_file("vbox_checkpoint.txt");
  ASSERT_TRUE(read_checkpoint(checkpoint, run, cpu)) << checkpoint;
  int host_port = 0, desktop_port = 0;
  sscanf(checkpoint.c_str(), "%lf %lf %d %d", &run, &cpu, &host_port, &desktop_port);
  ASSERT_GT(host_port, 0);
  ASSERT_GT(desktop_port, 0);
  EXPECT_EQ(read_slot_file("vbox_remote_desktop.xml"), "<remote_desktop>\n  <host_port>" +
                                                           std::to_string(desktop_port) +
                                                           "</host_port>\n</remote_desktop>\n");
  EXPECT_THAT(result.transcript,
              HasSubstr("<web_graphics_url>http://localhost:" + std::to_string(host_port)))
      << result.transcript;
  EXPECT_THAT(result.transcript,
              HasSubstr("<remote_desktop_addr>localhost:" + std::to_string(desktop_port)));
}

}  // namespace
