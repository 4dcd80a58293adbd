/*
 * Gives each test a temporary slot directory as its working directory, and finds log lines by the
 * shape of their prefix, whatever the time and process id in it.
 */
#include "driver/slot_dir_testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/files.h"
#include "testsupport/fixture.h"

void SlotDirTest::SetUp() {
  slot_dir = slot_.path;
  ASSERT_FALSE(slot_dir.empty());
  ASSERT_TRUE(working_dir_.enter(slot_dir));
}

void SlotDirTest::TearDown() { EXPECT_TRUE(working_dir_.leave()); }

void SlotDirTest::write_file(const std::string& name, const std::string& content) {
  std::ofstream out(slot_dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << name;
}

std::string SlotDirTest::read_file(const std::string& name) {
  std::string text;
  return try_read_file(slot_dir + "/" + name, text) ? text : "<missing>";
}

std::string SlotDirTest::testdata(const std::string& name) {
  return read_fixture("driver/testdata/" + name);
}

// Matches `shape` character by character, `d` standing for a digit, then takes one or more digits
// and "):". For "2024-01-02 03:04:05 (17):" the shape covers 21 characters, the digits end at 23
// and the result is 25. Ranges are not checked, so month 99 passes.
size_t log_prefix_length(const std::string& text) {
  const char shape[] = "dddd-dd-dd dd:dd:dd (";
  size_t at = 0;
  for (; shape[at]; ++at) {
    if (at >= text.size()) return 0;
    bool digit = text[at] >= '0' && text[at] <= '9';
    if (shape[at] == 'd' ? !digit : text[at] != shape[at]) return 0;
  }
  size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits || text.compare(at, 2, "):") != 0) return 0;
  return at + 2;
}

std::string find_logged_line(const std::string& text, const std::string& message) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    size_t prefix = log_prefix_length(line);
    // The message need only begin the rest of the line. A zero prefix must be refused first, or a
    // line without one could match from its start.
    if (prefix && line.compare(prefix, 1 + message.size(), " " + message) == 0) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}
