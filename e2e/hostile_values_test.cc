// Values that broke vmpilot's arithmetic or its reading of init_data.xml:
// a negative job duration, a trickle interval that is no number or is
// negative, and a host description with a text far longer than its field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostileValuesTest : public E2ETest {};

// A duration of -5 finished the job with 0 after one pass. It is refused
// like a malformed number: the job runs without a duration until the
// client quits.
TEST_F(HostileValuesTest, NegativeJobDurationIsRefused) {
  write_job(job_xml(-5));
  JOB_RESULT result = run_job({"6 quit"}, {}, 60);
  EXPECT_FALSE(result.killed_on_timeout) << result.log;
  EXPECT_THAT(result.log, HasSubstr(" parse_job_file(): unexpected tag job_duration\n"));
  EXPECT_EQ(read_slot_file("zoren_finish_called"), "<missing>") << result.log;
  EXPECT_EQ(read_slot_file("zoren_temporary_exit"), "86400\n") << result.log;
}

class HostileTrickleTest : public E2ETest, public ::testing::WithParamInterface<const char*> {};

// "--trickle nan" or a negative value sent a trickle-up every pass; such a
// value counts as none.
TEST_P(HostileTrickleTest, IntervalThatIsNoUsableNumberSendsNothing) {
  write_job(job_xml(6));
  JOB_RESULT result = run_job({}, {"--trickle", GetParam()}, 60);
  EXPECT_EQ(result.exit_status, 0) << result.log;
  EXPECT_THAT(result.log, Not(HasSubstr("Trickle-Up Event")));
  EXPECT_THAT(result.transcript, Not(HasSubstr("received trickle_up_out")));
}

INSTANTIATE_TEST_SUITE_P(Values, HostileTrickleTest, ::testing::Values("nan", "-5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == 'n' ? "Nan" : "Negative");
                         });

// A 20,000-byte p_features made init_data.xml unreadable, so vmpilot ran
// standalone and ignored the client's abort. The text is cut to its field
// and the rest of the file is read: the abort is obeyed.
TEST_F(HostileValuesTest, OverlongInitDataTextIsCutAndTheClientObeyed) {
  client_options = {"--host", "p_features=fpu vmx sse2 " + std::string(20000, 'x')};
  write_job(job_xml(600));
  JOB_RESULT result = run_job({"4 abort"}, {}, 60);
  EXPECT_FALSE(result.killed_on_timeout) << result.log;
  EXPECT_EQ(result.exit_status, 194) << result.log;
  EXPECT_THAT(result.log, HasSubstr("XML text of <p_features> is longer than"));
}

}  // namespace
