// The checker's well-formedness pass over a job file, made with libexpat so
// that malformed XML is named as such, with its line and column, before
// vmpilot's own lenient reader has its say.
//
// Structural faults (a mismatched or missing end tag, a tag cut off before
// its '>', an unterminated comment, a file that is empty, binary or no XML)
// are errors; the pass stops at the first. Where the library is only
// stricter than vmpilot (an entity XML does not define, a bare '&', bytes
// that are not UTF-8, text after the root element) the finding is a
// warning and the pass goes on past it.
#ifndef VMPILOT_TOOLS_XML_WELLFORMED_H_
#define VMPILOT_TOOLS_XML_WELLFORMED_H_

#include <string>
#include <vector>

#include "tools/job_check.h"

struct XML_FINDING {
  DIAGNOSTIC diagnostic;
  // The lines the fault is on (e.g. a start tag's and the end tag's that
  // does not match it); what vmpilot's reader says on them is part of it.
  std::vector<int> lines;
};

// Checks `text`; the findings are in file order.
std::vector<XML_FINDING> check_well_formed(const std::string& text);

#endif  // VMPILOT_TOOLS_XML_WELLFORMED_H_
