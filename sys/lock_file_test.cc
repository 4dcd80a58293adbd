#include "sys/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "sys/files.h"
#include "testsupport/temp_dir.h"

namespace {

// fcntl locks exclude other processes only, so contenders run in children.
class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    lock_path_ = dir_ + "/zoren_lockfile";
  }
  // Holders sleep in pause() and would outlive the test. This also runs after a failed ASSERT, and
  // waitpid reaps each child so that none stays behind as a zombie.
  void TearDown() override {
    for (pid_t pid : holders_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // acquire() in a fresh child process; its result code.
  int acquire_in_child() {
    pid_t pid = fork();
    if (pid == 0) {
      LOCK_FILE lock;
      // An exit status holds only 0 to 255, so the negated code travels and is negated back below.
      // _exit skips the destructor and gtest's own cleanup; the lock goes with the process.
      _exit(-lock.acquire(lock_path_.c_str()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 999 marks a child that did not exit by itself; an exit status gives zero or less here, so
    // the two cannot be confused.
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 999;
  }

  TEMP_DIR temp_{"lock_file_test"};
  // Initialised from temp_, so it must stay declared after it.
  const std::string dir_ = temp_.path;
  std::string lock_path_;
  std::vector<pid_t> holders_;  // children that stay until killed
};

TEST_F(LockFileTest, AcquireCreatesAndLocksWithCloseOnExecDescriptor) {
  LOCK_FILE lock;
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  ASSERT_EQ(lock.acquire(lock_path_.c_str()), 0);
  EXPECT_TRUE(lock.locked);
  ASSERT_GE(lock.fd, 0);
  EXPECT_TRUE(fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(path_exists(lock_path_.c_str()));
  EXPECT_EQ(acquire_in_child(), kErrFcntl);

  EXPECT_EQ(lock.release(lock_path_.c_str()), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  EXPECT_FALSE(path_exists(lock_path_.c_str()));
  EXPECT_EQ(acquire_in_child(), 0);
}

TEST_F(LockFileTest, LockOfAnEndedProcessIsFree) {
  EXPECT_EQ(acquire_in_child(), 0);  // the child ends holding it
  EXPECT_TRUE(path_exists(lock_path_.c_str()));
  LOCK_FILE lock;
  EXPECT_EQ(lock.acquire(lock_path_.c_str()), 0);
}

TEST_F(LockFileTest, DestructorClosesButKeepsTheFile) {
  {
    LOCK_FILE lock;
    ASSERT_EQ(lock.acquire(lock_path_.c_str()), 0);
    EXPECT_EQ(acquire_in_child(), kErrFcntl);
  }
  EXPECT_TRUE(path_exists(lock_path_.c_str()));
  EXPECT_EQ(acquire_in_child(), 0);
}

TEST_F(LockFileTest, FileThatCannotBeOpened) {
  LOCK_FILE lock;
  std::string p = dir_ + "/missing_dir/zoren_lockfile";
  EXPECT_EQ(lock.acquire(p.c_str()), kErrOpen);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
}

// A refused contender keeps its descriptor. When the holder releases (and
// deletes the file), the retry must lock the file that is there now, or a
// third process could lock a new file at the same time.
TEST_F(LockFileTest, RetryAfterHolderReleasedLocksTheCurrentFile) {
  int to_holder[2], to_test[2];
  ASSERT_EQ(pipe(to_holder), 0);
  ASSERT_EQ(pipe(to_test), 0);
  pid_t holder = fork();
  if (holder == 0) {
    LOCK_FILE lock;
    char c = lock.acquire(lock_path_.c_str()) == 0 ? 'L' : 'F';
    if (write(to_test[1], &c, 1) != 1) _exit(1);
    if (read(to_holder[0], &c, 1) != 1) _exit(1);
    lock.release(lock_path_.c_str());
    c = 'R';
    if (write(to_test[1], &c, 1) != 1) _exit(1);
    // Stays alive after the release, so the lock is free because of release() and not because the
    // process ended.
    pause();
    _exit(0);
  }
  holders_.push_back(holder);
  char c = 0;
  ASSERT_EQ(read(to_test[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  LOCK_FILE lock;
  EXPECT_EQ(lock.acquire(lock_path_.c_str()), kErrFcntl);
  EXPECT_GE(lock.fd, 0);  // kept for the retry
  EXPECT_FALSE(lock.locked);

  ASSERT_EQ(write(to_holder[1], "go", 1), 1);
  ASSERT_EQ(read(to_test[0], &c, 1), 1);
  ASSERT_EQ(c, 'R');
  EXPECT_FALSE(path_exists(lock_path_.c_str()));

  // The kept descriptor names the deleted file: its lock is granted, but the path check fails, so
  // acquire() closes it and the second pass creates and locks a new file.
  EXPECT_EQ(lock.acquire(lock_path_.c_str()), 0);
  EXPECT_TRUE(path_exists(lock_path_.c_str()));
  EXPECT_EQ(acquire_in_child(), kErrFcntl);

  for (int fd : {to_holder[0], to_holder[1], to_test[0], to_test[1]}) close(fd);
}

TEST_F(LockFileTest, ReleaseWithoutTheLockLeavesTheHoldersFile) {
  int to_test[2];
  ASSERT_EQ(pipe(to_test), 0);
  pid_t holder = fork();
  if (holder == 0) {
    LOCK_FILE lock;
    char c = lock.acquire(lock_path_.c_str()) == 0 ? 'L' : 'F';
    if (write(to_test[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  holders_.push_back(holder);
  char c = 0;
  ASSERT_EQ(read(to_test[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  LOCK_FILE lock;
  EXPECT_EQ(lock.acquire(lock_path_.c_str()), kErrFcntl);
  // `locked` is false here, so release() only closes the descriptor.
  EXPECT_EQ(lock.release(lock_path_.c_str()), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_TRUE(path_exists(lock_path_.c_str()));
  EXPECT_EQ(acquire_in_child(), kErrFcntl);
  close(to_test[0]);
  close(to_test[1]);
}

// A link at the lock's name, dangling or to a host file, is neither
// followed to create a file elsewhere nor locked in the file it names:
// the lock is taken on a file of the slot's own.
TEST_F(LockFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
  const std::string host = dir_ + "/host_file";
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a host file");
    unlink(host.c_str());
    if (!dangling) {
      int fd = open(host.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "host", 4), 4);
      close(fd);
    }
    ASSERT_EQ(symlink(host.c_str(), lock_path_.c_str()), 0);
    LOCK_FILE lock;
    ASSERT_EQ(lock.acquire(lock_path_.c_str()), 0);
    EXPECT_FALSE(is_link(lock_path_.c_str()));
    EXPECT_EQ(path_exists(host.c_str()), !dangling);
    EXPECT_EQ(acquire_in_child(), kErrFcntl);
    lock.release(lock_path_.c_str());
    EXPECT_FALSE(path_exists(lock_path_.c_str()));
  }
  double size = 0;
  ASSERT_EQ(file_size_of(host.c_str(), size), 0);
  EXPECT_EQ(size, 4);
}

}  // namespace
