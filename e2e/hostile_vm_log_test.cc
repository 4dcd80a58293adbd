// The VM's execution log as vmpilot copies and reads it: what can stand in
// its place below the slot (a FIFO, a link to a host file), NUL bytes the
// guest writes into it, and a log that grows large while the job runs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

off_t size_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Bytes vmpilot has written so far (every write call counts).
long long bytes_written(pid_t pid) {
  std::string io = read_whole("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("wchar: ");
  return at == std::string::npos ? -1 : atoll(io.c_str() + at + 7);
}

class HostileVmLogTest : public E2ETest {
 protected:
  bool ended_cleanly(const JOB_RESULT& result) const {
    return !result.killed_on_timeout && result.exit_signal == 0 &&
           result.transcript.find("zoren_lockfile released") != std::string::npos;
  }
  // Starts the job and waits until its VM runs and the slot holds a copy
  // of its log; the log's path.
  std::string start_and_wait_for_the_copy(pid_t& client) {
    client = start_session();
    std::string log;
    EXPECT_TRUE(wait_until(
        [&] {
          std::string vm = job_vm();
          log = vm.empty() ? "" : sim.vm_log_path(vm);
          return !log.empty() && size_of(log) > 0 && slot_file_exists("VBox.log");
        },
        60));
    return log;
  }
};

struct LOG_PLANT {
  const char* name;
  std::function<void(const std::string& log, const std::string& secret)> plant;
};

void PrintTo(const LOG_PLANT& plant, std::ostream* out) { *out << plant.name; }

class HostileVmLogPlantTest : public HostileVmLogTest,
                              public ::testing::WithParamInterface<LOG_PLANT> {};

// Once the job runs, VBox.log is replaced. A FIFO hung the loop for ever
// (the copy's open blocked); a link put the host file into the slot's copy.
// The stale copy's warning came every second while the log stayed out of
// reach; it comes once.
TEST_P(HostileVmLogPlantTest, IsNeitherFollowedNorWaitedOn) {
  std::string secret = sim.root + "/secret.txt";
  std::ofstream(secret) << "secret host data\n";
  write_job(job_xml(12));
  pid_t client;
  std::string log = start_and_wait_for_the_copy(client);
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(rename(log.c_str(), (log + ".moved").c_str()), 0);
  GetParam().plant(log, secret);
  JOB_RESULT result = wait_session(client);
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_THAT(read_slot_file("VBox.log"), Not(HasSubstr("secret host data")));
  EXPECT_THAT(result.log, Not(HasSubstr("secret host data")));
  size_t started = result.log.find("Successfully started VM.");
  ASSERT_NE(started, std::string::npos) << result.log;
  EXPECT_EQ(count_lines_with(result.log.substr(started), " WARNING: Stale VirtualBox VM Log used."),
            1)
      << result.log;
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileVmLogPlantTest,
    ::testing::Values(LOG_PLANT{"Fifo",
                                [](const std::string& log, const std::string&) {
                                  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
                                }},
                      LOG_PLANT{"LinkToAHostFile",
                                [](const std::string& log, const std::string& secret) {
                                  ASSERT_EQ(symlink(secret.c_str(), log.c_str()), 0);
                                }},
                      // The VM's own log, reached through a link to its directory.
                      LOG_PLANT{"LogsDirectoryALink",
                                [](const std::string& log, const std::string&) {
                                  std::string logs = log.substr(0, log.rfind('/'));
                                  ASSERT_EQ(rename(logs.c_str(), (logs + ".real").c_str()), 0);
                                  ASSERT_EQ(rename((logs + ".real/VBox.log.moved").c_str(),
                                                   (logs + ".real/VBox.log").c_str()),
                                            0);
                                  ASSERT_EQ(symlink((logs + ".real").c_str(), logs.c_str()), 0);
                                }}),
    [](const ::testing::TestParamInfo<LOG_PLANT>& info) { return info.param.name; });

// A NUL in a guest line cut the tail there: later guest lines were not
// printed and the host's out-of-memory marker after it was missed, so the
// crash was taken for a premature shutdown.
TEST_F(HostileVmLogTest, NulBytesAreOrdinaryCharacters) {
  write_job(job_xml(600));
  write_scenario(
      "guest 2 log before\\x00after\n"
      "guest 3 log the line after the nul\n"
      "vm_log 4 VERR_NO_MEMORY\n"
      "crash_after 6\n");
  JOB_RESULT result = run_job();
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_THAT(result.log, HasSubstr(" Guest Log: before\\0after\n"));
  EXPECT_THAT(result.log, HasSubstr(" Guest Log: the line after the nul\n"));
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"),
            "86400\nVM Hypervisor was unable to allocate enough memory.\n")
      << result.log;
}

