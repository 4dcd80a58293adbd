/*
 * Plants different things at a file name and checks what open_own_file and open_own_stream make of
 * them. Reading must refuse everything but a regular file with a single name, while each write
 * access must end with such a file holding the written bytes. The host file beside the slot acts
 * as the witness: its content is compared after the planted cases, and its link count after the
 * writing ones. The remaining tests cover directories, missing parents, a linked directory part
 * and the stream modes.
 */
#include "sys/own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "codes/error_codes.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"

namespace {

// A scratch slot as the working directory, a host file beside it that
// nothing below the slot may reach.
class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(working_dir_.enter(dir_));
    ASSERT_EQ(mkdir("slot", 0755), 0);
    ASSERT_TRUE(working_dir_.enter("slot"));
    write("../host_file", "host data\n");
    // An open that blocks on a FIFO ends the test binary instead of
    // hanging it.
    alarm(20);
  }
  // Cancels the pending alarm, which would otherwise run on into whatever follows this test.
  void TearDown() override {
    alarm(0);
    ASSERT_TRUE(working_dir_.leave());
  }
  // This and read() below hide the system calls of the same names inside the fixture, so the tests
  // write ::write and ::read for those.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The marker text tells a file that cannot be opened from an empty one. Links are followed here,
  // so content alone does not show what stands at the name.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // lstat looks at the entry itself, so a link to a regular file does not count.
  static bool is_single_regular_file(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  }

  // `temp_` comes first because `dir_` is initialized from it.
  TEMP_DIR temp_{"own_file_test"};
  const std::string dir_ = temp_.path;
  WORKING_DIR_SCOPE working_dir_;
};

// What can stand at the name of one of vmpilot's files.
struct PLANT {
  const char* name;
  // Runs with the slot as the working directory and must find `path` unused. An ASSERT failing
  // inside it returns from the plant only, not from the test.
  std::function<void(const char* path)> plant;
};

// The order is relied on: the reading test looks up its expected results by position.
const PLANT kPlants[] = {
    {"missing", [](const char*) {}},
    {"own file", [](const char* path) { std::ofstream(path) << "old text"; }},
    {"link to a host file", [](const char* path) { ASSERT_EQ(symlink("../host_file", path), 0); }},
    {"dangling link", [](const char* path) { ASSERT_EQ(symlink("../never_there", path), 0); }},
    {"hard link to a host file",
     [](const char* path) { ASSERT_EQ(link("../host_file", path), 0); }},
    {"fifo", [](const char* path) { ASSERT_EQ(mkfifo(path, 0644), 0); }},
};

TEST_F(OwnFileTest, ReadingOpensOnlyTheOwnRegularFile) {
  // One result for each entry of kPlants, in the same order. Only the missing name gives
  // kErrNotFound; the dangling link exists as an entry and is refused like the others.
  const int expected[] = {kErrNotFound, 0, kErrFopen, kErrFopen, kErrFopen, kErrFopen};
  int index = 0;
  for (const PLANT& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    std::string path = std::string("file_") + std::to_string(index);
    plant.plant(path.c_str());
    // Starts as a non-negative number so that the -1 expected after a failure must come from the
    // call.
    int fd = 123;
    EXPECT_EQ(open_own_file(path.c_str(), kOwnFileRead, fd), expected[index]);
    if (expected[index] == 0) {
      ASSERT_GE(fd, 0);
      char buffer[16] = {};
      EXPECT_EQ(::read(fd, buffer, sizeof buffer), 8);
      EXPECT_STREQ(buffer, "old text");
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
    }
    index++;
  }
  EXPECT_EQ(read("../host_file"), "host data\n");
}

