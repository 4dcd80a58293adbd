#include "sys/log_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "codes/error_codes.h"
#include "testsupport/temp_dir.h"

namespace {

class LogCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    source_ = dir_ + "/source.log";
    copy_ = dir_ + "/copy.log";
  }
  static void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static ino_t inode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  int update() {
    int fd = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    int result = update_log_copy(fd, copy_.c_str(), mark_);
    close(fd);
    return result;
  }
  // Overwrites the copy's first byte in place: an append leaves it so, a
  // fresh copy does not.
  void mark_copy_head() const {
    int fd = open(copy_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "#", 1, 0), 1);
    close(fd);
  }

  TEMP_DIR temp_{"log_copy_test"};
  const std::string dir_ = temp_.path;
  std::string source_, copy_;
  LOG_COPY_MARK mark_;
};

TEST_F(LogCopyTest, AGrowingLogGetsOnlyItsNewBytesAppended) {
  const std::string first = "00:00:00.1 first line" + std::string(100, '.') + "\n";
  append(source_, first);
  ASSERT_EQ(update(), 0);
  EXPECT_EQ(read(copy_), first);
  ino_t copy_inode = inode(copy_);
  mark_copy_head();
  append(source_, "00:00:01.0 second\n");
  ASSERT_EQ(update(), 0);
  const std::string appended = "#" + first.substr(1) + "00:00:01.0 second\n";
  EXPECT_EQ(read(copy_), appended) << "copied whole again";
  EXPECT_EQ(inode(copy_), copy_inode);
  // Nothing new: nothing written.
  ASSERT_EQ(update(), 0);
  EXPECT_EQ(read(copy_), appended);
}

