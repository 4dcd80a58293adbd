#include "sys/result_codes.h"

#include <gtest/gtest.h>

#include "codes/error_codes.h"

namespace {

TEST(ResultCodeLine, NamesFromTheOutputThenTheTable) {
  struct CASE {
    int code;
    const char* output;
    const char* line;
  };
  const CASE cases[] = {
      // The output's own name wins, when its number is the code's.
      {static_cast<int>(0x80bb0001u),
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component Machine\n",
       "Result code -2135228415 = 0x80bb0001 VBOX_E_OBJECT_NOT_FOUND\n"},
      // A name for another number is not taken; the table knows this one.
      {-2147467259, "Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n",
       "Result code -2147467259 = 0x80004005 NS_ERROR_FAILURE\n"},
      // A name only the output knows.
      {static_cast<int>(0x80bb0099u), "error: Details: code VBOX_E_NEWER_THING (0x80bb0099), x\n",
       "Result code -2135228263 = 0x80bb0099 VBOX_E_NEWER_THING\n"},
      // Neither knows it: the number alone.
      {static_cast<int>(0x80990001u), "", "Result code -2137456639 = 0x80990001\n"},
      {static_cast<int>(0x800706BAu), "Details: code RPC_S_SERVER_UNAVAILABLE\n",
       "Result code -2147023174 = 0x800706ba RPC_S_SERVER_UNAVAILABLE\n"},
      // The system's own codes are not VirtualBox's: no line.
      {kErrTimeout, "", ""},
      {kErrFopen, "", ""},
      {0, "", ""},
      {1, "", ""},
  };
  for (const CASE& c : cases) EXPECT_EQ(result_code_line(c.code, c.output), c.line) << c.code;
}

TEST(ResultCodeText, BothKindsOfCodeInASentence) {
  EXPECT_EQ(result_code_text(static_cast<int>(0x80bb0007u)),
            "-2135228409 = 0x80bb0007 VBOX_E_INVALID_OBJECT_STATE");
  EXPECT_EQ(result_code_text(kErrFopen), "-108 (fopen() failed)");
  EXPECT_EQ(result_code_text(-1000), "-1000");
}

}  // namespace
