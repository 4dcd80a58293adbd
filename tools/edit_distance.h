// The edit distance the checker's did-you-mean hints rank names by.
#ifndef VMPILOT_TOOLS_EDIT_DISTANCE_H_
#define VMPILOT_TOOLS_EDIT_DISTANCE_H_

#include <stddef.h>

#include <string>

// Levenshtein distance of `a` and `b`: the fewest single-byte insertions,
// deletions and substitutions that turn one into the other.
size_t edit_distance(const std::string& a, const std::string& b);

#endif  // VMPILOT_TOOLS_EDIT_DISTANCE_H_
