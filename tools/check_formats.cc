/*
 * Renders finished check results as text for other tools. The gcc report takes a single result,
 * findings first and then the checks left out. The SARIF log joins the results of a run in one
 * JSON document written piece by piece, with strings from rules and results passed through
 * json_string. Its parts refer to each other by position, so the rules array must keep the order
 * of check_rules() and the artifacts that of the results.
 */
#include "tools/check_formats.h"

#include <stdio.h>

#include <map>
#include <sstream>

#include "tools/check_command.h"
#include "tools/check_rules.h"
#include "tools/json_string.h"

std::string format_gcc_report(const CHECK_RESULT& result) {
  std::string out;
  for (const DIAGNOSTIC& d : result.diagnostics) {
    out += result.name + ":";
    if (d.line) out += std::to_string(d.line) + ":";
    if (d.line && d.column) out += std::to_string(d.column) + ":";
    out += std::string(" ") + severity_text(d.severity) + ": " +
           d.message.substr(0, d.message.find('\n')) + " [" + d.code + "]\n";
  }
  for (const SKIPPED_CHECK& skipped : result.skipped) {
    out += result.name + ": note: not checked: " + skipped.what + ", because " + skipped.why +
           " [" + skipped.code + "]\n";
  }
  return out;
}

std::string path_uri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // An absolute path is a file URI; a relative one a relative reference.
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "";
  // The bytes are taken as unsigned: with a signed char, one from 0x80 up would be negative and
  // index outside kHex. 0xC3 gives "%C3".
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

namespace {

// A byte column as a column of Unicode code points (SARIF counts
// characters, the checker bytes): continuation bytes before it do not count.
int code_point_column(const std::string& line, int byte_column) {
  int column = 1;
  // Goes over the byte_column - 1 bytes before the column. In "  <colour>café</colour>" the span
  // ends before byte column 25; of the 24 bytes before it one is a continuation byte, so the
  // result is 1 + 23 = 24.
  for (size_t i = 0; i + 1 < static_cast<size_t>(byte_column) && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  // Past the end of the line there is nothing to decode, so the excess is added as it is. With 5
  // plain bytes and column 8, the loop reaches 6 and this adds 2.
  if (static_cast<size_t>(byte_column) > line.size() + 1) {
    column += byte_column - static_cast<int>(line.size()) - 1;
  }
  return column;
}

// A rule that may be either kind gets "warning" as its default level; the findings themselves
// carry their own level in the log.
std::string sarif_level(const char* severity) {
  std::string text = severity;
  if (text == "error") return "error";
  if (text == "warning" || text == "error or warning") return "warning";
  return "note";
}

}  // namespace

std::string format_sarif_log(const std::vector<CHECK_RESULT>& results, int exit_status) {
  const std::vector<CHECK_RULE>& rules = check_rules();
  // Filled while the rules are written and read when the findings are, so the rules must be
  // written first.
  std::map<std::string, size_t> rule_index;
  std::ostringstream out;
  out << "{\n  \"$schema\": "
         "\"https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/"
         "sarif-schema-2.1.0.json\",\n"
      << "  \"version\": \"2.1.0\",\n  \"runs\": [{\n    \"tool\": {\"driver\": {\n"
      << "      \"name\": \"vmpilot-check\",\n      \"version\": " << json_string(kCheckVersion)
      << ",\n      \"rules\": [";
  for (size_t i = 0; i < rules.size(); ++i) {
    const CHECK_RULE& rule = rules[i];
    rule_index[rule.code] = i;
    out << (i ? "," : "") << "\n        {\"id\": " << json_string(rule.code)
        << ", \"shortDescription\": {\"text\": " << json_string(rule.meaning) << "}"
        << ", \"fullDescription\": {\"text\": " << json_string(rule.why) << "}"
        << ", \"help\": {\"text\": "
        << json_string(std::string(rule.fix) + " See " + rule_section(rule.code) + ".") << "}"
        << ", \"defaultConfiguration\": {\"level\": " << json_string(sarif_level(rule.severity))
        << "}, \"properties\": {\"documentation\": " << json_string(rule_section(rule.code))
        << "}}";
  }
  // columnKind has to agree with code_point_column, which turns the checker's byte columns into
  // this unit.
  out << "\n      ]\n    }},\n    \"columnKind\": \"unicodeCodePoints\",\n    \"artifacts\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    out << (i ? "," : "")
        << "\n      {\"location\": {\"uri\": " << json_string(path_uri(results[i].name)) << "}}";
  }
  out << "\n    ],\n    \"results\": [";
  // Shared by the files because their findings go into one array; reset for each file, it would
  // drop a comma between two of them.
  bool first = true;
  for (size_t file = 0; file < results.size(); ++file) {
    const CHECK_RESULT& result = results[file];
    std::vector<size_t> line_starts = line_starts_of(result.text);
    for (const DIAGNOSTIC& d : result.diagnostics) {
      out << (first ? "" : ",") << "\n      {\"ruleId\": " << json_string(d.code);
      first = false;
      auto index = rule_index.find(d.code);
      // A code outside the catalogue is still reported, just without an index.
      if (index != rule_index.end()) out << ", \"ruleIndex\": " << index->second;
      out << ", \"level\": " << json_string(severity_text(d.severity))
          << ", \"message\": {\"text\": " << json_string(d.message) << "}"
          << ", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": "
          << json_string(path_uri(result.name)) << ", \"index\": " << file << "}";
      if (d.line > 0) {
        out << ", \"region\": {\"startLine\": " << d.line;
        if (d.column > 0) {
          std::string line = source_line(result.text, line_starts, d.line);
          out << ", \"startColumn\": " << code_point_column(line, d.column);
          // The end is exclusive, so an empty span gets no endColumn. No endLine is written
          // either, which in SARIF means the span ends on its start line.
          if (d.end_column > d.column) {
            out << ", \"endColumn\": " << code_point_column(line, d.end_column);
          }
        }
        out << "}";
      }
      out << "}}]";
      if (!d.printed.empty()) {
        out << ", \"properties\": {\"vmpilotPrints\": " << json_string(d.printed) << "}";
      }
      out << "}";
    }
  }
  out << (first ? "]" : "\n    ]") << ",\n    \"invocations\": [{\"executionSuccessful\": true"
      << ", \"exitCode\": " << exit_status << ", \"toolExecutionNotifications\": [";
  first = true;
  for (size_t file = 0; file < results.size(); ++file) {
    for (const SKIPPED_CHECK& skipped : results[file].skipped) {
      out << (first ? "" : ",") << "\n        {\"level\": \"note\", \"descriptor\": {\"id\": "
          << json_string(skipped.code) << "}, \"message\": {\"text\": "
          << json_string("not checked: " + skipped.what + ", because " + skipped.why)
          << "}, \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": "
          << json_string(path_uri(results[file].name)) << ", \"index\": " << file << "}}}]}";
      first = false;
    }
  }
  out << (first ? "]" : "\n      ]") << "}]\n  }]\n}\n";
  return out.str();
}
