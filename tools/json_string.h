// JSON string literals for the tools' reports (the checker's JSON and SARIF,
// story's and triage's JSON).
//
// json_string(text) is `text` in double quotes with '"' and '\' escaped,
// line feed, carriage return and tab as \n, \r and \t, the other control
// characters below U+0020 as \u00xx; well-formed UTF-8 passes through as
// it is, and every byte that does not begin one (a Latin-1 job file, say)
// becomes \ufffd, so the report stays valid JSON whatever it quotes.
#ifndef VMPILOT_TOOLS_JSON_STRING_H_
#define VMPILOT_TOOLS_JSON_STRING_H_

#include <string>

std::string json_string(const std::string& text);

#endif  // VMPILOT_TOOLS_JSON_STRING_H_
