/*
 * Checks error_text against sample codes, codes without an entry, and a count over the whole
 * indexed range.
 */
#include "xml/error_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorText, KnownCodes) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
      {-100, "select() failed"},
      {-101, "malloc() failed"},
      {-108, "fopen() failed"},
      {-112, "unexpected XML tag or syntax"},
      {-139, "gets()/fgets() failedj"},
      {-148, "exec() failed"},
      {-161, "not found"},
      {-164, "kill() or TerminateProcess() failed"},
      {-182, "timeout"},
      {-192, "mkdir() failed"},
      {-225, "file name is empty or has '..'"},
      {-237, "pipe() failed"},
      {-238, "command failed without a result code"},
  };
  for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, CodesWithoutTextPrintTheirNumber) {
  // The first fifteen are the gaps in the failure range; -99 and -239 lie just outside its ends.
  // The last is the lowest int, written as a difference because the literal 2147483648 is too
  // large for int.
  for (int code : {-135, -141, -142, -177, -188, -207, -214, -215, -219, -220, -221,
                   -228, -233, -234, -236, 7,    -1,   -99,  -239, 405,  200,  -2147483647 - 1}) {
    EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code));
  }
}

TEST(ErrorText, EveryFailureTextNamesAFailure) {
  // Between -238 and -100 there are 124 texts and 15 gaps.
  int with_text = 0;
  for (int code = -238; code <= -100; ++code) {
    std::string text = error_text(code);
    // Whatever differs from the numbered form counts as a text, so adding or removing a failure
    // text changes the total expected below.
    if (text != "Error " + std::to_string(code)) ++with_text;
  }
  EXPECT_EQ(with_text, 124);
}

}  // namespace