// A log replaced by another, one that shrank, one rewritten in place, or a
// copy changed behind its back: copied afresh, whole.
TEST_F(LogCopyTest, StartsAfreshWhenTheLogIsNotTheOneCopiedAndGrown) {
  struct Case {
    const char* what;
    void (*change)(const std::string& source, const std::string& copy);
    const char* expected;
  } cases[] = {
      {"replaced",
       [](const std::string& source, const std::string&) {
         ASSERT_EQ(rename(source.c_str(), (source + ".1").c_str()), 0);
         append(source, "new log, longer than the old one\n");
       },
       "new log, longer than the old one\n"},
      {"shrank",
       [](const std::string& source, const std::string&) {
         ASSERT_EQ(truncate(source.c_str(), 0), 0);
         append(source, "short\n");
       },
       "short\n"},
      {"rewritten and grown",
       [](const std::string& source, const std::string&) {
         std::ofstream(source, std::ios::binary | std::ios::trunc)
             << "other head of the log\nand a second line\n";
       },
       "other head of the log\nand a second line\n"},
      {"rewritten at the same size",
       [](const std::string& source, const std::string&) {
         usleep(20000);  // a time of change that differs on coarse file systems too
         std::ofstream(source, std::ios::binary | std::ios::trunc) << "log line TWO\n";
       },
       "log line TWO\n"},
      {"copy truncated",
       [](const std::string& source, const std::string& copy) {
         ASSERT_EQ(truncate(copy.c_str(), 3), 0);
         append(source, "more\n");
       },
       "log line one\nmore\n"},
      {"copy removed",
       [](const std::string&, const std::string& copy) { ASSERT_EQ(unlink(copy.c_str()), 0); },
       "log line one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(source_.c_str());
    unlink(copy_.c_str());
    mark_ = LOG_COPY_MARK();
    append(source_, "log line one\n");
    ASSERT_EQ(update(), 0);
    c.change(source_, copy_);
    ASSERT_EQ(update(), 0);
    EXPECT_EQ(read(copy_), c.expected);
    EXPECT_EQ(read(copy_ + ".part"), "<missing>");
  }
}

// Writes that fail half-way (a full disk, here a file size limit) leave
// the copy as it was before, never cut off.
TEST_F(LogCopyTest, AFailedCopyNeverLeavesAPartialCopy) {
  const std::string head(4096, 'h');
  append(source_, head);
  ASSERT_EQ(update(), 0);
  append(source_, std::string(300000, 'g'));
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {100000, 100000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    // The append stops at the limit: cut back to the earlier copy.
    if (update() != kErrFwrite) _exit(3);
    if (read(copy_) != head) _exit(4);
    // A fresh copy stops there too: the earlier copy stays, the
    // temporary one goes.
    mark_ = LOG_COPY_MARK();
    if (update() != kErrFwrite) _exit(5);
    if (read(copy_) != head) _exit(6);
    if (read(copy_ + ".part") != "<missing>") _exit(7);
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes of the child";
  // Without the limit the next pass completes the copy.
  ASSERT_EQ(update(), 0);
  EXPECT_EQ(read(copy_).size(), head.size() + 300000);
}

// Writes `text` at `offset` of the source, leaving a hole before it.
void write_at(const std::string& path, off_t offset, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  close(fd);
}

off_t size_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The bytes left out, as the cut copy's line names them; -1 without one.
long long left_out(const std::string& copy) {
  size_t at = copy.find("vmpilot: ");
  long long bytes = -1;
  if (at == std::string::npos ||
      sscanf(copy.c_str() + at, "vmpilot: %lld bytes of this log left out here\n", &bytes) != 1) {
    return -1;
  }
  return bytes;
}

// A source of 4 GiB, almost all of it a hole, as a replaced VBox.log can
// be: the copy keeps its start-up lines and newest lines and names the
// bytes between, instead of holding 4 GiB.
TEST_F(LogCopyTest, ALargeLogIsCutToItsHeadAndNewestBytes) {
  const std::string head =
      "00:00:00.000100 VirtualBox VM starting\n00:00:00.000200 Process ID: 1\n";
  const std::string newest = "\n00:10:00.000000 the newest line\n";
  const off_t kSize = 4LL << 30;
  write_at(source_, 0, head);
  write_at(source_, kSize - static_cast<off_t>(newest.size()), newest);
  ASSERT_EQ(size_of(source_), kSize);
  ASSERT_EQ(update(), 0);
  std::string copy = read(copy_);
  EXPECT_LE(static_cast<off_t>(copy.size()), kLogCopyMaxBytes);
  EXPECT_GE(static_cast<off_t>(copy.size()), kLogCopyTailBytes);
  EXPECT_EQ(copy.compare(0, head.size(), head), 0) << "the start-up lines";
  ASSERT_GE(copy.size(), newest.size());
  EXPECT_EQ(copy.substr(copy.size() - newest.size()), newest);
  // Head, the line and the tail account for every byte of the source.
  long long bytes = left_out(copy);
  ASSERT_GT(bytes, 0) << "no line naming what was left out";
  size_t line_end = copy.find('\n', copy.find("vmpilot: ")) + 1;
  size_t line_size = line_end - copy.find("vmpilot: ");
  EXPECT_EQ(static_cast<long long>(copy.size() - line_size) + bytes, kSize);

  // A few new lines are appended to the cut copy; many cut it afresh.
  ino_t cut_inode = inode(copy_);
  std::ofstream(source_, std::ios::binary | std::ios::app) << "00:10:01.000000 one more\n";
  ASSERT_EQ(update(), 0);
  EXPECT_EQ(inode(copy_), cut_inode);
  copy = read(copy_);
  EXPECT_EQ(copy.substr(copy.size() - 25), "00:10:01.000000 one more\n");
  EXPECT_EQ(left_out(copy), bytes);
  const std::string flood(3 << 20, 'f');
  std::ofstream(source_, std::ios::binary | std::ios::app) << flood << "\nlast\n";
  ASSERT_EQ(update(), 0);
  copy = read(copy_);
  EXPECT_LE(static_cast<off_t>(copy.size()), kLogCopyMaxBytes);
  EXPECT_EQ(copy.compare(0, head.size(), head), 0);
  EXPECT_EQ(copy.substr(copy.size() - 6), "\nlast\n");
  EXPECT_GT(left_out(copy), bytes);
  EXPECT_EQ(read(copy_ + ".part"), "<missing>");
}

// The head a cut copy keeps ends after the last line feed of the source's
// first MiB, wherever in it that feed lies, or is the whole MiB without one.
TEST_F(LogCopyTest, TheCutHeadEndsAfterItsLastLineFeed) {
  struct Case {
    const char* name;
    std::vector<off_t> feeds;  // where the first MiB has line feeds
    off_t head;                // the head the copy keeps
  } cases[] = {
      {"one early line", {70}, 71},
      {"a line ending in the second chunk", {70, 70000}, 70001},
      {"the last byte of the MiB", {5, kLogCopyHeadBytes - 1}, kLogCopyHeadBytes},
      {"just past the MiB", {kLogCopyHeadBytes}, kLogCopyHeadBytes},
      {"none", {}, kLogCopyHeadBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(source_.c_str());
    unlink(copy_.c_str());
    mark_ = LOG_COPY_MARK();
    write_at(source_, 0, std::string(kLogCopyHeadBytes + 16, 'h'));
    for (off_t feed : c.feeds) write_at(source_, feed, "\n");
    write_at(source_, kLogCopyMaxBytes + 100, "\nthe newest line\n");
    ASSERT_EQ(update(), 0);
    std::string copy = read(copy_);
    EXPECT_EQ(copy.find("vmpilot: "), static_cast<size_t>(c.head));
    EXPECT_EQ(copy.compare(0, c.head, read(source_), 0, c.head), 0);
  }
}

// Up to the limit the copy is the source byte for byte; one byte more and
// it is cut, at line boundaries when there are lines.
TEST_F(LogCopyTest, TheLimitIsWhereCuttingStarts) {
  std::string line = "00:00:01.000000 a line of a long log ..........................\n";
  std::string lines;
  // Whole lines, then a last one of at least two bytes without its feed.
  while (lines.size() + line.size() + 2 <= static_cast<size_t>(kLogCopyMaxBytes)) lines += line;
  lines += std::string(kLogCopyMaxBytes - lines.size(), 'x');
  struct Case {
    const char* what;
    std::string source;
    bool cut;
  } cases[] = {
      {"at the limit", lines, false},
      {"one byte past it", lines + "y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(source_.c_str());
    unlink(copy_.c_str());
    mark_ = LOG_COPY_MARK();
    append(source_, c.source);
    ASSERT_EQ(update(), 0);
    std::string copy = read(copy_);
    if (!c.cut) {
      EXPECT_TRUE(copy == c.source) << "not a whole copy";
      continue;
    }
    EXPECT_LE(static_cast<off_t>(copy.size()), kLogCopyMaxBytes);
    size_t at = copy.find("vmpilot: ");
    ASSERT_NE(at, std::string::npos);
    // The head ends with a whole line, the tail starts with one.
    EXPECT_EQ(at % line.size(), 0u);
    size_t tail = copy.find('\n', at) + 1;
    EXPECT_EQ(copy.compare(tail, line.size(), line), 0);
    EXPECT_EQ(copy.substr(copy.size() - 2), "xy");
  }
}

}  // namespace
