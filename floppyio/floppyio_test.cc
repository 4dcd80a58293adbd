/*
 * Checks FloppyIO from both sides: through its return values and error state, and through the raw
 * bytes it leaves in the image file. The fixture gives each test a temporary directory of its own,
 * and helper functions read or patch the image there without going through FloppyIO. Without
 * F_HANDSHAKE the calls return without waiting for a peer. With it they poll a sync flag, so those
 * tests install a simulated clock first, which makes a timeout measurable and lets a scripted peer
 * change the image between polls.
 */
#include "floppyio/floppyio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "testsupport/temp_dir.h"

namespace {

// The image is two text areas followed by two one-byte flags: 2 * 14335 + 2 = 28672. The first
// area starts at 0, the second at 14335, and the flags sit at 28670 and 28671. The offsets are
// spelled out here so that a change of the layout on disk fails these tests.
constexpr int kImageSize = 28672;
constexpr int kAreaSize = 14335;
constexpr int kHostSync = 28670;
constexpr int kGuestSync = 28671;

// A file that cannot be opened yields an empty vector, not an error, so callers check the size
// before they index into the result.
std::vector<char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening with both in and out keeps the rest of the image; out alone would truncate it. The file
// must already exist, and a failed write goes unreported. The length comes from the string, so a
// single NUL byte can be written to clear a flag.
void write_bytes_at(const std::string& path, int offset, const std::string& bytes) {
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(offset);
  out.write(bytes.data(), bytes.size());
}

// There is no bounds check: from + count must lie within the vector. A count of zero is true.
bool all_zero(const std::vector<char>& bytes, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

class FloppyIOTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes an image under an
  // empty directory name.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    image_ = dir_ + "/floppy.img";
  }
  void TearDown() override {
    // The clocks are locals of the test bodies and are already destroyed here, so the installed
    // pointer must not stay behind for the next test.
    set_clock(nullptr);
    EXPECT_TRUE(temp_.remove());
  }

  TEMP_DIR temp_{"floppyio_test"};
  // Members are initialised in declaration order, so temp_ has to stay above this line, which
  // reads its path.
  const std::string dir_ = temp_.path;
  std::string image_;
};

// A clock whose sleeps let a scripted peer act on the image, as the guest
// would while the host waits for a sync flag.
struct PEER_CLOCK : SIMULATED_CLOCK {
  // Time advances and the count goes up before the hook runs, so the hook sees 1 on the first
  // sleep, and whatever it writes is there for the poll that follows.
  void sleep(double seconds) override {
    SIMULATED_CLOCK::sleep(seconds);
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

TEST_F(FloppyIOTest, NewImageIsZeroFilledAndUsable) {
  FloppyIO floppy(image_, 0);
  EXPECT_TRUE(floppy.is_usable());
  EXPECT_EQ(floppy.error_code, 0);
  EXPECT_EQ(floppy.error_text, "");
  const std::vector<char> bytes = read_bytes(image_);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageSize));
  EXPECT_TRUE(all_zero(bytes, 0, kImageSize));
}

// The old file is larger than an image (40000 against 28672 bytes), so both a missing truncation
// and a leftover 'x' would show.
TEST_F(FloppyIOTest, ExistingImageIsTruncatedAndZeroedWithoutNoCreate) {
  { std::ofstream(image_, std::ios::binary) << std::string(40000, 'x'); }
  FloppyIO floppy(image_, 0);
  ASSERT_TRUE(floppy.is_usable());
  const std::vector<char> bytes = read_bytes(image_);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageSize));
  EXPECT_TRUE(all_zero(bytes, 0, kImageSize));
}

// The first object is a temporary, gone before the second one opens the image. The raised flag
// must survive along with the text, or a message still waiting to be read would be lost on
// reopening.
TEST_F(FloppyIOTest, NoCreateNoClearKeepsAnExistingImage) {
  { FloppyIO(image_, 0).put_text("kept"); }
  FloppyIO floppy(image_, F_NOCREATE | F_NOCLEAR);
  ASSERT_TRUE(floppy.is_usable());
  const std::vector<char> bytes = read_bytes(image_);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageSize));
  EXPECT_EQ(std::string(bytes.data(), 4), "kept");
  EXPECT_EQ(bytes[kHostSync], 1);
}

