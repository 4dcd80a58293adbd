/*
 * Tests the file helpers on real files in a temp directory, but on a simulated clock, so retry
 * pauses take no real time and show up exactly in now_seconds(). The fixture installs that clock
 * before each test and puts the previous one back afterwards. Its own write(), read() and
 * mode_of() use system and stdio calls directly, so that expected and actual contents do not both
 * depend on the code under test. Tests that measure pauses seed rand(), draw the expected values,
 * then seed it again for the helper to draw the same ones.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "codes/error_codes.h"
#include "sys/clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // The clock is process-wide, so the old one is kept for TearDown(), which runs before clock_
    // is destroyed.
    previous_clock_ = set_clock(&clock_);
  }
  void TearDown() override { set_clock(previous_clock_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates or replaces a file with exactly these bytes and this mode. fchmod() is not subject to
  // the umask, and it comes after the bytes because writing can clear a setuid bit. The :: on
  // write() is needed since this member hides the system call.
  void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string p = path(name);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }

  std::string read(const std::string& name) const {
    std::string text;
    FILE* f = fopen(path(name).c_str(), "rb");
    // A text instead of "", so that a missing file cannot pass for an empty one.
    if (!f) return "<missing>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
  }

  // The mode of the entry itself, not of a link's target, including the setuid, setgid and sticky
  // bits. A failed lstat() is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  mode_t mode_of(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(lstat(path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TEMP_DIR temp_{"files_test"};
  const std::string dir_ = temp_.path;
  SIMULATED_CLOCK clock_;
  CLOCK* previous_clock_ = nullptr;
};

TEST_F(FilesTest, TypeTestsTellFilesDirectoriesAndLinksApart) {
  write("file", "abc");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("dir").c_str(), path("link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink(path("file").c_str(), path("link_to_file").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  // path_exists() follows links while the other two tests do not: a link to a directory exists but
  // counts as a link only, and a dangling link is a link that does not exist.
  struct Case {
    const char* name;
    bool exists, directory, link;
  } cases[] = {
      {"file", true, false, false},       {"dir", true, true, false},
      {"link_to_dir", true, false, true}, {"link_to_file", true, false, true},
      {"dangling", false, false, true},   {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    EXPECT_EQ(path_exists(p.c_str()), c.exists);
    EXPECT_EQ(is_directory(p.c_str()), c.directory);
    EXPECT_EQ(is_link(p.c_str()), c.link);
  }
}

TEST_F(FilesTest, FileSizeOfReportsBytesOrNotFound) {
  write("file", std::string(1234, 'x'));
  // A value no file can have, so the check below proves that the size was really stored.
  double size = -1;
  EXPECT_EQ(file_size_of(path("file").c_str(), size), 0);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(file_size_of(path("missing").c_str(), size), kErrNotFound);
}

TEST_F(FilesTest, OpenStreamReadOfMissingFileFailsWithoutPause) {
  double before = now_seconds();
  EXPECT_EQ(open_stream(path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(open_stream(path("missing").c_str(), "r+"), nullptr);
  EXPECT_EQ(now_seconds(), before);
  EXPECT_FALSE(path_exists(path("missing").c_str()));  // "r+" created nothing
}

// The missing parent makes fopen() fail with an error other than EINTR. open_stream() sleeps once
// before it looks at that error, then gives up, so exactly one random pause passes.
TEST_F(FilesTest, OpenStreamGivesUpAfterOnePauseWhenNotInterrupted) {
  for (unsigned seed : {1u, 42u, 777u}) {
    SCOPED_TRACE(seed);
    srand(seed);
    // Same formula as the pause in open_stream(); seeding again below makes the helper draw this
    // very number.
    double expected_pause = rand() / 2147483647.0;
    srand(seed);
    double before = now_seconds();
    EXPECT_EQ(open_stream(path("no_such_dir/file").c_str(), "w"), nullptr);
    EXPECT_NEAR(now_seconds() - before, expected_pause, 1e-6);
  }
}

TEST_F(FilesTest, OpenStreamDescriptorIsCloseOnExec) {
  FILE* f = open_stream(path("new").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fputs("hello", f);
  fclose(f);
  f = open_stream(path("new").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
  EXPECT_EQ(read("new"), "hello");
}

TEST_F(FilesTest, CopyOverLongerFileLeavesExactlyTheSourceWithItsMode) {
  std::string source;
  // 200000 bytes take three full reads of 65536 and a last one of 3392, so both full and partial
  // chunks are copied.
  for (int i = 0; i < 200000; i++) source += static_cast<char>(i * 7 + i / 256);  // 3 chunks
  write("source", source, 0640);
  // Longer than the source: without truncation 100000 old bytes would remain at the end.
  write("destination", std::string(300000, 'z'), 0666);
  EXPECT_EQ(copy_file(path("source").c_str(), path("destination").c_str()), 0);
  EXPECT_EQ(read("destination"), source);
  EXPECT_EQ(mode_of("destination"), 0640u);

  // The first read returns 0 bytes without an error, which must count as success and still empty
  // the destination.
  write("empty", "", 0600);
  EXPECT_EQ(copy_file(path("empty").c_str(), path("destination").c_str()), 0);
  EXPECT_EQ(read("destination"), "");
  EXPECT_EQ(mode_of("destination"), 0600u);

  write("setuid", "x", 04755);  // only the permission bits travel
  EXPECT_EQ(copy_file(path("setuid").c_str(), path("destination").c_str()), 0);
  EXPECT_EQ(mode_of("destination"), 0755u);
}

TEST_F(FilesTest, CopyThroughLinkTakesModeOfTheFileNotTheLink) {
  write("target", "data", 0600);
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  // The mode comes from fstat() on the opened source, and opening has already followed the link.
  EXPECT_EQ(copy_file(path("link").c_str(), path("copy").c_str()), 0);
  EXPECT_EQ(read("copy"), "data");
  EXPECT_EQ(mode_of("copy"), 0600u);  // not the link's 0777
}

TEST_F(FilesTest, CopyOntoItselfKeepsTheFile) {
  write("file", "precious", 0644);
  ASSERT_EQ(symlink(path("file").c_str(), path("alias").c_str()), 0);
  EXPECT_EQ(copy_file(path("file").c_str(), path("file").c_str()), 0);
  // The paths differ, but device and inode are equal once the link is followed. Opening the alias
  // for writing would have truncated the source.
  EXPECT_EQ(copy_file(path("file").c_str(), path("alias").c_str()), 0);
  EXPECT_EQ(read("file"), "precious");
}

TEST_F(FilesTest, CopyFailuresAreReported) {
  write("source", "abc");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  EXPECT_EQ(copy_file(path("missing").c_str(), path("out").c_str()), kErrFopen);
  // The source is opened first, so its failure leaves no empty destination behind.
  EXPECT_FALSE(path_exists(path("out").c_str()));
  EXPECT_EQ(copy_file(path("source").c_str(), path("no_dir/out").c_str()), kErrFopen);
  // A directory opens but cannot be read: not a successful empty copy.
  EXPECT_EQ(copy_file(path("dir").c_str(), path("out").c_str()), kErrFread);
}

TEST_F(FilesTest, CopyOntoFullDeviceIsAWriteFailure) {
  // The copy applies the source's owner and mode to the destination, so the
  // source mirrors /dev/full's to leave the device as it was.
  struct stat device;
  if (stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) GTEST_SKIP();
  // Ten bytes fit the stdio buffer, so fwrite() succeeds and the error appears only in fclose().
  // With 100000 bytes the first chunk exceeds the buffer and fwrite() itself comes back short.
  for (size_t size : {size_t{10}, size_t{100000}}) {  // flushed at close; written at once
    SCOPED_TRACE(size);
    write("source", std::string(size, 'q'), device.st_mode & 07777);
    // Giving a file to another owner needs privileges, so the test is skipped for users who lack
    // them.
    if (chown(path("source").c_str(), device.st_uid, device.st_gid) != 0) GTEST_SKIP();
    EXPECT_EQ(copy_file(path("source").c_str(), "/dev/full"), kErrFwrite);
  }
  struct stat after;
  ASSERT_EQ(stat("/dev/full", &after), 0);
  EXPECT_EQ(after.st_mode, device.st_mode);
}

TEST_F(FilesTest, RemoveFileOfMissingOrPlainFile) {
  double before = now_seconds();
  EXPECT_EQ(remove_file(path("missing").c_str()), 0);
  write("file", "x");
  EXPECT_EQ(remove_file(path("file").c_str()), 0);
  EXPECT_FALSE(path_exists(path("file").c_str()));
  EXPECT_EQ(now_seconds(), before);  // no retry pauses
}

TEST_F(FilesTest, RemoveFileGivesUpAfterFiveSecondsAndNamesTheFile) {
  // unlink() refuses a directory, even for root.
  ASSERT_EQ(mkdir(path("stubborn").c_str(), 0755), 0);
  for (unsigned seed : {3u, 99u}) {
    SCOPED_TRACE(seed);
    srand(seed);
    // remove_file() tries again after each pause and checks the elapsed time only then, so it ends
    // at the first sum that reaches 5. Pauses of 1.5, 1.8, 1.2 and 1 give 5.5 seconds; the total
    // cannot exceed 7.
    double expected_wait = 0;
    while (expected_wait < 5) expected_wait += 2 * (rand() / 2147483647.0);
    srand(seed);
    // Cleared so that the second round cannot pass on the name left by the first.
    zoren_failed_file[0] = '\0';
    double before = now_seconds();
    EXPECT_EQ(remove_file(path("stubborn").c_str()), kErrUnlink);
    EXPECT_NEAR(now_seconds() - before, expected_wait, 1e-6);
    EXPECT_STREQ(zoren_failed_file, path("stubborn").c_str());
  }
  EXPECT_TRUE(is_directory(path("stubborn").c_str()));
}

TEST_F(FilesTest, MakeDirectoryModesAndFailures) {
  // This umask would reduce 0771 to 0700, so the mode seen below must come from the chmod() after
  // mkdir(). It is restored at once because it applies to the whole process.
  mode_t old_mask = umask(077);
  EXPECT_EQ(make_directory(path("made").c_str()), 0);
  umask(old_mask);
  EXPECT_TRUE(is_directory(path("made").c_str()));
  EXPECT_EQ(mode_of("made"), 0771u);

  ASSERT_EQ(mkdir(path("existing").c_str(), 0700), 0);
  EXPECT_EQ(make_directory(path("existing").c_str()), 0);
  EXPECT_EQ(mode_of("existing"), 0700u);  // an existing directory is left alone

  EXPECT_EQ(make_directory(path("no_parent/child").c_str()), kErrMkdir);
  write("file", "x");
  // A plain file is not accepted as the directory, and mkdir() refuses the taken name.
  EXPECT_EQ(make_directory(path("file").c_str()), kErrMkdir);
}

TEST_F(FilesTest, AbsolutePathJoinsTheCurrentDirectory) {
  WORKING_DIR_SCOPE working_dir;
  ASSERT_TRUE(working_dir.enter(dir_));
  char real_dir[kPathTextSize];
  // getcwd() returns the path with links resolved, which may differ from dir_, so the expected
  // text is built from it.
  ASSERT_NE(getcwd(real_dir, sizeof real_dir), nullptr);
  char out[kPathTextSize];
  absolute_path("vbox_job.xml", out);
  EXPECT_EQ(std::string(out), std::string(real_dir) + "/vbox_job.xml");
  absolute_path("", out);
  EXPECT_STREQ(out, real_dir);
  // Longer than the 4096-byte buffer by itself, whatever the directory's length.
  std::string long_name(5000, 'n');
  absolute_path(long_name.c_str(), out);
  EXPECT_EQ(strlen(out), kPathTextSize - 1);  // cut and terminated
  EXPECT_EQ(std::string(out).rfind(std::string(real_dir) + "/nnn", 0), 0u);
  ASSERT_TRUE(working_dir.leave());
}

TEST_F(FilesTest, LoadFileWholeHeadAndTail) {
  std::string content;
  // The letters repeat every 26 bytes, so the last 100 begin with 'q' (900 % 26 is 16) and the
  // first 100 with 'a'; mixing up head and tail would show.
  for (int i = 0; i < 1000; i++) content += static_cast<char>('a' + i % 26);
  write("log", content);
  // A limit of 0 means the whole file. Limits of 1000 and 5000 are not below the file's size, so
  // no seek happens; seeking back 5000 bytes from the end of 1000 would fail.
  struct Case {
    size_t max_bytes;
    bool tail;
    std::string expected;
  } cases[] = {
      {0, false, content},
      {0, true, content},
      {100, true, content.substr(900)},
      {100, false, content.substr(0, 100)},
      {1000, true, content},
      {5000, true, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_bytes << (c.tail ? " tail" : " head"));
    char* buffer = nullptr;
    ASSERT_EQ(load_file(path("log").c_str(), buffer, c.max_bytes, c.tail), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(buffer), c.expected);
    free(buffer);
  }
}

TEST_F(FilesTest, LoadFileTailOfHugeFileSeeksPastTheRest) {
  // 64 GiB, sparse: reading it through would take far longer than the test.
  std::string p = path("huge");
  int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = off_t{64} << 30;
  // Sets the length 5 bytes short, so the write below ends the file at exactly 64 GiB. File
  // systems that refuse such a length skip the test.
  if (ftruncate(fd, size - 5) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse files here";
  }
  ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);
  close(fd);
  std::string text;
  ASSERT_EQ(load_file_string(p.c_str(), text, 5, true), 0);
  EXPECT_EQ(text, "tail!");
}

TEST_F(FilesTest, LoadFileErrors) {
  // A non-null value that is never dereferenced; it shows that load_file() resets the pointer even
  // when it fails early.
  char* buffer = reinterpret_cast<char*>(1);
  EXPECT_EQ(load_file(path("missing").c_str(), buffer, 0, false), kErrNotFound);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  // stat() and fopen() accept a directory, so the error first shows in fread(), after the buffer
  // was allocated.
  EXPECT_EQ(load_file(path("dir").c_str(), buffer, 0, false), kErrFread);
}

TEST_F(FilesTest, LoadFileStringStopsAtNulAndClearsOnError) {
  // The length is given because the constructor would otherwise stop at the NUL: 6 + 1 + 5 = 12
  // bytes.
  write("nul", std::string("before\0after", 12));
  std::string text = "old";
  EXPECT_EQ(load_file_string(path("nul").c_str(), text, 0, false), 0);
  EXPECT_EQ(text, "before");
  text = "old";
  EXPECT_EQ(load_file_string(path("missing").c_str(), text, 0, false), kErrNotFound);
  EXPECT_EQ(text, "");
}

}  // namespace
