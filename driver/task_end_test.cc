#include "driver/task_end.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/slot_dir_testutil.h"

namespace {

class TaskEndTest : public SlotDirTest {};

TEST_F(TaskEndTest, RecordsTheDelayAndReason) {
  EXPECT_EXIT(end_temporarily(86400, "VM job unmanageable, restarting later.", false),
              testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file("zoren_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

// The API returns when it cannot write its marker file; the driver, whose
// VM has just been powered off, must not carry on running the job.
TEST_F(TaskEndTest, EndsEvenWhenTheExitCannotBeRecorded) {
  ASSERT_EQ(mkdir("zoren_temporary_exit", 0755), 0);
  EXPECT_EXIT(end_temporarily(86400, nullptr, false), testing::ExitedWithCode(0),
              "Could not record the temporary exit \\(-108\\); exiting anyway.");
}

}  // namespace