TEST_F(FloppyIOTest, NoCreateOnMissingFileCreatesAndZeroesEvenWithNoClear) {
  FloppyIO floppy(image_, F_NOCREATE | F_NOCLEAR);
  EXPECT_TRUE(floppy.is_usable());
  const std::vector<char> bytes = read_bytes(image_);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageSize));
  EXPECT_TRUE(all_zero(bytes, 0, kImageSize));
}

TEST_F(FloppyIOTest, UncreatableImageRecordsError) {
  // A directory in place of the file, and a parent that is a regular file,
  // fail even for the superuser, unlike a read-only directory.
  ASSERT_EQ(mkdir((dir_ + "/is_a_dir").c_str(), 0755), 0);
  { std::ofstream(dir_ + "/plain_file") << "x"; }
  struct Case {
    std::string path;
    int flags;
    std::string message;
  };
  const std::string no_create_message =
      "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
      "specified!";
  // F_NOCREATE changes only the message: the code is -3 whether creation was asked for or was the
  // fallback for an image that could not be opened.
  const Case cases[] = {
      {dir_ + "/is_a_dir", 0, "Error while creating floppy I/O file!"},
      {dir_ + "/plain_file/floppy.img", 0, "Error while creating floppy I/O file!"},
      {dir_ + "/missing/floppy.img", 0, "Error while creating floppy I/O file!"},
      {dir_ + "/missing/floppy.img", F_NOCREATE, no_create_message},
      {dir_ + "/is_a_dir", F_NOCREATE | F_NOCLEAR, no_create_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FloppyIO floppy(c.path, c.flags);
    EXPECT_FALSE(floppy.is_usable());
    EXPECT_EQ(floppy.error_code, -3);
    EXPECT_EQ(floppy.error_text, c.message);
  }
}

TEST_F(FloppyIOTest, ReadOnlyDirectoryRecordsError) {
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  // In a child without the superuser's privileges, which would write into a
  // read-only directory all the same. The exit status carries the verdict.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up the superuser's uid may no longer
    // change its gid. Status 77 tells the parent to skip instead of fail.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    FloppyIO floppy(image_, 0);
    const bool as_expected = !floppy.is_usable() && floppy.error_code == -3 &&
                             floppy.error_text == "Error while creating floppy I/O file!";
    // _exit leaves without running destructors or exit handlers, so the child neither removes the
    // parent's temporary directory nor carries on with the test run.
    _exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Write permission returns before the checks below can leave the test, since TearDown has to
  // delete the directory.
  chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(image_));
}

// Each failed call wraps the previous text in parentheses, while error_code keeps only the newest
// code. Creation fails with -3, then put_text, get_text and wipe each add one "Stream is not
// ready!", which makes three around the original message.
TEST_F(FloppyIOTest, FailuresAfterAnErrorNestTheMessagesNewestFirst) {
  FloppyIO floppy(dir_ + "/missing/floppy.img", 0);
  EXPECT_EQ(floppy.put_text("x"), -4);
  EXPECT_EQ(floppy.error_text, "Stream is not ready! (Error while creating floppy I/O file!)");
  std::string text = "unchanged";
  EXPECT_EQ(floppy.get_text(text), -4);
  EXPECT_EQ(text, "unchanged");
  floppy.wipe();
  EXPECT_EQ(floppy.error_code, -4);
  EXPECT_EQ(floppy.error_text,
            "Stream is not ready! (Stream is not ready! (Stream is not ready! (Error while "
            "creating floppy I/O file!)))");
}

// One byte of the area is kept for a terminating NUL, so at most 14334 characters fit. The
// 20000-character text is cut to that length, and the return value is the number stored, not the
// number passed in.
TEST_F(FloppyIOTest, PutTextFillsTheOutgoingAreaAndRaisesItsFlag) {
  struct Case {
    std::string name;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"short", "hello guest", 11},
      {"exactly fits", std::string(kAreaSize - 1, 'a'), kAreaSize - 1},
      {"too long", std::string(20000, 'b'), kAreaSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloppyIO floppy(image_, 0);
    ASSERT_TRUE(floppy.is_usable());
    EXPECT_EQ(floppy.put_text(c.text), c.expected);
    const std::vector<char> bytes = read_bytes(image_);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageSize));
    EXPECT_EQ(std::string(bytes.data(), c.expected), c.text.substr(0, c.expected));
    EXPECT_TRUE(all_zero(bytes, c.expected, kAreaSize - c.expected));  // NUL padding
    EXPECT_TRUE(all_zero(bytes, kAreaSize, kAreaSize));                // incoming area untouched
    EXPECT_EQ(bytes[kHostSync], 1);
    EXPECT_EQ(bytes[kGuestSync], 0);
  }
}

