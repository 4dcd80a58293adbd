/*
 * Saves a variable when constructed and restores it through set(), which unsets a variable that
 * had no value before.
 */
#include "testsupport/scoped_env.h"

#include <stdlib.h>

SCOPED_ENV::SCOPED_ENV(const std::string& name) : name_(name) {
  // Copied into a string, because a later setenv may invalidate getenv's pointer.
  if (const char* value = getenv(name.c_str())) previous_ = value;
}

SCOPED_ENV::SCOPED_ENV(const std::string& name, const std::optional<std::string>& value)
    : SCOPED_ENV(name) {
  set(value);
}

SCOPED_ENV::~SCOPED_ENV() { set(previous_); }

void SCOPED_ENV::set(const std::optional<std::string>& value) const {
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}
