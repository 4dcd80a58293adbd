// Collecting what code writes to standard error, for turning vmpilot's own
// messages into the checker's diagnostics.
#ifndef VMPILOT_TOOLS_STDERR_CAPTURE_H_
#define VMPILOT_TOOLS_STDERR_CAPTURE_H_

#include <string>

// While alive, file descriptor 2 writes into a temporary file; finish()
// (or the destructor) restores it. Not nestable.
class STDERR_CAPTURE {
 public:
  STDERR_CAPTURE();
  ~STDERR_CAPTURE();
  STDERR_CAPTURE(const STDERR_CAPTURE&) = delete;
  STDERR_CAPTURE& operator=(const STDERR_CAPTURE&) = delete;

  // Restores standard error and returns everything written meanwhile.
  std::string finish();

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

#endif  // VMPILOT_TOOLS_STDERR_CAPTURE_H_