// Nobody acknowledges the first text; without F_HANDSHAKE the second simply overwrites it. The
// rest of the area, bytes 5 to 14334, must be zeroed again.
TEST_F(FloppyIOTest, SecondPutTextLeavesNothingOfALongerFirst) {
  FloppyIO floppy(image_, 0);
  ASSERT_EQ(floppy.put_text(std::string(5000, 'z')), 5000);
  ASSERT_EQ(floppy.put_text("short"), 5);
  const std::vector<char> bytes = read_bytes(image_);
  EXPECT_EQ(std::string(bytes.data(), 5), "short");
  EXPECT_TRUE(all_zero(bytes, 5, kAreaSize - 5));
}

TEST_F(FloppyIOTest, ReversedViewWritesTheSecondAreaAndFlag) {
  FloppyIO guest(image_, F_REVERSED);
  ASSERT_EQ(guest.put_text("from guest"), 10);
  const std::vector<char> bytes = read_bytes(image_);
  EXPECT_TRUE(all_zero(bytes, 0, kAreaSize));
  EXPECT_EQ(std::string(bytes.data() + kAreaSize, 10), "from guest");
  EXPECT_EQ(bytes[kHostSync], 0);
  EXPECT_EQ(bytes[kGuestSync], 1);
}

TEST_F(FloppyIOTest, GetTextReadsTheIncomingAreaAndAcknowledges) {
  FloppyIO floppy(image_, 0);
  std::string text = "stale";
  EXPECT_EQ(floppy.get_text(text), 0);  // fresh image: empty text
  EXPECT_EQ(text, "");

  write_bytes_at(image_, kAreaSize, "answer");
  write_bytes_at(image_, kGuestSync, std::string(1, '\1'));
  EXPECT_EQ(floppy.get_text(text), 6);
  EXPECT_EQ(text, "answer");
  EXPECT_EQ(read_bytes(image_)[kGuestSync], 0);

  // An area without a NUL is taken whole.
  write_bytes_at(image_, kAreaSize, std::string(kAreaSize, 'q'));
  EXPECT_EQ(floppy.get_text(text), kAreaSize);
  EXPECT_EQ(text, std::string(kAreaSize, 'q'));
  EXPECT_TRUE(floppy.is_usable());
}

TEST_F(FloppyIOTest, HostAndGuestExchangeTextsThroughOneImage) {
  FloppyIO host(image_, 0);
  // The guest opens second and needs all three flags: the first two keep it from wiping the host's
  // image, and F_REVERSED makes its outgoing area the host's incoming one.
  FloppyIO guest(image_, F_NOCREATE | F_NOCLEAR | F_REVERSED);
  ASSERT_TRUE(host.is_usable());
  ASSERT_TRUE(guest.is_usable());
  std::string text;
  for (const std::string message : {"first context", "second, shorter"}) {
    ASSERT_EQ(host.put_text(message), static_cast<int>(message.size()));
    EXPECT_EQ(guest.get_text(text), static_cast<int>(message.size()));
    EXPECT_EQ(text, message);
    EXPECT_EQ(read_bytes(image_)[kHostSync], 0);  // the guest's acknowledgement
  }
  ASSERT_EQ(guest.put_text("reply"), 5);
  EXPECT_EQ(host.get_text(text), 5);
  EXPECT_EQ(text, "reply");
}

// The wait is measured on the simulated clock, from its start at 1000.5. A timeout is not a
// passing condition: it makes the object unusable, so the next call is refused with -4 without
// another wait.
TEST_F(FloppyIOTest, HandshakeTimesOutWhenThePeerNeverReads) {
  SIMULATED_CLOCK clock(1000.5);
  set_clock(&clock);
  FloppyIO floppy(image_, F_HANDSHAKE);
  ASSERT_TRUE(floppy.is_usable());
  EXPECT_EQ(floppy.put_text("nobody listens"), -2);
  const double waited = clock.now() - 1000.5;
  EXPECT_GE(waited, 5.0);
  EXPECT_LE(waited, 6.0);
  EXPECT_EQ(floppy.error_text, "Timed-out while waiting for sync!");
  EXPECT_FALSE(floppy.is_usable());
  EXPECT_EQ(floppy.put_text("again"), -4);
}

