#include "vm/process_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/fixture.h"

namespace {

std::string fixture(const std::string& name) { return read_fixture("vm/testdata/" + name); }

TEST(ProcessIdTest, ReadsTheHeaderLineOfALog) {
  int pid = 0;
  ASSERT_TRUE(parse_process_id(fixture("vbox_log_sample.txt"), pid));
  EXPECT_EQ(pid, 4242);
}

TEST(ProcessIdTest, GuestLinesNeverGiveTheId) {
  int pid = -7;
  EXPECT_FALSE(parse_process_id(fixture("vbox_log_guest_pid.txt"), pid));
  EXPECT_EQ(pid, -7);
  // The header line after guest lines of the same text is still found.
  std::string log = fixture("vbox_log_guest_pid.txt") + "00:00:06.0 Process ID: 4243\n";
  ASSERT_TRUE(parse_process_id(log, pid));
  EXPECT_EQ(pid, 4243);
}

TEST(ProcessIdTest, LineCases) {
  struct Case {
    const char* line;
    bool found;
    int pid;
  } cases[] = {
      {"00:00:00.000120 Process ID: 4242", true, 4242},
      {"00:00:00.000120   Process ID:    77 \r", true, 77},
      {"00:00:00.000120\tProcess ID:\t77", true, 77},
      {"00:00:00.000120 Process ID: 77abc", false, 0},
      {"00:00:00.000120 Process ID: abc", false, 0},
      {"00:00:00.000120 Process ID: ", false, 0},
      {"00:00:00.000120 Process ID: 0", false, 0},
      {"00:00:00.000120 Process ID: -1", false, 0},  // would signal every process
      {"00:00:00.000120 Process ID: 99999999999999", false, 0},
      {"Process ID: 77", false, 0},  // no stamp: not a VirtualBox line
      {"00:00:00 Process ID: 77", false, 0},
      {"00:00:00.000120Process ID: 77", false, 0},
      {"00:00:05.1 Guest Log: Process ID: 77", false, 0},
      {"00:00:05.1 VMMDev: Guest Log: Process ID: 77", false, 0},
      {"00:00:05.1 Guest Log: 00:00:00.1 Process ID: 77", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int pid = -7;
    EXPECT_EQ(parse_process_id_line(c.line, pid), c.found) << c.line;
    EXPECT_EQ(pid, c.found ? c.pid : -7) << c.line;
  }
}

TEST(ProcessIdTest, OnlyCompleteLinesCount) {
  struct Case {
    const char* log;
    bool found;
    int pid;
  } cases[] = {
      {"00:00:00.1 Process ID: 5", false, 0},  // maybe "5" of "5678" still being written
      {"00:00:00.1 Process ID: 5678\n", true, 5678},
      {"00:00:00.1 Process ID: \n1234\n", false, 0},  // the value must be on the line
      {"x\n00:00:00.1 Process ID: 9\n00:00:00.2 Process ID: 10\n", true, 9},  // the first
  };
  for (const Case& c : cases) {
    int pid = -7;
    EXPECT_EQ(parse_process_id(c.log, pid), c.found) << c.log;
    EXPECT_EQ(pid, c.found ? c.pid : -7) << c.log;
  }
}

// However the log is cut into pieces, the scanner finds the same line.
TEST(ProcessIdTest, PiecesOfEverySizeGiveTheSameId) {
  const std::string log = fixture("vbox_log_guest_pid.txt") + "00:00:06.5 Process ID: 31337\n";
  for (size_t piece = 1; piece <= log.size(); ++piece) {
    PROCESS_ID_SCANNER scanner;
    for (size_t at = 0; at < log.size() && !scanner.found(); at += piece) {
      scanner.feed(log.data() + at, std::min(piece, log.size() - at));
    }
    ASSERT_TRUE(scanner.found()) << piece;
    EXPECT_EQ(scanner.pid(), 31337) << piece;
  }
}

// A line too long to be the id line is skipped whole, also when its end
// looks like one, and the lines after it are still read.
TEST(ProcessIdTest, OverlongLinesAreSkipped) {
  std::string filler(3 * PROCESS_ID_SCANNER::kMaxPidLineBytes, 'x');
  struct Case {
    std::string log;
    bool found;
  } cases[] = {
      {filler + "\n00:00:00.1 Process ID: 12\n", true},
      {filler + "00:00:00.1 Process ID: 12\n", false},
      {"00:00:00.1 Process ID: " + std::string(PROCESS_ID_SCANNER::kMaxPidLineBytes, ' ') + "12\n",
       false},
  };
  for (const Case& c : cases) {
    PROCESS_ID_SCANNER scanner;
    // In small pieces, so the cut happens while the line grows.
    for (size_t at = 0; at < c.log.size(); at += 7) {
      scanner.feed(c.log.data() + at, std::min<size_t>(7, c.log.size() - at));
    }
    EXPECT_EQ(scanner.found(), c.found) << c.log.substr(0, 40);
    if (c.found) {
      EXPECT_EQ(scanner.pid(), 12);
    }
  }
}

TEST(ProcessIdTest, ScansAnOpenFileFromItsOffset) {
  char path[] = "/tmp/process_id_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Far more than one read of the scanner before the line.
  std::string log;
  while (log.size() < 300000) log += "00:00:00.1 filler line of the log\n";
  log += "00:00:01.0 Process ID: 777\n";
  ASSERT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
  int pid = 0;
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_TRUE(scan_process_id(fd, pid));
  EXPECT_EQ(pid, 777);
  // From the end there is nothing left to find.
  pid = 0;
  EXPECT_FALSE(scan_process_id(fd, pid));
  EXPECT_EQ(pid, 0);
  close(fd);
  unlink(path);
}

}  // namespace
