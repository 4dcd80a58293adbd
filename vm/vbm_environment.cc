/*
 * Builds the environment for VBoxManage commands and keeps it between calls. vbm_child_environment
 * compares the process environment with the copy it last built from; on a difference it filters
 * the entries through english_environment and rebuilds the pointer array over the stored strings.
 */
#include "vm/vbm_environment.h"

#include <locale.h>

extern char** environ;

namespace {

// Matches the whole name and its "=", so neither "LC_ALLX=1" nor a bare "LC_ALL" counts as LC_ALL.
bool is_variable(const std::string& entry, const char* name) {
  size_t length = std::char_traits<char>::length(name);
  return entry.compare(0, length, name) == 0 && entry.size() > length && entry[length] == '=';
}

// What the array was built from, and the array's own strings.
struct CHILD_ENVIRONMENT {
  std::vector<std::string> source;
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  bool built = false;
};

// The order counts too: a mere reordering leads to a rebuild, which costs time but gives a correct
// array.
bool same_as_process_environment(const std::vector<std::string>& source) {
  size_t i = 0;
  for (char** entry = environ; entry && *entry; ++entry, ++i) {
    if (i >= source.size() || source[i] != *entry) return false;
  }
  return i == source.size();
}

}  // namespace

std::vector<std::string> english_environment(const std::vector<std::string>& environment,
                                             bool have_c_utf8) {
  std::vector<std::string> result;
  for (const std::string& entry : environment) {
    if (is_variable(entry, "LANGUAGE") || is_variable(entry, "LC_ALL")) continue;
    if (!have_c_utf8 && is_variable(entry, "LC_MESSAGES")) continue;
    result.push_back(entry);
  }
  result.push_back(have_c_utf8 ? "LC_ALL=C.UTF-8" : "LC_MESSAGES=C");
  return result;
}

bool host_has_c_utf8() {
  static const bool present = [] {
    locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return false;
    freelocale(locale);
    return true;
  }();
  return present;
}

char* const* vbm_child_environment() {
  static CHILD_ENVIRONMENT child;
  if (!child.built || !same_as_process_environment(child.source)) {
    child.source.clear();
    for (char** entry = environ; entry && *entry; ++entry) child.source.push_back(*entry);
    child.entries = english_environment(child.source, host_has_c_utf8());
    child.pointers.clear();
    // Pointers are taken only once entries is complete, because growing the vector could move the
    // strings they point into.
    for (std::string& entry : child.entries) child.pointers.push_back(entry.data());
    child.pointers.push_back(nullptr);
    child.built = true;
  }
  return child.pointers.data();
}
