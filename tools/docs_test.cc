// The man page and the job-file reference against the job file reader, so
// the documentation cannot drift from what vmpilot reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/check_options.h"
#include "tools/check_rules.h"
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
  for (const char* call : {"read_string(\"", "read_double(\"", "read_duration(\"", "read_flag(\"",
                           "read_int(\"", "matches(\""}) {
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

// The codes named in the job-file check's sources: every string literal
// that is shaped like one ("word-word...").
std::set<std::string> codes_in_sources() {
  std::set<std::string> codes;
  std::string dir = source_dir() + "/tools";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    bool source = name.size() > 3 && name.compare(name.size() - 3, 3, ".cc") == 0;
    if (!source || name.find("_test") != std::string::npos || name == "check_rules.cc") continue;
    // The job-file check's own files; story and triage have codes of their own.
    bool of_the_check = false;
    for (const char* prefix :
         {"check_", "command_plan", "job_", "volunteer_", "xml_wellformed", "vbox_os_types"}) {
      of_the_check = of_the_check || name.compare(0, strlen(prefix), prefix) == 0;
    }
    if (!of_the_check) continue;
    std::string text = read_source("tools/" + name);
    static const std::regex kCode("\"([a-z][a-z0-9_]*(-[a-z0-9_]+)+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), kCode), end; it != end; ++it) {
      codes.insert((*it)[1]);
    }
  }
  return codes;
}

TEST(DocsTest, RuleCatalogueCoversEveryCodeInTheCheckerAndTheDocs) {
  std::set<std::string> catalogue;
  for (const CHECK_RULE& rule : check_rules()) {
    EXPECT_TRUE(catalogue.insert(rule.code).second) << rule.code << " is listed twice";
  }
  std::set<std::string> from_sources = codes_in_sources();
  ASSERT_GE(from_sources.size(), 40u) << "the sources no longer read as expected";
  std::vector<std::string> uncatalogued, unused;
  std::set_difference(from_sources.begin(), from_sources.end(), catalogue.begin(), catalogue.end(),
                      std::back_inserter(uncatalogued));
  std::set_difference(catalogue.begin(), catalogue.end(), from_sources.begin(), from_sources.end(),
                      std::back_inserter(unused));
  EXPECT_TRUE(uncatalogued.empty())
      << "not in the catalogue: " << testing::PrintToString(uncatalogued);
  EXPECT_TRUE(unused.empty()) << "never reported: " << testing::PrintToString(unused);

  std::string doc = read_source("doc/vmpilot-check.md");
  size_t catalogue_start = doc.find("\n## Rule catalogue\n");
  ASSERT_NE(catalogue_start, std::string::npos);
  std::set<std::string> documented;
  std::istringstream lines(doc.substr(catalogue_start));
  std::string code;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 5, "### `") == 0 && line.back() == '`') {
      code = line.substr(5, line.size() - 6);
      EXPECT_TRUE(documented.insert(code).second) << code << " is documented twice";
    } else if (line.compare(0, 10, "Severity: ") == 0 && !code.empty()) {
      const CHECK_RULE* rule = find_check_rule(code);
      ASSERT_NE(rule, nullptr) << code << " is documented but not in the catalogue";
      EXPECT_EQ(line.substr(10, strlen(rule->severity) + 1), std::string(rule->severity) + ".")
          << code;
    }
  }
  EXPECT_EQ(documented, catalogue);
}

TEST(DocsTest, CheckerManPageAndGuideNameEveryOption) {
  std::string page = read_source("doc/vmpilot-check.1");
  std::string guide = read_source("doc/vmpilot-check.md");
  ASSERT_FALSE(page.empty());
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  // Every option of the usage text, in both.
  std::string usage = check_usage();
  for (size_t at = usage.find("  --"); at != std::string::npos; at = usage.find("--", at + 2)) {
    size_t end = usage.find_first_of(" ,=\n", at + 2);
    std::string option =
        usage.substr(at + (usage[at] == ' ' ? 2 : 0), end - at - (usage[at] == ' ' ? 2 : 0));
    if (option.size() < 4 || option.compare(0, 2, "--") != 0) continue;
    std::string roff = "\\-\\-" + option.substr(2);
    for (size_t dash = roff.find('-', 4); dash != std::string::npos;
         dash = roff.find('-', dash + 2)) {
      roff.insert(dash, "\\");
    }
    EXPECT_NE(page.find(roff), std::string::npos) << option << " is missing from the man page";
    EXPECT_NE(guide.find("`" + option), std::string::npos)
        << option << " is missing from the guide";
  }
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 3\n", "\n.B 4\n"}) {
    EXPECT_NE(page.find(status), std::string::npos) << status;
  }
}

}  // namespace