// Each write access over each plant: the host file is never written, and
// the name ends up as a regular file of its own holding what was written.
TEST_F(OwnFileTest, WritingNeverGoesThroughWhatWasPlanted) {
  struct Case {
    int access;
    // "XY" written at the start of "old text" replaces two letters and gives "XYd text"; appended
    // it gives "old textXY"; an emptied or new file holds just "XY".
    const char* over_own_file;  // the result where vmpilot's own file stood
  } cases[] = {
      {kOwnFileUpdate, "XYd text"},
      {kOwnFileAppend, "old textXY"},
      {kOwnFileRewrite, "XY"},
      {kOwnFileFresh, "XY"},
  };
  int index = 0;
  for (const Case& c : cases) {
    for (const PLANT& plant : kPlants) {
      SCOPED_TRACE(std::string(plant.name) + ", access " + std::to_string(c.access));
      // The index runs on across the accesses, so 4 accesses over 6 plants use file_0 to file_23
      // and no plant meets an earlier file.
      std::string path = std::string("file_") + std::to_string(index++);
      plant.plant(path.c_str());
      int fd = -1;
      // Success is expected for every plant: a foreign entry is removed and a new file created, so
      // the FIFO is never opened.
      ASSERT_EQ(open_own_file(path.c_str(), c.access, fd, 0640), 0);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ASSERT_EQ(::write(fd, "XY", 2), 2);
      close(fd);
      bool own = std::string(plant.name) == "own file";
      EXPECT_EQ(read(path), own ? c.over_own_file : "XY");
      // Needed beside the content check, which would also pass if the text were read through a
      // link.
      EXPECT_TRUE(is_single_regular_file(path));
      EXPECT_EQ(read("../host_file"), "host data\n");
    }
  }
  struct stat info;
  ASSERT_EQ(lstat("../host_file", &info), 0);
  // Each hard link plant added a name to the host file, and replacing it took that name away
  // again, which leaves the original one.
  EXPECT_EQ(info.st_nlink, 1u) << "every hard link was replaced";
}

TEST_F(OwnFileTest, DirectoriesAndMissingParentsAreRefused) {
  ASSERT_EQ(mkdir("a_directory", 0755), 0);
  for (int access :
       {kOwnFileRead, kOwnFileUpdate, kOwnFileAppend, kOwnFileRewrite, kOwnFileFresh}) {
    SCOPED_TRACE(access);
    int fd = 123;
    // Reading refuses it as not regular. Update, append and rewrite stop at the directory check,
    // and a fresh file fails because unlinkat without AT_REMOVEDIR does not remove directories.
    EXPECT_EQ(open_own_file("a_directory", access, fd), kErrFopen);
    EXPECT_EQ(fd, -1);
    // Only non-zero is asked for, since the code differs: kErrNotFound for reading, kErrFopen for
    // the write accesses.
    EXPECT_NE(open_own_file("no_such_dir/file", access, fd), 0);
    EXPECT_EQ(fd, -1);
  }
  struct stat info;
  EXPECT_EQ(lstat("a_directory", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// The slot itself may be reached through a link (the client's choice): only
// the file's own name is held to the rules.
TEST_F(OwnFileTest, TheDirectoryPartIsFollowed) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(symlink("real", "linked"), 0);
  FILE* out = open_own_stream("linked/record", kOwnFileRewrite);
  ASSERT_NE(out, nullptr);
  fputs("through the slot's link\n", out);
  // fclose flushes the buffered text, so its result also covers the write, and the file can be
  // compared afterwards.
  EXPECT_EQ(fclose(out), 0);
  EXPECT_EQ(read("real/record"), "through the slot's link\n");
  // Repeats the access with an absolute path, whose directory part again contains the link.
  std::string absolute = dir_ + "/slot/linked/record";
  FILE* in = open_own_stream(absolute.c_str(), kOwnFileRead);
  ASSERT_NE(in, nullptr);
  char line[64] = {};
  EXPECT_NE(fgets(line, sizeof line, in), nullptr);
  EXPECT_STREQ(line, "through the slot's link\n");
  fclose(in);
}

TEST_F(OwnFileTest, StreamsFollowTheAccess) {
  write("log", "first\n");
  FILE* appended = open_own_stream("log", kOwnFileAppend);
  ASSERT_NE(appended, nullptr);
  fputs("second\n", appended);
  fclose(appended);
  EXPECT_EQ(read("log"), "first\nsecond\n");
  FILE* updated = open_own_stream("log", kOwnFileUpdate);
  ASSERT_NE(updated, nullptr);
  char word[8] = {};
  // An update stream starts at offset 0 with the old content kept, so the first line comes back;
  // its 6 characters and the NUL fit into `word`.
  ASSERT_NE(fgets(word, sizeof word, updated), nullptr);
  EXPECT_STREQ(word, "first\n");
  fclose(updated);
  ASSERT_EQ(symlink("../host_file", "linked"), 0);
  // The refusal of open_own_file reaches stream callers as nullptr, without the error code.
  EXPECT_EQ(open_own_stream("linked", kOwnFileRead), nullptr);
  EXPECT_EQ(read("../host_file"), "host data\n");
}

}  // namespace
