/*
 * Runs a shell command and reads its output to the end before pclose waits, so a full pipe cannot
 * stall the command.
 */
#include "testsupport/run_command.h"

#include <stdio.h>
#include <sys/wait.h>

int run_command(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
