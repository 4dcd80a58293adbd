/*
 * Tests the one-slot mailboxes and both ways of attaching the block that holds them. The first
 * group runs in a single process on a zeroed heap block and pins down the handoff, the byte
 * layout, the length cut and the handling of text that lacks a terminator. The later ones run a
 * lockstep conversation: converse posts to control_in and waits on status_out, while echo_peer
 * does the reverse in a thread or a forked child. Forked tests create the file or segment before
 * the fork, attach to it separately in each process, and guard the child so that an early return
 * cannot leave it running.
 */
#include "ipc/client_shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "codes/error_codes.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(MessageChannelTest, PostThenTakeHandsTheTextOverOnce) {
  auto block = std::make_unique<CLIENT_SHM>();
  memset(block.get(), 0, sizeof(CLIENT_SHM));
  char buffer[kMsgBufferSize];

  ASSERT_TRUE(post(block->status_out, "<current_cpu_time>1.5</current_cpu_time>\n"));
  EXPECT_EQ(block->status_out.full, 1);
  ASSERT_TRUE(take(block->status_out, buffer));
  EXPECT_STREQ(buffer, "<current_cpu_time>1.5</current_cpu_time>\n");
  EXPECT_EQ(block->status_out.full, 0);

  // A sentinel text shows that a take from an empty slot leaves the caller's buffer as it was.
  strcpy(buffer, "untouched");
  EXPECT_FALSE(take(block->status_out, buffer));
  EXPECT_STREQ(buffer, "untouched");
}

// A refused post must not disturb the waiting text, and the slot must accept a new message once
// the first has been taken.
TEST(MessageChannelTest, FullSlotKeepsTheWaitingMessage) {
  auto block = std::make_unique<CLIENT_SHM>();
  memset(block.get(), 0, sizeof(CLIENT_SHM));
  ASSERT_TRUE(post(block->graphics_out, "first"));
  EXPECT_FALSE(post(block->graphics_out, "second"));
  char buffer[kMsgBufferSize];
  ASSERT_TRUE(take(block->graphics_out, buffer));
  EXPECT_STREQ(buffer, "first");
  EXPECT_TRUE(post(block->graphics_out, "second"));
}

TEST(MessageChannelTest, SlotsAreIndependent) {
  auto block = std::make_unique<CLIENT_SHM>();
  memset(block.get(), 0, sizeof(CLIENT_SHM));
  ASSERT_TRUE(post(block->heartbeat_in, "<heartbeat/>"));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block.get());
  for (int i = 0; i < 8; i++) {
    // Each slot begins with its flag byte, so the flags lie 1024 bytes apart. Index 4 is
    // heartbeat_in: its flag is at byte 4096 and its text starts at 4097.
    EXPECT_EQ(bytes[i * kMsgChannelSize], i == 4 ? 1 : 0) << "slot " << i + 1;
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4096 + 1), "<heartbeat/>");
}

// Characters given to post, and how many of them take must return.
struct LengthCase {
  size_t posted;
  size_t received;
};

class MessageLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(MessageLengthTest, LongMessagesAreCutTo1022Characters) {
  auto block = std::make_unique<CLIENT_SHM>();
  memset(block.get(), 0, sizeof(CLIENT_SHM));
  std::string text;
  // Cycling letters make a shifted or wrongly placed cut visible. The length 0 case shows that an
  // empty text is still a message, since the flag and not the text marks a slot as full.
  for (size_t i = 0; i < GetParam().posted; i++) text += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(post(block->control_in, text.c_str()));
  char buffer[kMsgBufferSize];
  ASSERT_TRUE(take(block->control_in, buffer));
  EXPECT_EQ(std::string(buffer), text.substr(0, GetParam().received));
}

INSTANTIATE_TEST_SUITE_P(Lengths, MessageLengthTest,
                         testing::Values(LengthCase{0, 0}, LengthCase{1021, 1021},
                                         LengthCase{1022, 1022}, LengthCase{1023, 1022},
                                         LengthCase{2000, 1022}));

