// The catalogue of what vmpilot-check reports: every code with its
// severity, what it means, why it matters on volunteers' hosts and how to
// fix it. --list-rules prints it; the documentation holds the same table.
#ifndef VMPILOT_TOOLS_CHECK_RULES_H_
#define VMPILOT_TOOLS_CHECK_RULES_H_

#include <string>
#include <vector>

struct CHECK_RULE {
  const char* code;
  const char* severity;  // "error", "warning", "error or warning" or "not checked"
  const char* meaning;
  const char* why;
  const char* fix;
};

// Every rule, grouped by what it is about.
const std::vector<CHECK_RULE>& check_rules();

// The rule with `code`, or nullptr.
const CHECK_RULE* find_check_rule(const std::string& code);

// The catalogue as --list-rules prints it; only the rules of `codes` when
// it is not empty.
std::string format_rule_list(const std::vector<std::string>& codes = {});

#endif  // VMPILOT_TOOLS_CHECK_RULES_H_
