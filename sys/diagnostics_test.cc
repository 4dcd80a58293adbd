/*
 * Checks the crash log and the exit status by letting child processes really crash. run_child()
 * forks, moves the child into the temp directory and runs the test's body there; the parent then
 * judges the wait status and reads the stderr.txt the child left behind. A failed expectation in a
 * child would not reach the parent's test result, so the bodies report trouble through _exit()
 * codes that differ from step to step.
 */
#include "sys/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "codes/error_codes.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

// Each test runs the diagnostics in a child process, since they redirect
// standard error and install process-wide handlers.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { ASSERT_TRUE(temp_.remove()); }

  // Runs `body` in a child whose working directory is the temp dir; returns
  // the wait status.
  int run_child(const std::function<void()>& body) {
    // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of
    // pending output that could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      body();
      // _exit() keeps the child from returning into the test runner and from running exit
      // handlers. A body that returns normally thus ends with status 0.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Without the :: the name would find this member again and recurse without end.
  std::string read_file(const std::string& name) { return ::read_file(dir_ + "/" + name); }

  TEMP_DIR temp_{"diagnostics_test"};
  // Must stay below temp_: members are initialised in the order of declaration.
  const std::string dir_ = temp_.path;
};

// A genuine invalid access that no sanitizer intercepts before the kernel.
void touch_protected_page() {
  // The page is mapped but allows no access, so the store raises SIGSEGV; volatile keeps the
  // compiler from dropping it.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

TEST_F(DiagnosticsTest, SegfaultWritesTraceAndExitsWith193) {
  int status = run_child([] {
    if (start_diagnostics(kApiDiagnosticsFlags) != 0) _exit(121);
    fprintf(stderr, "before the fault\n");
    touch_protected_page();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 193);
  std::string log = read_file("stderr.txt");
  EXPECT_NE(log.find("before the fault\nSIGSEGV: segmentation violation\nStack trace ("),
            std::string::npos)
      << log;
  size_t header = log.find("Stack trace (");
  ASSERT_NE(header, std::string::npos);
  // atoi() stops at the blank after the number, so "Stack trace (12 frames):" gives 12.
  int frames = atoi(log.c_str() + header + strlen("Stack trace ("));
  EXPECT_GT(frames, 0);
  EXPECT_LE(frames, 64);
  EXPECT_NE(log.find(" frames):\n", header), std::string::npos);
  // One line per frame between the header and the final words.
  size_t body_start = log.find('\n', header) + 1;
  // Each frame line ends in its own newline and the final words begin with another, so tail is the
  // index of the blank line's newline. With two frames the text is "f1\nf2\n\nExiting...", and the
  // loop below, stopping before tail, counts two.
  size_t tail = log.find("\nExiting...\n", body_start);
  ASSERT_NE(tail, std::string::npos) << log;
  // The closing line, fixed words and the status, ends the log.
  EXPECT_EQ(log.substr(tail + strlen("\nExiting...\n")),
            "Job ended: crash (SIGSEGV); exit status 193\n");
  int lines = 0;
  for (size_t i = body_start; i < tail; ++i) lines += log[i] == '\n';
  EXPECT_EQ(lines, frames);
}

TEST_F(DiagnosticsTest, FatalSignalsAreNamed) {
  struct CASE {
    int signal;
    const char* message;
    const char* closing_line;
  };
  const CASE cases[] = {
      {SIGILL, "SIGILL: illegal instruction\n", "Job ended: crash (SIGILL); exit status 193\n"},
      {SIGABRT, "SIGABRT: abort called\n", "Job ended: crash (SIGABRT); exit status 193\n"},
      {SIGBUS, "SIGBUS: bus error\n", "Job ended: crash (SIGBUS); exit status 193\n"},
      {SIGSYS, "SIGSYS: system call given invalid argument\n",
       "Job ended: crash (SIGSYS); exit status 193\n"},
  };
  for (const CASE& c : cases) {
    // The log is opened for appending, so the previous signal's text would otherwise come first
    // and fail the prefix test below.
    unlink((dir_ + "/stderr.txt").c_str());
    int status = run_child([&] {
      start_diagnostics(kApiDiagnosticsFlags);
      // If the handler did not end the process, the body would return and the status would be 0
      // instead of 193.
      raise(c.signal);
    });
    ASSERT_TRUE(WIFEXITED(status)) << c.message;
    EXPECT_EQ(WEXITSTATUS(status), 193) << c.message;
    std::string log = read_file("stderr.txt");
    EXPECT_EQ(log.rfind(c.message, 0), 0u) << log;
    EXPECT_NE(log.find("\nExiting...\n"), std::string::npos) << log;
    size_t closing = log.find("Job ended: ");
    ASSERT_NE(closing, std::string::npos) << log;
    EXPECT_EQ(log.substr(closing), c.closing_line);
  }
}

TEST_F(DiagnosticsTest, CrashAfterExitPathUsesItsStatus) {
  int status = run_child([] {
    start_diagnostics(kApiDiagnosticsFlags);
    // Set in the child's copy of the state only, so the parent and later children still start from
    // the default.
    set_crash_exit_code(194);
    if (crash_exit_code() != 194) _exit(122);
    touch_protected_page();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 194);
  EXPECT_NE(read_file("stderr.txt").find("Job ended: crash (SIGSEGV); exit status 194\n"),
            std::string::npos);
}

TEST_F(DiagnosticsTest, BrokenPipeIsReportedAndSurvived) {
  int status = run_child([] {
    start_diagnostics(kApiDiagnosticsFlags);
    int fds[2];
    if (pipe(fds) != 0) _exit(123);
    // With the read end closed, write() raises SIGPIPE. The handler reports it and returns, and
    // write() then fails with EPIPE.
    close(fds[0]);
    errno = 0;
    ssize_t n = write(fds[1], "x", 1);
    if (n != -1 || errno != EPIPE) _exit(124);
    fprintf(stderr, "still running\n");
    // Not 0, so that this exit can be told from a body that merely returned.
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_file("stderr.txt"), "SIGPIPE: write on a pipe with no reader\nstill running\n");
}

TEST_F(DiagnosticsTest, StandardErrorIsAppendedUnbufferedAcrossRuns) {
  std::ofstream(dir_ + "/stderr.txt") << "earlier run\n";
  int status = run_child([] {
    start_diagnostics(kApiDiagnosticsFlags);
    fprintf(stderr, "partial line");
    // _exit skips stdio flushing: only an unbuffered stream gets this out.
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_file("stderr.txt"), "earlier run\npartial line");
}

TEST_F(DiagnosticsTest, IgnoredSignalStaysIgnoredAndStateIsTracked) {
  int status = run_child([] {
    // Must come before start_diagnostics(), which leaves a signal alone when it finds it ignored.
    signal(SIGBUS, SIG_IGN);
    if (diagnostics_active()) _exit(125);
    start_diagnostics(kApiDiagnosticsFlags);
    if (!diagnostics_active()) _exit(126);
    struct sigaction bus, segv;
    sigaction(SIGBUS, nullptr, &bus);
    sigaction(SIGSEGV, nullptr, &segv);
    if (bus.sa_handler != SIG_IGN) _exit(127);
    if (segv.sa_handler != zoren_catch_signal) _exit(128);
    end_diagnostics();
    if (diagnostics_active()) _exit(129);
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DiagnosticsTest, UnopenableLogFileGives108) {
  // A directory in the log file's place cannot be opened for appending.
  ASSERT_EQ(mkdir((dir_ + "/stderr.txt").c_str(), 0700), 0);
  int status = run_child([] {
    int result = start_diagnostics(kApiDiagnosticsFlags);
    // The state is marked as started before the reopening is tried, so both conditions hold
    // together.
    _exit(result == kErrFopen && diagnostics_active() ? 0 : 131);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