TEST(MessageChannelTest, UnterminatedTextFromThePeerIsCutAndTerminated) {
  auto block = std::make_unique<CLIENT_SHM>();
  // No NUL exists anywhere in the block, so only the limit of 1022 can stop the scan. The
  // terminator then lands at index 1022, and the '#' at index 1023 must survive.
  memset(block.get(), 'x', sizeof(CLIENT_SHM));
  block->control_in.full = 1;
  char buffer[kMsgBufferSize + 16];
  memset(buffer, '#', sizeof(buffer));
  ASSERT_TRUE(take(block->control_in, buffer));
  EXPECT_EQ(strlen(buffer), 1022u);
  EXPECT_EQ(buffer[kMsgBufferSize], '#');  // nothing written past 1023 bytes
}

// Creates `name` in `dir` with `size` zero bytes; its path.
std::string sized_file(const TEMP_DIR& dir, const char* name, size_t size) {
  std::string path = dir.path + "/" + name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    // Growing an empty file with ftruncate makes it read as zeros, so a file of block size starts
    // with every flag at 0.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  }
  return path;
}

// Kills and reaps a forked peer that the test did not wait for.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the peer; true when it exited with status 0.
  bool succeeded() {
    int status = 0;
    pid_t pid = pid_;
    // Cleared before the wait so that the destructor neither signals nor reaps a process id that
    // has already been collected and may be in use again.
    pid_ = -1;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_;
};

// Spins until `pred` holds or a generous bound passes (the peer has hung).
template <typename P>
bool wait_until(P pred) {
  // The steady clock keeps the bound valid even if the system time is changed during the test.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    sched_yield();
  }
  return true;
}

// The peer's side of a conversation: echoes `count` control messages back
// through status_out, each only after the previous echo was taken.
int echo_peer(CLIENT_SHM* block, int count) {
  char buffer[kMsgBufferSize];
  for (int i = 0; i < count; i++) {
    // The codes 2 and 3 tell a missing message from an echo that was never collected. Both are
    // nonzero, so a forked peer that gives up also fails succeeded().
    if (!wait_until([&] { return take(block->control_in, buffer); })) return 2;
    if (!wait_until([&] { return post(block->status_out, buffer); })) return 3;
  }
  return 0;
}

// Sends `count` distinct messages of varying length through `block` and
// checks that each comes back whole from a peer in another process.
void converse(CLIENT_SHM* block, int count) {
  char expected[kMsgBufferSize];
  char buffer[kMsgBufferSize];
  for (int i = 0; i < count; i++) {
    int length = snprintf(expected, sizeof(expected), "<msg>%d</msg>", i);
    // The padding cycles through 0 to 899 letters. The longest message is round 1799: 15
    // characters of markup plus 899 letters make 914, below the 1022 limit, so nothing is cut and
    // the echo must match exactly.
    memset(expected + length, 'a' + i % 26, static_cast<size_t>(i % 900));
    expected[length + i % 900] = '\0';
    // A failed ASSERT returns from this function only, so the callers still go on to join or reap
    // the peer.
    ASSERT_TRUE(wait_until([&] { return post(block->control_in, expected); }));
    ASSERT_TRUE(wait_until([&] { return take(block->status_out, buffer); }));
    ASSERT_STREQ(buffer, expected);
  }
}

constexpr int kRounds = 2000;

// Within one process, so that a race detector sees every access: the text
// must be complete before the flag says full, and copied before it says empty.
TEST(MessageChannelTest, TwoThreadsHandOverWholeMessages) {
  auto block = std::make_unique<CLIENT_SHM>();
  memset(block.get(), 0, sizeof(CLIENT_SHM));
  // Written by the peer thread and read only after join, which orders the two accesses. The
  // starting -1 cannot pass for success.
  int peer_result = -1;
  std::thread peer([&] { peer_result = echo_peer(block.get(), kRounds); });
  converse(block.get(), kRounds);
  peer.join();
  EXPECT_EQ(peer_result, 0);
}

TEST(MapSharedFileTest, TwoProcessesTalkThroughTheMappedFile) {
  TEMP_DIR dir("shm_test");
  ASSERT_FALSE(dir.path.empty());
  std::string path = sized_file(dir, kSharedFileName, sizeof(CLIENT_SHM));
  pid_t pid = fork();
  // The child leaves through _exit, so it never returns into the test framework or runs the
  // destructors of objects copied from the parent.
  if (pid == 0) {
    CLIENT_SHM* peer = nullptr;
    if (map_shared_file(path.c_str(), &peer) != 0) _exit(1);
    _exit(echo_peer(peer, kRounds));
  }
  ASSERT_GT(pid, 0);
  // Guarded before the next ASSERT, which could otherwise return with the child still waiting for
  // messages.
  ChildGuard peer(pid);
  CLIENT_SHM* block = nullptr;
  ASSERT_EQ(map_shared_file(path.c_str(), &block), 0);
  converse(block, kRounds);
  EXPECT_TRUE(peer.succeeded());
  munmap(block, sizeof(CLIENT_SHM));
}

