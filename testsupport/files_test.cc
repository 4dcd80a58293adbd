/*
 * Checks the file helpers against real files in a temporary directory, the source tree lookup with
 * its variable set, empty and unset, and the test failure that read_fixture raises for a missing
 * file.
 */
#include "testsupport/files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "testsupport/fixture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(ReadFileTest, GivesEveryByteOrSaysItCannot) {
  TEMP_DIR temp("files_test");
  ASSERT_FALSE(temp.path.empty());
  // The length is passed because the literal holds a NUL, which would otherwise end the string
  // after six bytes.
  const std::string bytes("line\r\n\0\xff\x80 tail", 14);
  std::ofstream(temp.path + "/binary", std::ios::binary) << bytes;
  std::ofstream(temp.path + "/empty", std::ios::binary);
  // Longer than three of the reader's 65536-byte buffers, so it takes several reads; the final 'y'
  // shows that the tail arrived.
  std::string big(200000, 'x');
  big[199999] = 'y';
  std::ofstream(temp.path + "/big", std::ios::binary) << big;
  struct {
    const char* name;
    bool readable;
    std::string text;
  } cases[] = {
      {"binary", true, bytes}, {"empty", true, ""}, {"big", true, big},
      {"missing", false, ""},  {"", false, ""},  // the directory itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.path + "/" + c.name;
    // Old content shows that a failed open clears the text too.
    std::string text = "stale";
    EXPECT_EQ(try_read_file(path, text), c.readable);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(read_file(path), c.text);
  }
}

TEST(SourceDirTest, ComesFromTheEnvironmentOrFromWhereTheSupportWasBuilt) {
  SCOPED_ENV source("VMPILOT_SOURCE_DIR", "/srv/tree");
  EXPECT_EQ(source_dir(), "/srv/tree");
  EXPECT_EQ(source_path("vm/testdata/a.txt"), "/srv/tree/vm/testdata/a.txt");
  // An empty value and an unset variable must both fall back to the compiled-in path.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    source.set(unset);
    std::string dir = source_dir();
    EXPECT_EQ(dir.find("/testsupport"), std::string::npos) << dir;
    EXPECT_EQ(access((dir + "/testsupport/files.h").c_str(), R_OK), 0) << dir;
  }
}

TEST(ReadFixtureTest, ReadsFromTheSourceTreeAndFailsTheTestWhenMissing) {
  EXPECT_NE(read_fixture("testsupport/files.h").find("VMPILOT_TESTSUPPORT_FILES_H_"),
            std::string::npos);
  std::string text = "stale";
  // The macro catches the expected failure, so this test still passes, and it requires the message
  // to contain the given words.
  EXPECT_NONFATAL_FAILURE(text = read_fixture("testsupport/testdata/no_such_fixture.txt"),
                          "missing fixture");
  EXPECT_EQ(text, "");
}

}  // namespace
