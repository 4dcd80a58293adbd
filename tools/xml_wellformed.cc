/*
 * Parses a job file with libexpat in rounds and turns the error that ends a round into a finding
 * with its line and column. Tests on the whole text come first and can end the check before any
 * parse. A tolerated error gets one byte overwritten in a working copy, which the next round
 * parses from the start, while positions and quoted words come from the untouched text. A
 * replacement must keep the length, so that an offset means the same place in both.
 */
#include "tools/xml_wellformed.h"

#include <expat.h>
#include <string.h>

#include <algorithm>

namespace {

struct OPEN_ELEMENT {
  std::string name;
  size_t at;  // byte offset of its '<'
};

// The state of one round, handed to the callbacks as expat's user data. The back of `open` is the
// innermost element still open, which explain() names when an end tag is wrong or absent.
struct PARSE {
  XML_Parser parser = nullptr;
  std::vector<OPEN_ELEMENT> open;
  bool root_seen = false;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  PARSE& parse = *static_cast<PARSE*>(data);
  parse.root_seen = true;
  parse.open.push_back({name, static_cast<size_t>(XML_GetCurrentByteIndex(parse.parser))});
}

// Expat calls this for an end tag only after its name has matched, so a mismatched one leaves its
// start tag at the back of the stack for explain() to name.
void XMLCALL on_end(void* data, const XML_Char*) {
  PARSE& parse = *static_cast<PARSE*>(data);
  if (!parse.open.empty()) parse.open.pop_back();
}

int line_of(const std::string& text, size_t at) {
  at = std::min(at, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
}

int column_of(const std::string& text, size_t at) {
  at = std::min(at, text.size());
  // The search starts one byte back so that a newline at `at` itself is not taken for the start of
  // its line; at 0 that step would wrap around. In "ab\ncd" offset 4 finds the newline at 2 and
  // gives column 4 - 3 + 1 = 2.
  size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  return static_cast<int>(at - (newline == std::string::npos ? 0 : newline + 1)) + 1;
}

XML_FINDING finding(const std::string& text, size_t at, SEVERITY severity, const char* code,
                    const std::string& message) {
  XML_FINDING f;
  f.diagnostic.severity = severity;
  f.diagnostic.code = code;
  f.diagnostic.message = message;
  f.diagnostic.line = line_of(text, at);
  f.diagnostic.column = column_of(text, at);
  // A tag's span runs to its '>' when that is on the same line.
  if (at < text.size() && text[at] == '<') {
    size_t close = text.find_first_of(">\n", at + 1);
    if (close != std::string::npos && text[close] == '>') {
      // The end column is one past the '>': for "<b>" in column 1, `close` is at + 2 and the
      // result is 1 + 3 = 4.
      f.diagnostic.end_column = f.diagnostic.column + static_cast<int>(close + 1 - at);
    }
  }
  f.lines.push_back(f.diagnostic.line);
  return f;
}

std::string where(const std::string& text, size_t at) {
  return "on line " + std::to_string(line_of(text, at));
}

// The name of the tag whose name starts at `at`.
std::string name_at(const std::string& text, size_t at) {
  size_t end = at;
  while (end < text.size() && end - at < 64 && text[end] != 0 &&
         !strchr(" \t\r\n/<>=\"'", text[end])) {
    ++end;
  }
  return text.substr(std::min(at, text.size()), end - std::min(at, end));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Faults of the file as a whole, found before any parse.
bool check_whole_file(const std::string& text, std::vector<XML_FINDING>& out) {
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t first = start;
  while (first < text.size() && blank(text[first])) ++first;
  if (first == text.size()) {
    out.push_back(
        finding(text, 0, SEVERITY::kError, "xml-empty",
                text.empty() ? "the job file is empty" : "the job file holds only blanks"));
    return false;
  }
  size_t sample = std::min<size_t>(text.size(), 4096);
  size_t controls = 0;
  for (size_t i = 0; i < sample; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      out.push_back(finding(text, i, SEVERITY::kError, "xml-binary",
                            "the job file holds NUL bytes: it is a binary file, not XML (an "
                            "image or an archive shipped under the wrong name?)"));
      return false;
    }
    if (c < 0x20 && !blank(static_cast<char>(c))) ++controls;
  }
  // More than a tenth of the sample: with 4096 bytes, 409 control bytes pass and 410 do not. Those
  // that pass are left to the parse.
  if (controls * 10 > sample) {
    out.push_back(finding(text, 0, SEVERITY::kError, "xml-binary",
                          "the job file is mostly control bytes: it is a binary file, not XML"));
    return false;
  }
  if (text[first] != '<') {
    out.push_back(finding(text, first, SEVERITY::kError, "xml-not-xml",
                          "the job file is not XML: it starts with '" + name_at(text, first) +
                              "' where a '<' belongs"));
    return false;
  }
  return true;
}

// A '&' that starts no reference, somewhat before `at`; npos when none.
size_t bare_ampersand_before(const std::string& text, size_t at) {
  if (at < text.size() && text[at] == '&') return at;
  // Looks back at most 40 bytes without going below 0. Expat reports the byte that cannot continue
  // the reference: in "a & b" that is offset 3, and the first byte looked at, offset 2, is the
  // '&'.
  size_t from = at > 40 ? at - 40 : 0;
  for (size_t i = std::min(at, text.size()); i-- > from;) {
    if (text[i] == '&') return i;
    if (text[i] == ';' || text[i] == '<' || text[i] == '>') return std::string::npos;
  }
  return std::string::npos;
}

// Explains a fatal error at `at`; true when the pass may go on with the
// offending bytes in `buffer` replaced (by bytes of the same length, so
// that positions stay).
bool explain(const std::string& text, std::string& buffer, const PARSE& parse, XML_Error error,
             size_t at, std::vector<XML_FINDING>& out) {
  // Returning true promises that a byte of `buffer` was changed; without that the next round would
  // stop at the same error again.
  switch (error) {
    case XML_ERROR_UNDEFINED_ENTITY: {
      size_t end = text.find(';', at);
      std::string entity = text.substr(at, end == std::string::npos ? 1 : end - at + 1);
      out.push_back(
          finding(text, at, SEVERITY::kWarning, "xml-undefined-entity",
                  entity +
                      " is no XML entity (XML knows &lt; &gt; &amp; &quot; &apos; and &#N;): "
                      "vmpilot keeps the text \"" +
                      entity +
                      "\" as it is, other XML tools refuse "
                      "the file"));
      // With the '&' gone, "&nbsp;" reads as the plain text "_nbsp;" in the next round.
      buffer[at] = '_';
      return true;
    }
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
      out.push_back(finding(
          text, at, SEVERITY::kWarning, "xml-after-root",
          "'" + name_at(text, at) + "' after the end of the root element: vmpilot never reads it"));
      return false;
    case XML_ERROR_TAG_MISMATCH: {
      // `at` is the end tag's name, after "</".
      std::string closing = name_at(text, at);
      // Steps back over the "</" so that the finding starts at the '<', which lets finding() work
      // out the tag's span.
      size_t end_tag = at >= 2 ? at - 2 : at;
      const OPEN_ELEMENT& top = parse.open.back();
      // Tells a forgotten end tag from a wrong one. In "<a><b></a>" the name a is open further
      // out, so b was never closed; in "<a><b></c>" no c is open, so b has a mismatched end tag.
      // The innermost element is left out because it has just failed to match.
      bool closes_outer = std::any_of(parse.open.begin(), parse.open.end() - 1,
                                      [&](const OPEN_ELEMENT& e) { return e.name == closing; });
      XML_FINDING f;
      if (closes_outer) {
        f = finding(text, top.at, SEVERITY::kError, "xml-unclosed-element",
                    "<" + top.name + "> " + where(text, top.at) + " is never closed: </" + closing +
                        "> " + where(text, end_tag) + " comes first");
      } else {
        f = finding(
            text, end_tag, SEVERITY::kError, "xml-mismatched-tag",
            "<" + top.name + "> " + where(text, top.at) + " is closed by </" + closing + ">");
      }
      f.lines = {line_of(text, top.at), line_of(text, end_tag)};
      out.push_back(f);
      return false;
    }
    case XML_ERROR_NO_ELEMENTS:
      // Expat gives this code both for a text without an element and for one that ends with
      // elements open; the stack tells them apart.
      if (!parse.open.empty()) {
        const OPEN_ELEMENT& top = parse.open.back();
        out.push_back(finding(
            text, top.at, SEVERITY::kError, "xml-unclosed-element",
            "<" + top.name + "> " + where(text, top.at) + " is never closed: the file ends first"));
      } else {
        out.push_back(
            finding(text, at, SEVERITY::kError, "xml-malformed", "the job file holds no element"));
      }
      return false;
    case XML_ERROR_UNCLOSED_TOKEN:
      if (text.compare(at, 4, "<!--") == 0) {
        out.push_back(finding(text, at, SEVERITY::kError, "xml-unterminated-comment",
                              "the comment " + where(text, at) +
                                  " is never closed with \"-->\": the rest of the file is "
                                  "part of it"));
      } else {
        out.push_back(finding(text, at, SEVERITY::kError, "xml-tag-cut-off",
                              "the tag <" + name_at(text, at + 1) + " " + where(text, at) +
                                  " has no '>': the file ends first"));
      }
      return false;
    case XML_ERROR_INVALID_TOKEN: {
      unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
      if (c >= 0x80) {
        out.push_back(finding(text, at, SEVERITY::kWarning, "xml-encoding",
                              "bytes that are not UTF-8 (Latin-1?) and no encoding declared: "
                              "vmpilot passes them on as they are, other XML tools refuse the "
                              "file; write UTF-8 or declare <?xml version=\"1.0\" "
                              "encoding=\"ISO-8859-1\"?>"));
        buffer[at] = '?';
        return true;
      }
      if (c < 0x20 && !blank(static_cast<char>(c))) {
        out.push_back(finding(text, at, SEVERITY::kWarning, "xml-control-character",
                              "a control character (byte " + std::to_string(c) +
                                  "), which XML does not allow: vmpilot passes it on, other XML "
                                  "tools refuse the file"));
        buffer[at] = ' ';
        return true;
      }
      // The reported byte need not be the cause: in "x &</a>" the error is at the '<', while the
      // '&' in front of it is the cause and the byte to replace.
      size_t ampersand = bare_ampersand_before(text, at);
      if (ampersand != std::string::npos) {
        out.push_back(finding(text, ampersand, SEVERITY::kWarning, "xml-bare-ampersand",
                              "a bare '&': vmpilot keeps it as it is, other XML tools refuse the "
                              "file; write &amp;"));
        buffer[ampersand] = '_';
        return true;
      }
      // A tag whose '>' is missing runs into the next '<'.
      if (c == '<' && at > 0) {
        size_t open = text.rfind('<', at - 1);
        // The '<' before `at` belongs to a cut-off tag if no '>' comes between them; npos, the
        // largest size_t, passes the test too. In "<a <b>" `open` is 0, `at` is 3 and the first
        // '>' is at 5.
        if (open != std::string::npos && text.find('>', open) > at) {
          size_t name_start = open + 1 + (text[open + 1] == '/' ? 1 : 0);
          std::string shown = (text[open + 1] == '/' ? "</" : "<") + name_at(text, name_start);
          XML_FINDING f = finding(text, open, SEVERITY::kError, "xml-tag-cut-off",
                                  "the tag " + shown + " " + where(text, open) +
                                      " has no '>': it runs into the next tag, " + where(text, at));
          f.lines = {line_of(text, open), line_of(text, at)};
          out.push_back(f);
          return false;
        }
      }
      break;
    }
    default:
      break;
  }
  out.push_back(finding(text, at, SEVERITY::kError, "xml-malformed",
                        std::string("malformed XML: ") + XML_ErrorString(error)));
  return false;
}

}  // namespace

std::vector<XML_FINDING> check_well_formed(const std::string& text) {
  std::vector<XML_FINDING> out;
  if (!check_whole_file(text, out)) return out;
  std::string buffer = text;
  // Each warning the pass goes on past costs one more parse; a file full of
  // them gets the first hundred.
  for (int round = 0; round < 100; ++round) {
    // A parser that has reported an error cannot go on, so a round starts with a new one and an
    // empty stack.
    PARSE parse;
    parse.parser = XML_ParserCreate(nullptr);
    if (!parse.parser) break;
    XML_SetUserData(parse.parser, &parse);
    XML_SetElementHandler(parse.parser, on_start, on_end);
    bool go_on = false;
    // The final 1 says that this is the whole input, which is what makes expat report elements and
    // tokens left open at the end.
    if (XML_Parse(parse.parser, buffer.data(), static_cast<int>(buffer.size()), 1) ==
        XML_STATUS_ERROR) {
      XML_Error error = XML_GetErrorCode(parse.parser);
      XML_Index index = XML_GetCurrentByteIndex(parse.parser);
      // Expat gives a negative index when it has no position; the end of the text stands in for
      // it.
      size_t at = index < 0 ? text.size() : static_cast<size_t>(index);
      go_on = explain(text, buffer, parse, error, at, out);
    }
    XML_ParserFree(parse.parser);
    if (!go_on) break;
  }
  // A later round can report an earlier place, such as the start tag of an element that is never
  // closed. Findings at one position keep the order they were found in.
  std::stable_sort(out.begin(), out.end(), [](const XML_FINDING& a, const XML_FINDING& b) {
    return a.diagnostic.line != b.diagnostic.line ? a.diagnostic.line < b.diagnostic.line
                                                  : a.diagnostic.column < b.diagnostic.column;
  });
  return out;
}