// The absent path and the directory already fail in open, since a directory cannot be opened for
// writing. The other two open normally and are refused by the size check, 8191 being one byte
// short.
TEST(MapSharedFileTest, MissingEmptyAndShortFilesFail) {
  TEMP_DIR dir("shm_test");
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    std::string path;
    const char* what;
  } cases[] = {
      {dir.path + "/absent", "missing"},
      {sized_file(dir, "empty", 0), "0 bytes"},
      {sized_file(dir, "short", sizeof(CLIENT_SHM) - 1), "8191 bytes"},
      {dir.path, "a directory"},
  };
  for (const Case& c : cases) {
    CLIENT_SHM* block = reinterpret_cast<CLIENT_SHM*>(&dir);  // must be reset
    EXPECT_EQ(map_shared_file(c.path.c_str(), &block), kErrShmget) << c.what;
    EXPECT_EQ(block, nullptr) << c.what;
  }
}

// A System V segment created for one test and removed afterwards.
class SysvSegment {
 public:
  explicit SysvSegment(size_t size) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && id_ < 0; attempt++) {
      // Keys run from 1 to 0x40000000, which keeps out 0, the value of IPC_PRIVATE. IPC_EXCL makes
      // shmget fail on a key already in use, so another is drawn instead of sharing a stranger's
      // segment.
      key_ = static_cast<int>(random() & 0x3fffffff) + 1;
      id_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | 0600);
    }
  }
  ~SysvSegment() {
    // System V segments outlive their processes, so without this removal each run would leave one
    // behind.
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  int key() const { return key_; }
  bool ok() const { return id_ >= 0; }

 private:
  int key_ = 0;
  int id_ = -1;
};

TEST(AttachShmemTest, TwoProcessesTalkThroughTheSegment) {
  SysvSegment segment(sizeof(CLIENT_SHM));
  ASSERT_TRUE(segment.ok());
  pid_t pid = fork();
  if (pid == 0) {
    CLIENT_SHM* peer = nullptr;
    if (attach_shmem(segment.key(), &peer) != 0) _exit(1);
    // Here _exit also keeps the child from running the SysvSegment destructor, which would remove
    // the segment under the parent.
    _exit(echo_peer(peer, kRounds));
  }
  ASSERT_GT(pid, 0);
  ChildGuard peer(pid);
  CLIENT_SHM* block = nullptr;
  ASSERT_EQ(attach_shmem(segment.key(), &block), 0);
  // A fresh segment is zero-filled: every slot starts empty.
  char buffer[kMsgBufferSize];
  EXPECT_FALSE(take(block->trickle_down_in, buffer));
  converse(block, kRounds);
  EXPECT_TRUE(peer.succeeded());
  shmdt(block);
}

TEST(AttachShmemTest, KeyWithoutSegmentFailsWithTheSystemError) {
  int key = 0;
  {
    SysvSegment probe(sizeof(CLIENT_SHM));
    ASSERT_TRUE(probe.ok());
    // Copied out because the probe and its segment are gone at the end of this scope.
    key = probe.key();
  }  // removed again: the key now names no segment
  CLIENT_SHM* block = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(attach_shmem(key, &block), kErrShmget);
  std::string printed = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's own wording after the colon is left open.
  EXPECT_EQ(printed.rfind("shmget in attach_shmem: ", 0), 0u) << printed;
  EXPECT_EQ(block, nullptr);
}

TEST(AttachShmemTest, SegmentSmallerThanTheBlockIsRefused) {
  SysvSegment segment(100);
  ASSERT_TRUE(segment.ok());
  CLIENT_SHM* block = nullptr;
  testing::internal::CaptureStderr();
  // shmget with size 0 finds the segment whatever its length, so the refusal comes from comparing
  // its 100 bytes with the 8192 of the block. The captured message is dropped to keep the test
  // output quiet.
  EXPECT_EQ(attach_shmem(segment.key(), &block), kErrShmget);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(block, nullptr);
}

}  // namespace
