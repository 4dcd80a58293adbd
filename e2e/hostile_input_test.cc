// Hostile job files, slot paths and guests. Values that would run commands
// through a shell try to create canary files; none may appear. A value that
// reaches VBoxManage must arrive as one argument, byte for byte; one that
// names a file in the shared directory must be refused with a message. A
// guest's links, FIFOs, directories and huge files under the trigger and
// copy names must not make vmpilot read, write or delete outside the slot,
// block, or run out of memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostileInputTest : public E2ETest {
 protected:
  // A value with blanks, both quotes, $(...), backquotes, ";" and a newline,
  // whose commands would each create a canary in the test's root.
  std::string hostile_value() const {
    return "a b\"c'd$(touch " + canary(1) + ")e`touch " + canary(2) + "`f;touch " + canary(3) +
           ";g\nh";
  }
  std::string canary(int n) const { return sim.root + "/canary" + std::to_string(n); }
  void expect_no_canary() const {
    for (int n = 1; n <= 3; ++n) {
      struct stat info;
      EXPECT_NE(lstat(canary(n).c_str(), &info), 0) << canary(n) << " was created";
    }
  }
  // Whether some VBoxManage call got `value` as one whole argument.
  bool passed_as_one_argument(const std::string& value) const {
    for (const auto& call : sim.calls()) {
      for (const std::string& arg : call) {
        if (arg == value) return true;
      }
    }
    return false;
  }
  bool ended_cleanly(const JOB_RESULT& result) const {
    return !result.killed_on_timeout && result.exit_signal == 0 &&
           result.transcript.find("zoren_lockfile released") != std::string::npos;
  }
};

// The job file's strings that become VBoxManage arguments.
class HostileArgumentTest : public HostileInputTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileArgumentTest, ReachesVBoxManageAsOneArgument) {
  const std::string element = GetParam();
  for (const std::string& value : {hostile_value(), std::string(4096, 'x')}) {
    SCOPED_TRACE(value.substr(0, 40));
    sim.clear_calls();
    clear_markers();
    // Each value is a fresh task in the slot, not the end of the last one.
    unlink((slot_dir + "/vbox_job_end.txt").c_str());
    std::string extra = "  <" + element + ">" + value + "</" + element + ">\n";
    std::string job = job_xml(2, extra);
    if (element == "os_name" || element == "memory_size_mb") {
      // Replace the defaults rather than adding a second element.
      std::string plain = element == "os_name" ? "  <os_name>Linux26</os_name>\n"
                                               : "  <memory_size_mb>256</memory_size_mb>\n";
      job.erase(job.find(plain), plain.size());
    }
    write_job(job);
    JOB_RESULT result = run_job();
    EXPECT_TRUE(ended_cleanly(result)) << result.transcript << result.log;
    EXPECT_TRUE(passed_as_one_argument(value)) << result.log;
    EXPECT_LE(registered_vms().size(), 1u);
    expect_no_canary();
  }
}

INSTANTIATE_TEST_SUITE_P(Elements, HostileArgumentTest,
                         ::testing::Values("os_name", "memory_size_mb",
                                           "vm_disk_controller_model"));

// Names in the shared directory must be plain file names.
TEST_F(HostileInputTest, SharedDirectoryNamesThatAreNotPlainFileNamesAreRefused) {
  std::string outside = sim.root + "/outside.txt";
  std::ofstream(outside) << "host file\n";
  write_slot_file("payload", "payload\n");
  std::vector<std::string> names = {"../outside.txt", "..", "a/b", std::string(300, 'n'),
                                    hostile_value()};
  std::string extra = "  <enable_shared_directory/>\n";
  for (const std::string& name : names) {
    extra += "  <copy_to_shared>" + name + "</copy_to_shared>\n";
    extra += "  <trickle_trigger_file>" + name + "</trickle_trigger_file>\n";
  }
  extra += "  <completion_trigger_file>../outside.txt</completion_trigger_file>\n";
  write_job(job_xml(12, extra));
  JOB_RESULT result = run_job();
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_GE(count_lines_with(result.log, "not a plain file name"), 4) << result.log;
  EXPECT_THAT(result.transcript, Not(HasSubstr("host file")));
  std::ifstream still(outside);
  std::string line;
  EXPECT_TRUE(std::getline(still, line)) << "outside file deleted";
  EXPECT_EQ(line, "host file");
  expect_no_canary();
}

TEST_F(HostileInputTest, HostileSlotPathReachesVBoxManageAsOneArgument) {
  // No "/" in a directory name: the commands would create the canaries in
  // the working directory, the slot.
  slot_dir = sim.root + "/sl ot\"'$(touch canary1)`touch canary2`;touch canary3;x\ny";
  ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
  write_slot_file("vm_image.vdi", std::string(4096, '\0'));
  write_job(job_xml(2));
  JOB_RESULT result = run_job();
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_TRUE(passed_as_one_argument(slot_dir + "/vm_image.vdi")) << result.log;
  EXPECT_TRUE(passed_as_one_argument(slot_dir)) << "the base folder";
  expect_no_canary();
  for (const char* name : {"canary1", "canary2", "canary3"}) {
    EXPECT_FALSE(slot_file_exists(name)) << name;
  }
}

// Trigger names that the guest fills with something other than a file.
TEST_F(HostileInputTest, GuestLinksFifosDirectoriesAndHugeFilesAreHarmless) {
  std::string secret = sim.root + "/secret.txt";
  std::ofstream(secret) << "secret host data\n";
  std::string copy_target = sim.root + "/copy_target.txt";
  std::ofstream(copy_target) << "untouched\n";
  write_slot_file("payload", "payload\n");
  ASSERT_EQ(mkdir((slot_dir + "/shared").c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret.c_str(), (slot_dir + "/shared/link").c_str()), 0);
  ASSERT_EQ(mkfifo((slot_dir + "/shared/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((slot_dir + "/shared/dir").c_str(), 0755), 0);
  { std::ofstream huge(slot_dir + "/shared/huge"); }
  ASSERT_EQ(truncate((slot_dir + "/shared/huge").c_str(), 100 << 20), 0);
  // The copy's destination already planted as a link to a host file.
  ASSERT_EQ(symlink(copy_target.c_str(), (slot_dir + "/shared/payload").c_str()), 0);
  write_job(job_xml(12,
                    "  <enable_shared_directory/>\n"
                    "  <copy_to_shared>payload</copy_to_shared>\n"
                    "  <trickle_trigger_file>link</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>fifo</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>dir</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>huge</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>late</trickle_trigger_file>\n"
                    "  <completion_trigger_file>fifo</completion_trigger_file>\n"));
  // The guest also replaces a trigger with a link later.
  write_scenario("guest 3 link late " + secret + "\n");
  JOB_RESULT result = run_job({}, {}, 120);
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  for (const char* name : {"link", "fifo", "dir", "huge", "late"}) {
    EXPECT_THAT(result.log,
                HasSubstr(std::string(" can't read trickle trigger file ") + name + "\n"));
  }
  EXPECT_THAT(result.transcript, Not(HasSubstr("received trickle_up_out")));
  EXPECT_THAT(result.transcript, Not(HasSubstr("secret host data")));
  std::ifstream secret_in(secret), copy_in(copy_target);
  std::string line;
  ASSERT_TRUE(std::getline(secret_in, line)) << "the link's target was deleted";
  EXPECT_EQ(line, "secret host data");
  ASSERT_TRUE(std::getline(copy_in, line));
  EXPECT_EQ(line, "untouched") << "the copy wrote through the planted link";
}

}  // namespace