// A log that grows by a guest line every second after it became large:
// each pass appends the new line to the copy instead of copying the whole
// log again.
TEST_F(HostileVmLogTest, AGrowingLogIsCopiedByItsNewBytesOnly) {
  write_job(job_xml(30));
  std::string events;
  for (int t = 4; t <= 25; ++t)
    events += "guest " + std::to_string(t) + " log tick " + std::to_string(t) + "\n";
  write_scenario(events);
  pid_t client;
  std::string log = start_and_wait_for_the_copy(client);
  ASSERT_FALSE(log.empty());
  // Large, and still below the 16 MiB the copy keeps at most.
  const size_t kLarge = 12 << 20;
  {
    std::string filler;
    while (filler.size() < kLarge) filler += "00:00:01.000000 filler line of a large log\n";
    std::ofstream(log, std::ios::binary | std::ios::app) << filler;
  }
  std::string copy = slot_dir + "/VBox.log";
  ASSERT_TRUE(wait_until([&] { return size_of(copy) >= static_cast<off_t>(kLarge); }, 30));
  pid_t pid = vmpilot_pid();
  long long before = bytes_written(pid);
  ASSERT_GE(before, 0);
  // Five more guest lines, five more passes at least.
  ASSERT_TRUE(
      wait_until([&] { return read_whole(copy).find("tick 12\n") != std::string::npos; }, 30));
  const std::string tick = "Guest Log: tick ";
  size_t ticks_before = 0;
  std::string text = read_whole(copy);
  for (size_t at = text.find(tick); at != std::string::npos; at = text.find(tick, at + 1)) {
    ++ticks_before;
  }
  ASSERT_TRUE(
      wait_until([&] { return read_whole(copy).find("tick 18\n") != std::string::npos; }, 30));
  long long after = bytes_written(pid);
  EXPECT_LT(after - before, 5 << 20) << "the whole log was copied again";
  // The copy is the log as it was, byte for byte.
  std::string source = read_whole(log);
  std::string copied = read_whole(copy);
  EXPECT_EQ(source.compare(0, copied.size(), copied), 0);
  EXPECT_GT(ticks_before, 0u);
  JOB_RESULT result = wait_session(client);
  EXPECT_EQ(result.exit_status, 0) << result.log;
}

// Reads `size` bytes at `offset` of `path` ("" when it cannot).
std::string read_part(const std::string& path, off_t offset, size_t size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::string text(size, '\0');
  ssize_t got = pread(fd, &text[0], size, offset);
  close(fd);
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return text;
}

ino_t inode_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// VBox.log replaced by a 4 GiB file, almost all of it a hole: it was
// copied whole into the slot (4 GiB written, the loop stalled meanwhile).
// The copy keeps the start-up lines and the newest lines, 16 MiB at most.
TEST_F(HostileVmLogTest, AHugeSparseLogIsCopiedToItsBound) {
  write_job(job_xml(20));
  pid_t client;
  std::string log = start_and_wait_for_the_copy(client);
  ASSERT_FALSE(log.empty());
  std::string copy = slot_dir + "/VBox.log";
  ino_t first_copy = inode_of(copy);
  pid_t pid = vmpilot_pid();
  long long before = bytes_written(pid);
  ASSERT_GE(before, 0);
  const std::string head = "00:00:00.000100 start-up line of the huge log\n";
  const std::string newest = "\n00:09:59.000000 newest line of the huge log\n";
  const off_t kSize = 4LL << 30;
  ASSERT_EQ(rename(log.c_str(), (log + ".moved").c_str()), 0);
  {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, newest.data(), newest.size(), kSize - static_cast<off_t>(newest.size())),
              static_cast<ssize_t>(newest.size()));
    close(fd);
  }
  // The fresh copy takes the copy's name once it is whole.
  ASSERT_TRUE(wait_until([&] { return inode_of(copy) != first_copy; }, 60));
  long long after = bytes_written(pid);
  off_t copied = size_of(copy);
  EXPECT_LE(copied, 16 << 20);
  EXPECT_LT(after - before, 64 << 20) << "the huge log was copied whole";
  EXPECT_EQ(read_part(copy, 0, head.size()), head);
  EXPECT_EQ(read_part(copy, copied - static_cast<off_t>(newest.size()), newest.size()), newest);
  std::string middle = read_part(copy, 0, 2 << 20);
  EXPECT_THAT(middle, HasSubstr(" bytes of this log left out here\n"));
  JOB_RESULT result = wait_session(client);
  EXPECT_TRUE(ended_cleanly(result)) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.log;
}

}  // namespace
