/*
 * Checks the record file in a fresh slot directory: what is written reads back equal, and
 * malformed text is refused without touching the caller's record.
 */
#include "driver/end_record.h"

#include <gtest/gtest.h>

#include <string>

#include "codes/error_codes.h"
#include "driver/slot_dir_testutil.h"

namespace {

class EndRecordTest : public SlotDirTest {};

TEST_F(EndRecordTest, RecordSurvivesARoundTrip) {
  END_RECORD record;
  EXPECT_FALSE(read_end_record(record)) << "no record in a fresh slot";
  for (const END_RECORD& written :
       {END_RECORD{0, 0, false}, END_RECORD{194, 0, false}, END_RECORD{0, 2, true},
        END_RECORD{kExitHypervisorFailure, 0, false}}) {
    ASSERT_EQ(write_end_record(written), 0);
    ASSERT_TRUE(read_end_record(record));
    EXPECT_EQ(record.status, written.status);
    EXPECT_EQ(record.removal_attempts, written.removal_attempts);
    EXPECT_EQ(record.write_output, written.write_output);
  }
  // Each write replaces the file, so only the last record is left, its negative status printed as
  // a signed decimal.
  EXPECT_EQ(read_file(kEndRecordFile), "-148 0 0\n");
}

TEST_F(EndRecordTest, UnreadableRecordIsNoRecord) {
  // "0 -1 0" parses as three numbers but is refused for its negative attempt count; the others
  // give fewer than three.
  for (const char* text : {"", "0", "0 1", "x 0 0", "0 -1 0", "\n\n"}) {
    write_file(kEndRecordFile, text);
    END_RECORD record;
    record.status = 7;
    EXPECT_FALSE(read_end_record(record)) << "'" << text << "'";
    EXPECT_EQ(record.status, 7) << "left unchanged";
  }
}

}  // namespace
