/*
 * Checks the record's file format: what write_job_end() stores, read_job_end() must return
 * unchanged, and malformed text must count as no record.
 */
#include "driver/job_end.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/slot_dir_testutil.h"

namespace {

class JobEndRecordTest : public SlotDirTest {};

TEST_F(JobEndRecordTest, RecordSurvivesARoundTrip) {
  JOB_END_RECORD record;
  EXPECT_FALSE(read_job_end(record)) << "no record in a fresh slot";
  // Each round overwrites the record of the round before, so this also covers replacing an
  // existing file.
  for (const JOB_END_RECORD& written :
       {JOB_END_RECORD{0, 0, false}, JOB_END_RECORD{194, 0, false}, JOB_END_RECORD{0, 2, true},
        JOB_END_RECORD{-148, 0, false}}) {
    ASSERT_EQ(write_job_end(written), 0);
    ASSERT_TRUE(read_job_end(record));
    EXPECT_EQ(record.status, written.status);
    EXPECT_EQ(record.removal_attempts, written.removal_attempts);
    EXPECT_EQ(record.write_output, written.write_output);
  }
  EXPECT_EQ(read_file(kJobEndFile), "-148 0 0\n");
}

TEST_F(JobEndRecordTest, UnreadableRecordIsNoRecord) {
  for (const char* text : {"", "0", "0 1", "x 0 0", "0 -1 0", "\n\n"}) {
    write_file(kJobEndFile, text);
    JOB_END_RECORD record;
    // 7 is a marker: it would be lost if a failed read touched the caller's record.
    record.status = 7;
    EXPECT_FALSE(read_job_end(record)) << "'" << text << "'";
    EXPECT_EQ(record.status, 7) << "left unchanged";
  }
}

}  // namespace
