/*
 * Runs scan_options() on made-up command lines and checks the fields it sets, its result and what
 * it prints to stderr. scan() builds the argument array and captures the output for both
 * parameterized suites: one for command lines that are accepted, one for those whose last option
 * lacks its value.
 */
#include "driver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codes/error_codes.h"

namespace {

// Scans `args` (without the program name) from an argument array holding
// exactly argc pointers, so that ASan catches any read past its end.
int scan(const std::vector<std::string>& args, DRIVER_STATE& state, VBOX_MACHINE& vm,
         std::string* messages = nullptr) {
  // The program name fills argv[0], which the scan skips by starting at 1.
  std::vector<std::string> storage = {"vmpilot"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::unique_ptr<char*[]> argv(new char*[storage.size()]);
  // The pointers lead into the strings of `storage`, so it must not grow or change from here until
  // the scan is over.
  for (size_t i = 0; i < storage.size(); ++i) argv[i] = storage[i].data();
  testing::internal::CaptureStderr();
  int result = scan_options(static_cast<int>(storage.size()), argv.get(), state, vm);
  std::string printed = testing::internal::GetCapturedStderr();
  if (messages) *messages = printed;
  return result;
}

// One accepted command line and the values the fields must hold afterwards. The name becomes part
// of the test's name, so it must be unique and made of letters and digits.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  double trickle_interval;
  double nthreads;
  int vm_image_index;
  bool register_only;
};

// Lets a failure show the case's name; without it GoogleTest would print the struct's raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, SetsTheFields) {
  const OptionsCase& c = GetParam();
  DRIVER_STATE state;
  VBOX_MACHINE vm;
  std::string messages;
  ASSERT_EQ(scan(c.args, state, vm, &messages), 0);
  // Ignored arguments and unusable values are passed over silently, so an accepted line prints
  // nothing.
  EXPECT_EQ(messages, "");
  // Exact comparison of doubles is fine here: values such as 2.5 and 3600 have an exact binary
  // form.
  EXPECT_EQ(state.trickle_interval, c.trickle_interval);
  EXPECT_EQ(state.nthreads, c.nthreads);
  EXPECT_EQ(state.vm_image_index, c.vm_image_index);
  EXPECT_EQ(vm.names.register_only, c.register_only);
}

// Rows with zeros also rely on a fresh state starting at 0. ChainThroughAll happens in a single
// pass: --trickle takes "--nthreads" as its value, which reads as 0; that text then matches the
// next comparison and takes "--vmimage", which in turn takes "--register_only", and the last
// comparison sets the flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionsCase{"None", {}, 0, 0, 0, false},
        OptionsCase{"All",
                    {"--trickle", "3600", "--nthreads", "2.5", "--vmimage", "3", "--register_only"},
                    3600,
                    2.5,
                    3,
                    true},
        OptionsCase{"UnknownIgnored",
                    {"--verbose", "x", "--nthreads", "4", "-trickle", "9"},
                    0,
                    4,
                    0,
                    false},
        OptionsCase{"NamesAreCaseSensitive", {"--Trickle", "5", "--REGISTER_ONLY"}, 0, 0, 0, false},
        // Values that would send a trickle-up every pass count as none.
        OptionsCase{"TrickleNan", {"--trickle", "nan"}, 0, 0, 0, false},
        OptionsCase{"TrickleNegative", {"--trickle", "-5"}, 0, 0, 0, false},
        OptionsCase{"TrickleNegativeNanKeepsAnEarlierValue",
                    {"--trickle", "60", "--trickle", "-nan"},
                    60,
                    0,
                    0,
                    false},
        OptionsCase{"LastOccurrenceWins", {"--vmimage", "2", "--vmimage", "7"}, 0, 0, 7, false},
        OptionsCase{
            "NonNumericValueIsZero", {"--trickle", "often", "--vmimage", "x"}, 0, 0, 0, false},
        // A value is compared against the options after the one that took it.
        OptionsCase{"ValueTakenAsLaterOption", {"--trickle", "--register_only"}, 0, 0, 0, true},
        OptionsCase{"ChainOfValues", {"--trickle", "--nthreads", "8"}, 0, 8, 0, false},
        OptionsCase{"ChainThroughAll",
                    {"--trickle", "--nthreads", "--vmimage", "--register_only"},
                    0,
                    0,
                    0,
                    true},
        // ... but not against the options before it: this "--trickle" is a value.
        OptionsCase{
            "ValueNotTakenAsEarlierOption", {"--nthreads", "--trickle", "5"}, 0, 0, 0, false},
        OptionsCase{"RegisterOnlyAlone", {"--register_only"}, 0, 0, 0, true}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// The parameter is the bare argument list; its last element must be the option that lacks a value,
// because the test looks for that name in the message.
class MissingValueTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(MissingValueTest, FailsNamingTheOption) {
  DRIVER_STATE state;
  VBOX_MACHINE vm;
  std::string messages;
  EXPECT_EQ(scan(GetParam(), state, vm, &messages), kErrInvalidParameter);
  // The leading space stands for the log prefix printed before the text, whose content is left
  // unchecked.
  EXPECT_THAT(messages, ::testing::HasSubstr(" Option " + GetParam().back() +
                                             " needs a value; none was given.\n"));
}

// The second and third rows show that options accepted earlier do not hide the failure at the end.
// In the last, --trickle moves on to "--vmimage", which the same pass then recognizes as an option
// with nothing after it, so the message names --vmimage.
INSTANTIATE_TEST_SUITE_P(Cases, MissingValueTest,
                         ::testing::Values(std::vector<std::string>{"--trickle"},
                                           std::vector<std::string>{"--register_only",
                                                                    "--nthreads"},
                                           std::vector<std::string>{"--vmimage", "2", "--vmimage"},
                                           // The value of --trickle is itself the last option.
                                           std::vector<std::string>{"--trickle", "--vmimage"}));

}  // namespace
