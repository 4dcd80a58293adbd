// A minimal VBoxManage for the command-runner benchmark: answers the state
// query of the benchmark VM with a fixed text and refuses everything else.
// It does as little as a program can, so that what the benchmark measures
// beyond it is the cost of starting it and collecting its output.
#include <string.h>
#include <unistd.h>

#include "bench/showvminfo_answer.h"

namespace {

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "-q") == 0 && strcmp(argv[2], "showvminfo") == 0 &&
      strcmp(argv[3], kBenchVmName) == 0 && strcmp(argv[4], "--machinereadable") == 0) {
    write_all(1, kShowvminfoAnswer, sizeof kShowvminfoAnswer - 1);
    return 0;
  }
  static const char refusal[] =
      "VBoxManage: error: the benchmark stand-in only answers the state query\n";
  write_all(2, refusal, sizeof refusal - 1);
  return 1;
}
