// A command runner for the fuzz targets: every VBoxManage call "prints" the
// same text, so that the VM record's own readers see the fuzz input exactly
// where they would see VirtualBox's output. No process is ever started.
#ifndef VMPILOT_FUZZ_CANNED_RUNNER_H_
#define VMPILOT_FUZZ_CANNED_RUNNER_H_

#include <string>

#include "vm/vbm_runner.h"

struct CANNED_RUNNER : PROCESS_RUNNER {
  std::string answer;

  int run(const VBM_ARGS&, int, bool (*)(), std::string& output, int& error_number) override {
    output = answer;
    error_number = 0;
    return 0;
  }
};

#endif  // VMPILOT_FUZZ_CANNED_RUNNER_H_
