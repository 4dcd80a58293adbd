// The man page and the job-file reference against the job file reader, so
// the documentation cannot drift from what vmpilot reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/check_run.h"
#include "tools/check_testutil.h"
#include "tools/job_elements.h"

namespace {

std::string source_dir() {
  const char* dir = getenv("VMPILOT_SOURCE_DIR");
  if (dir && *dir) return dir;
  std::string file = __FILE__;  // <source>/tools/docs_test.cc
  return file.substr(0, file.rfind("/tools/"));
}

std::string read_source(const std::string& relative) {
  std::ifstream in(source_dir() + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The elements the reader asks for, in its order, taken from its source:
// each accessor call and matches() with an element name.
std::vector<std::string> reader_elements() {
  std::string source = read_source("driver/job_file.cc");
  std::vector<std::pair<size_t, std::string>> found;
  for (const char* call :
       {"read_string(\"", "read_double(\"", "read_flag(\"", "read_int(\"", "matches(\""}) {
    std::string marker = call;
    for (size_t at = source.find(marker); at != std::string::npos;
         at = source.find(marker, at + 1)) {
      size_t start = at + marker.size();
      size_t end = source.find('"', start);
      if (end == std::string::npos) break;
      std::string name = source.substr(start, end - start);
      bool plain = !name.empty() &&
                   name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
      if (plain && name != "vbox_job") found.emplace_back(at, name);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto& [at, name] : found) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// The cells of a table row "| a | b | c |", trimmed.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  size_t at = 1;
  while (at < row.size()) {
    size_t bar = row.find(" |", at);
    if (bar == std::string::npos) break;
    std::string cell = row.substr(at, bar - at);
    size_t first = cell.find_first_not_of(' ');
    out.push_back(first == std::string::npos ? "" : cell.substr(first));
    at = bar + 2;
  }
  return out;
}

TEST(DocsTest, CheckerKnowsTheReadersElements) {
  std::vector<std::string> from_source = reader_elements();
  ASSERT_GE(from_source.size(), 20u) << "the reader's source no longer reads as expected";
  std::vector<std::string> checker;
  for (const JOB_ELEMENT& element : job_elements()) checker.push_back(element.name);
  EXPECT_EQ(checker, from_source);
}

TEST(DocsTest, ReferenceHasARowForEveryElementAndNoOther) {
  std::string reference = read_source("doc/vbox_job.md");
  ASSERT_FALSE(reference.empty());
  std::set<std::string> documented;
  std::istringstream lines(reference);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 3, "| `") != 0) continue;
    std::vector<std::string> row = cells(line);
    ASSERT_EQ(row.size(), 4u) << line;
    std::string name = row[0].substr(1, row[0].size() - 2);
    EXPECT_TRUE(documented.insert(name).second) << name << " has two rows";
    const JOB_ELEMENT* element = find_job_element(name);
    if (!element) {
      ADD_FAILURE() << name << " is documented but the reader does not know it";
      continue;
    }
    std::string type = row[1];
    std::string wanted = element->type;
    if (wanted == "list") wanted = "list of strings";
    if (wanted == "port_forward") wanted = "element";
    EXPECT_EQ(type, wanted) << name;
  }
  std::vector<std::string> names = reader_elements();
  EXPECT_EQ(documented, std::set<std::string>(names.begin(), names.end()));
}

TEST(DocsTest, ManPageNamesEveryElement) {
  std::string page = read_source("doc/vmpilot.1");
  ASSERT_FALSE(page.empty());
  for (const std::string& name : reader_elements()) {
    bool named = false;
    for (const char* macro : {"\n.B ", "\n.BR "}) {
      for (const char* after : {" ", "\n"}) {
        named = named || page.find(macro + name + after) != std::string::npos;
      }
    }
    EXPECT_TRUE(named) << name << " is missing from the man page";
  }
}

TEST(DocsTest, ManPageHasItsSections) {
  std::string page = read_source("doc/vmpilot.1");
  for (const char* section :
       {"NAME", "SYNOPSIS", "OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "TEMPORARY EXITS"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  for (const char* option : {"trickle", "nthreads", "vmimage", "register_only"}) {
    EXPECT_NE(page.find(std::string("\\-\\-") + option), std::string::npos) << option;
  }
}

TEST(DocsTest, ReferenceExampleIsSoundBesidesTheRemoteDesktop) {
  std::string reference = read_source("doc/vbox_job.md");
  size_t start = reference.find("```xml\n");
  ASSERT_NE(start, std::string::npos);
  start += 7;
  size_t end = reference.find("```", start);
  ASSERT_NE(end, std::string::npos);
  SCRATCH_DIR dir;
  dir.write("vm_image.vdi", "disk");
  dir.write("input.dat", "data");
  CHECK_OPTIONS options;
  options.job_path = dir.write("vbox_job.xml", reference.substr(start, end - start));
  options.slot_dir = dir.path;
  options.sim_dir = test_sim_dir();
  options.extension_pack = 1;
  CHECK_RESULT result;
  run_check(options, result);
  std::vector<std::string> codes;
  for (const DIAGNOSTIC& d : result.diagnostics) codes.push_back(d.code + ": " + d.message);
  ASSERT_EQ(codes.size(), 1u) << testing::PrintToString(codes);
  EXPECT_EQ(result.diagnostics[0].code, "remote-desktop-extension-pack");
  ASSERT_TRUE(result.plan_made) << result.plan_note;
  EXPECT_EQ(result.plan.result, 0) << result.plan.log;
}

}  // namespace
