// Test helper: an XML_READER over a text held in memory.
#ifndef VMPILOT_RECORDS_XML_TEXT_TESTUTIL_H_
#define VMPILOT_RECORDS_XML_TEXT_TESTUTIL_H_

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/fixture.h"
#include "xml/xml_reader.h"

// Writes `text` to an anonymous temporary file and reads it back through a
// STREAM_IO, as the product reads its files.
class XML_TEXT {
 public:
  explicit XML_TEXT(const std::string& text) : file_(tmpfile()), reader_(stream_) {
    if (file_ != nullptr) {
      fwrite(text.data(), 1, text.size(), file_);
      rewind(file_);
    }
    stream_.attach_file(file_);
  }
  ~XML_TEXT() {
    if (file_ != nullptr) fclose(file_);
  }
  XML_TEXT(const XML_TEXT&) = delete;
  XML_TEXT& operator=(const XML_TEXT&) = delete;

  bool ok() const { return file_ != nullptr; }
  FILE* file() { return file_; }
  XML_READER& reader() { return reader_; }
  // Moves past the first tag, as a caller does before handing over.
  XML_READER& after_start_tag() {
    reader_.next_tag();
    return reader_;
  }

 private:
  FILE* file_;
  STREAM_IO stream_;
  XML_READER reader_;
};

// The contents of records/testdata/`name`; a missing one fails the test.
inline std::string records_fixture(const std::string& name) {
  return read_fixture("records/testdata/" + name);
}

#endif  // VMPILOT_RECORDS_XML_TEXT_TESTUTIL_H_
