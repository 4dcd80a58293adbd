// What the guest can plant in the slot's shared directory, and what can
// stand in the place of "shared" itself or of the VM's log: links, hard
// links to host files, FIFOs and /proc files. vmpilot must neither read
// nor send a host file, write or delete through a link, nor hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostileGuestFilesTest : public E2ETest {
 protected:
  // A host file outside the slot holding `text`; its path.
  std::string host_file(const std::string& name, const std::string& text) const {
    std::string path = sim.root + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string read_host_file(const std::string& path) const {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  }
  void make_shared() const { ASSERT_EQ(mkdir((slot_dir + "/shared").c_str(), 0755), 0); }
  bool ended_cleanly(const JOB_RESULT& result) const {
    return !result.killed_on_timeout && result.exit_signal == 0 &&
           result.transcript.find("zoren_lockfile released") != std::string::npos;
  }
};

// A trigger that is a second name (hard link) of a host file is not sent,
// and the host file keeps its content.
TEST_F(HostileGuestFilesTest, HardLinkedTriggerIsNotSent) {
  std::string secret = host_file("secret.txt", "secret host data\n");
  make_shared();
  ASSERT_EQ(link(secret.c_str(), (slot_dir + "/shared/results").c_str()), 0);
  write_job(job_xml(12,
                    "  <enable_shared_directory/>\n"
                    "  <trickle_trigger_file>results</trickle_trigger_file>\n"));
  JOB_RESULT result = run_job();
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_THAT(result.log, HasSubstr(" can't read trickle trigger file results\n"));
  EXPECT_THAT(result.transcript, Not(HasSubstr("secret host data")));
  EXPECT_THAT(result.transcript, Not(HasSubstr("received trickle_up_out")));
  EXPECT_EQ(read_host_file(secret), "secret host data\n");
}

struct FRACTION_PLANT {
  const char* name;
  // Puts something at `path` (the job's fraction file, shared/progress).
  std::function<void(const std::string& path, const std::string& host)> plant;
  bool read;  // a fraction of 0.25 is reported
};

void PrintTo(const FRACTION_PLANT& plant, std::ostream* out) { *out << plant.name; }

class HostileFractionFileTest : public HostileGuestFilesTest,
                                public ::testing::WithParamInterface<FRACTION_PLANT> {};

// The host file holds 0.77; a run that read it would report that fraction.
// /proc/self/pagemap is endless to read and hung the loop. The client
// quits after 8 s, which a busy loop would never see.
TEST_P(HostileFractionFileTest, OnlyTheGuestsOwnFileGivesTheFraction) {
  std::string host = host_file("host_progress", "0.77\n");
  make_shared();
  GetParam().plant(slot_dir + "/shared/progress", host);
  write_job(job_xml(0, "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"));
  JOB_RESULT result = run_job({"8 quit"}, {}, 60);
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\n") << "the quit was not obeyed";
  EXPECT_THAT(result.transcript, Not(HasSubstr("<fraction_done>7.700000e-01")));
  if (GetParam().read) {
    EXPECT_THAT(result.transcript, HasSubstr("<fraction_done>2.500000e-01"));
  } else {
    EXPECT_THAT(result.transcript, Not(HasSubstr("<fraction_done>2.500000e-01")));
  }
  EXPECT_EQ(read_host_file(host), "0.77\n");
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileFractionFileTest,
    ::testing::Values(FRACTION_PLANT{"RegularFile",
                                     [](const std::string& path, const std::string&) {
                                       std::ofstream(path) << "0.25\n";
                                     },
                                     true},
                      FRACTION_PLANT{"SymbolicLink",
                                     [](const std::string& path, const std::string& host) {
                                       ASSERT_EQ(symlink(host.c_str(), path.c_str()), 0);
                                     },
                                     false},
                      FRACTION_PLANT{"HardLink",
                                     [](const std::string& path, const std::string& host) {
                                       ASSERT_EQ(link(host.c_str(), path.c_str()), 0);
                                     },
                                     false},
                      FRACTION_PLANT{"ProcPagemap",
                                     [](const std::string& path, const std::string&) {
                                       ASSERT_EQ(symlink("/proc/self/pagemap", path.c_str()), 0);
                                     },
                                     false}),
    [](const ::testing::TestParamInfo<FRACTION_PLANT>& info) { return info.param.name; });

// "shared" itself a link to a host directory: nothing is copied there,
// nothing there is sent or deleted, and the VM gets no shared folder.
TEST_F(HostileGuestFilesTest, SharedThatIsALinkIsNotUsed) {
  std::string host_dir = sim.root + "/host_dir";
  ASSERT_EQ(mkdir(host_dir.c_str(), 0755), 0);
  std::string host_trigger = host_file("host_dir/results", "host data\n");
  ASSERT_EQ(symlink(host_dir.c_str(), (slot_dir + "/shared").c_str()), 0);
  write_slot_file("payload", "payload\n");
  write_job(job_xml(12,
                    "  <enable_shared_directory/>\n"
                    "  <copy_to_shared>payload</copy_to_shared>\n"
                    "  <trickle_trigger_file>results</trickle_trigger_file>\n"
                    "  <completion_trigger_file>results</completion_trigger_file>\n"));
  JOB_RESULT result = run_job();
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_THAT(result.log, HasSubstr(" 'shared' exists but is not a directory.\n"));
  EXPECT_THAT(result.log, Not(HasSubstr("copied 'payload'")));
  EXPECT_EQ(read_host_file(host_dir + "/payload"), "<missing>");
  EXPECT_EQ(read_host_file(host_trigger), "host data\n");
  EXPECT_THAT(result.transcript, Not(HasSubstr("received trickle_up_out")));
  EXPECT_EQ(count_calls("sharedfolder"), 0);
}

}  // namespace
