// An environment variable for the length of a scope, for tests of code that
// reads the environment. The constructor remembers the variable's value
// (or that it was unset); the destructor puts that back. Test support only.
#ifndef VMPILOT_TESTSUPPORT_SCOPED_ENV_H_
#define VMPILOT_TESTSUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

class SCOPED_ENV {
 public:
  // Remembers `name` and leaves it as it is.
  explicit SCOPED_ENV(const std::string& name);
  // Remembers `name`, then set(value).
  SCOPED_ENV(const std::string& name, const std::optional<std::string>& value);
  ~SCOPED_ENV();
  SCOPED_ENV(const SCOPED_ENV&) = delete;
  SCOPED_ENV& operator=(const SCOPED_ENV&) = delete;

  // Sets the variable to `value`; unsets it for std::nullopt.
  void set(const std::optional<std::string>& value) const;
  // The value the scope began with.
  const std::optional<std::string>& previous() const { return previous_; }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

#endif  // VMPILOT_TESTSUPPORT_SCOPED_ENV_H_
