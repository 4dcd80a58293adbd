/*
 * Checks that a checkpoint line is loaded whole or ignored, and that a save either replaces the
 * old line or leaves it alone. The load cases write a file, give the VM known ports and compare
 * all four outputs after one load. The save tests work on real files, and provoke two failures:
 * one in the write and one in creating the temporary file.
 */
#include "driver/progress_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "codes/error_codes.h"
#include "driver/slot_dir_testutil.h"

namespace {

class ProgressFileTest : public SlotDirTest {
 protected:
  VBOX_MACHINE vm;
  double run_seconds = -1;
  double cpu_seconds = -1;
};

struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  double run_seconds;
  double cpu_seconds;
  int pf_host_port;  // the job file's 8080 stays unless all four values were read
  int desktop_port;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadProgressTest : public ProgressFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadProgressTest, TakesAllFourValuesOrNone) {
  const LoadCase& c = GetParam();
  if (c.content) write_file("vbox_checkpoint.txt", c.content);
  JOB_DESCRIPTION job;
  job.pf_host_port = 8080;
  vm.take_job(job);
  // Not 0, so the cases that expect 0 pass only if the load clears the port even when it takes
  // nothing from the file.
  vm.desktop_port = 3389;
  load_progress_file(run_seconds, cpu_seconds, vm);
  EXPECT_EQ(run_seconds, c.run_seconds);
  EXPECT_EQ(cpu_seconds, c.cpu_seconds);
  EXPECT_EQ(vm.effective_pf_host_port, c.pf_host_port);
  EXPECT_EQ(vm.desktop_port, c.desktop_port);
}

// fscanf must convert four values: "720.5 300.25 0" gives three and "run=5" none, so both load
// nothing. It skips newlines like blanks and stops after the fourth value, hence the accepted
// spread and trailing cases. "nan", "inf" and -5 do convert, giving a count of 4, and are turned
// away by the range check that follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadProgressTest,
    ::testing::Values(LoadCase{"NoFile", nullptr, 0, 0, 8080, 0},
                      LoadCase{"Complete", "720.5 300.25 0 0\n", 720.5, 300.25, 0, 0},
                      LoadCase{"WithPorts", "10.000000 2.500000 50123 50124\n", 10, 2.5, 50123,
                               50124},
                      LoadCase{"ThreeValues", "720.5 300.25 0\n", 0, 0, 8080, 0},
                      LoadCase{"Empty", "", 0, 0, 8080, 0},
                      LoadCase{"Garbage", "run=5 cpu=3\n", 0, 0, 8080, 0},
                      LoadCase{"SpreadOverLines", "1\n2\n3\n4\n", 1, 2, 3, 4},
                      LoadCase{"TrailingJunk", "1 2 3 4 five\n", 1, 2, 3, 4},
                      LoadCase{"NanCpuTime", "1e61 nan 1 1\n", 0, 0, 8080, 0},
                      LoadCase{"InfiniteRunTime", "inf 2 3 4\n", 0, 0, 8080, 0},
                      LoadCase{"NegativeRunTime", "-5 2 3 4\n", 0, 0, 8080, 0}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(ProgressFileTest, SaveWritesOneLine) {
  vm.effective_pf_host_port = 0;
  vm.desktop_port = 0;
  ASSERT_EQ(save_progress_file(10, 2.5, vm), 0);
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), "10.000000 2.500000 0 0\n");
  EXPECT_EQ(read_file("vbox_checkpoint.txt.tmp"), "<missing>");
}

TEST_F(ProgressFileTest, SaveReplacesTheOldFileAndLoadsBack) {
  write_file("vbox_checkpoint.txt", "999.000000 999.000000 1 1 and a much longer old line\n");
  vm.effective_pf_host_port = 8080;
  vm.desktop_port = 5901;
  // Both times are exact in binary and fit the six decimals of %f, so they compare equal after the
  // trip through text.
  ASSERT_EQ(save_progress_file(1234.5, 600.125, vm), 0);
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), "1234.500000 600.125000 8080 5901\n");
  VBOX_MACHINE restored;
  load_progress_file(run_seconds, cpu_seconds, restored);
  EXPECT_EQ(run_seconds, 1234.5);
  EXPECT_EQ(cpu_seconds, 600.125);
  EXPECT_EQ(restored.effective_pf_host_port, 8080);
  EXPECT_EQ(restored.desktop_port, 5901);
}

TEST_F(ProgressFileTest, SaveOverAStaleTemporaryFile) {
  write_file("vbox_checkpoint.txt.tmp", "left by a crash");
  ASSERT_EQ(save_progress_file(5, 6, vm), 0);
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), "5.000000 6.000000 0 0\n");
}

// A disk that fills up mid-write: the file size limit makes every write to
// a regular file fail, as a full disk would.
TEST_F(ProgressFileTest, FailedWriteKeepsTheOldFile) {
  const std::string old_line = "700.000000 300.000000 8080 5901\n";
  write_file("vbox_checkpoint.txt", old_line);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit no_space = old_limit;
  // Only the soft limit drops; the hard one stays, so the process can raise the limit again
  // afterwards.
  no_space.rlim_cur = 0;
  // Going past the limit raises SIGXFSZ, which by default kills the process; with it ignored, the
  // write fails with EFBIG and the save can report it.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_space), 0);
  // Captured through a pipe: the size limit would also stop a capture file.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int saved_stderr = dup(2);
  dup2(pipe_fds[1], 2);
  int result = save_progress_file(1400, 600, vm);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  // With descriptor 2 already restored this is the last write end, so the read loop below gets end
  // of file instead of blocking.
  close(pipe_fds[1]);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::string messages;
  char chunk[1024];
  ssize_t count;
  while ((count = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) messages.append(chunk, count);
  close(pipe_fds[0]);
  signal(SIGXFSZ, old_handler);
  // fprintf only fills the stream's buffer; the failure comes out at fflush, and the write check
  // comes before the fsync one.
  EXPECT_EQ(result, kErrFwrite);
  EXPECT_THAT(messages, ::testing::HasSubstr("Could not save vbox_checkpoint.txt"));
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), old_line);
  EXPECT_EQ(read_file("vbox_checkpoint.txt.tmp"), "<missing>");
}

// Something that cannot be replaced stands where the temporary file goes.
TEST_F(ProgressFileTest, UncreatableTemporaryFileKeepsTheOldFile) {
  const std::string old_line = "700.000000 300.000000 0 0\n";
  write_file("vbox_checkpoint.txt", old_line);
  // unlink cannot remove a directory, so neither a fresh creation nor the cleanup after the
  // failure clears the name.
  ASSERT_EQ(mkdir("vbox_checkpoint.txt.tmp", 0755), 0);
  testing::internal::CaptureStderr();
  int result = save_progress_file(1400, 600, vm);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, kErrFopen);
  EXPECT_THAT(messages, ::testing::HasSubstr("keeping the previous one"));
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), old_line);
}

}  // namespace
