// A fixture of the source tree for a GoogleTest test: read_fixture("vm/
// testdata/x.txt") gives its bytes and fails the test, naming the file, when
// it cannot be read. Header only, so that testsupport itself needs no
// GoogleTest (benchmarks and fuzz support link it too).
#ifndef VMPILOT_TESTSUPPORT_FIXTURE_H_
#define VMPILOT_TESTSUPPORT_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "testsupport/files.h"

inline std::string read_fixture(const std::string& relative) {
  std::string text;
  if (!try_read_file(source_path(relative), text)) {
    ADD_FAILURE() << "missing fixture " << source_path(relative);
  }
  return text;
}

#endif  // VMPILOT_TESTSUPPORT_FIXTURE_H_