TEST_F(FloppyIOTest, HandshakeCompletesWhenThePeerActs) {
  PEER_CLOCK clock;
  set_clock(&clock);
  FloppyIO floppy(image_, F_HANDSHAKE);
  ASSERT_TRUE(floppy.is_usable());

  // The guest reads on the third poll and clears the host's flag.
  clock.on_sleep = [&](int sleeps) {
    if (sleeps == 3) write_bytes_at(image_, kHostSync, std::string(1, '\0'));
  };
  EXPECT_EQ(floppy.put_text("context"), 7);
  // Exactly three sleeps mean the flag is looked at after every sleep and the wait ends as soon as
  // it is clear.
  EXPECT_EQ(clock.sleeps, 3);

  // The guest answers on the second poll.
  clock.sleeps = 0;
  clock.on_sleep = [&](int sleeps) {
    if (sleeps != 2) return;
    // The text goes in before the flag, the order a real peer must keep, because a raised flag
    // tells the reader that the area is complete.
    write_bytes_at(image_, kAreaSize, "done");
    write_bytes_at(image_, kGuestSync, std::string(1, '\1'));
  };
  std::string text;
  EXPECT_EQ(floppy.get_text(text), 4);
  EXPECT_EQ(text, "done");
  EXPECT_EQ(read_bytes(image_)[kGuestSync], 0);
  EXPECT_TRUE(floppy.is_usable());
}

// The exception carries only the newest message, with the code appended in what(), while
// error_text on a surviving object still nests the earlier ones. A throwing constructor leaves no
// object, so there the exception is the only report.
TEST_F(FloppyIOTest, RaiseThrowsTheNewestFailureAlone) {
  try {
    FloppyIO floppy(dir_ + "/missing/floppy.img", F_RAISE);
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
    EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
  }

  SIMULATED_CLOCK clock;
  set_clock(&clock);
  FloppyIO floppy(image_, F_RAISE | F_HANDSHAKE);
  ASSERT_TRUE(floppy.is_usable());
  EXPECT_THROW(floppy.put_text("x"), FloppyIOException);
  try {
    floppy.put_text("y");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -4);
    EXPECT_STREQ(e.what(), "Stream is not ready!. Error code = -4");
  }
  EXPECT_EQ(floppy.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
}

// Not finding the image under F_NOCREATE is no failure in itself and must not throw; only a failed
// creation is.
TEST_F(FloppyIOTest, RaiseWithNoCreateStillFallsBackToCreating) {
  FloppyIO floppy(image_, F_RAISE | F_NOCREATE);
  EXPECT_TRUE(floppy.is_usable());
  EXPECT_EQ(read_bytes(image_).size(), static_cast<size_t>(kImageSize));
}

// The image is a file of the slot's own: a link or a FIFO at its name is
// replaced by a new image, never written through or waited on.
TEST_F(FloppyIOTest, WhatStandsAtTheImageNameIsReplaced) {
  const std::string host = dir_ + "/host_file";
  struct Case {
    const char* name;
    int flags;
    bool fifo;
  } cases[] = {
      {"link", 0, false},
      {"link, no create", F_NOCREATE | F_NOCLEAR, false},
      {"fifo", 0, true},
      {"fifo, no create", F_NOCREATE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the image of the previous round, since mkfifo and symlink fail on a name that exists.
    // On a link it removes the link, not its target.
    unlink(image_.c_str());
    { std::ofstream(host, std::ios::binary) << "host data"; }
    if (c.fifo) {
      ASSERT_EQ(mkfifo(image_.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(symlink(host.c_str(), image_.c_str()), 0);
    }
    FloppyIO floppy(image_, c.flags);
    ASSERT_TRUE(floppy.is_usable());
    EXPECT_EQ(floppy.put_text("context"), 7);
    struct stat info;
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(lstat(image_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    const std::vector<char> bytes = read_bytes(image_);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageSize));
    EXPECT_EQ(std::string(bytes.data(), 7), "context");
    const std::vector<char> host_bytes = read_bytes(host);
    EXPECT_EQ(std::string(host_bytes.begin(), host_bytes.end()), "host data");
  }
}

}  // namespace
