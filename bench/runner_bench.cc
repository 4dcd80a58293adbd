// Command-runner benchmark: the VM state query through
// VBOX_MACHINE::vbm_command against the cheapest way to run the same
// program and collect its output (posix_spawnp, a pipe, read, waitpid) and
// against the shell pipe of popen ("/bin/sh -c"). The program is the
// stand-in VBoxManage, first on PATH.
//
// Usage: runner_bench [--calls=N] [--rounds=R] [--rows=FILE]
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/bare_spawn.h"
#include "bench/measure.h"
#include "bench/showvminfo_answer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

extern char** environ;

namespace {

// One state query; false when it failed or printed something else than the
// fixed answer.
using QUERY = std::function<bool()>;

bool answer_is_right(const std::string& output) { return output == kShowvminfoAnswer; }

// The query exactly as the run loop makes it.
bool runner_query(VBOX_MACHINE& vm) {
  VBM_ARGS command{"showvminfo", kBenchVmName, "--machinereadable"};
  std::string output;
  int rc = vm.vbm_command(command, output, "VM state",
                          {.report_errors = false, .retry_failures = false, .trace = false});
  return rc == 0 && answer_is_right(output);
}

// The least a caller must do: start the program found on PATH with its
// standard output and error on a pipe, read to end of file, wait for it.
bool bare_query() {
  static char program[] = "VBoxManage";
  static char quiet[] = "-q";
  static char query[] = "showvminfo";
  static char name[sizeof kBenchVmName];
  static char readable[] = "--machinereadable";
  memcpy(name, kBenchVmName, sizeof name);
  char* argv[] = {program, quiet, query, name, readable, nullptr};
  std::string output;
  return bare_spawn(argv, environ, output) && answer_is_right(output);
}

// The same command line run by a shell through popen.
bool shell_query() {
  std::string line =
      std::string("VBoxManage -q showvminfo ") + kBenchVmName + " --machinereadable 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return false;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return answer_is_right(output);
}

struct FORM {
  const char* name;
  QUERY query;
  std::vector<double> cpu_per_call;
  std::vector<double> own_cpu_per_call;  // the caller's share
  std::vector<double> wall_per_call;
};

// One round: `calls` queries of every form, the forms taking turns call by
// call (in turning order, so none always follows the same other) so that
// each sees the same moments of the machine's load. Records
// each form's cost per call; false when a query failed.
bool run_round(std::vector<FORM>& forms, int calls) {
  std::vector<COST_SAMPLE> spent(forms.size());
  for (int i = 0; i < calls; ++i) {
    for (size_t k = 0; k < forms.size(); ++k) {
      size_t f = (i + k) % forms.size();
      COST_SAMPLE start = cost_now();
      if (!forms[f].query()) {
        fprintf(stderr, "runner_bench: the %s query failed or gave a wrong answer\n",
                forms[f].name);
        return false;
      }
      COST_SAMPLE cost = cost_since(start);
      spent[f].cpu_seconds += cost.cpu_seconds;
      spent[f].own_cpu_seconds += cost.own_cpu_seconds;
      spent[f].wall_seconds += cost.wall_seconds;
    }
  }
  for (size_t f = 0; f < forms.size(); ++f) {
    forms[f].cpu_per_call.push_back(spent[f].cpu_seconds / calls);
    forms[f].own_cpu_per_call.push_back(spent[f].own_cpu_seconds / calls);
    forms[f].wall_per_call.push_back(spent[f].wall_seconds / calls);
  }
  return true;
}

// Puts the stand-in first on PATH and works in a fresh directory, so that
// nothing the runner might write lands in the source tree.
bool prepare_environment(const TEMP_DIR& work_dir, WORKING_DIR_SCOPE& working_dir) {
  const char* old_path = getenv("PATH");
  std::string path = std::string(BENCH_BIN_DIR) + ":" + (old_path ? old_path : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  return !work_dir.path.empty() && working_dir.enter(work_dir.path);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = int_option(argc, argv, "calls", 50);
  int rounds = int_option(argc, argv, "rounds", 21);
  FILE* rows = open_rows(argc, argv);
  if (!rows || argc > 1) {
    fprintf(stderr, "usage: runner_bench [--calls=N] [--rounds=R] [--rows=FILE]\n");
    return 2;
  }
  TEMP_DIR work_dir("vmpilot_runner_bench");
  WORKING_DIR_SCOPE working_dir;
  if (!prepare_environment(work_dir, working_dir)) {
    perror("runner_bench: temporary directory");
    return 1;
  }

  VBOX_MACHINE vm;
  std::vector<FORM> forms = {
      {"vbm_command", [&vm] { return runner_query(vm); }, {}, {}, {}},
      {"posix_spawnp loop", bare_query, {}, {}, {}},
      {"popen shell pipe", shell_query, {}, {}, {}},
  };
  // A warm-up round, which also proves that every form answers right.
  bool ok = run_round(forms, 10);
  for (FORM& form : forms) {
    form.cpu_per_call.clear();
    form.own_cpu_per_call.clear();
    form.wall_per_call.clear();
  }
  for (int round = 0; ok && round < rounds; ++round) ok = run_round(forms, calls);
  working_dir.leave();
  work_dir.remove();
  if (!ok) return 1;

  printf("Command runner: %d rounds of %d state queries per form (median per call)\n", rounds,
         calls);
  printf("  %-20s %12s %14s %12s\n", "form", "CPU", "of which own", "wall");
  for (const FORM& form : forms) {
    printf("  %-20s %12s %14s %12s\n", form.name, per_call_text(median(form.cpu_per_call)).c_str(),
           per_call_text(median(form.own_cpu_per_call)).c_str(),
           per_call_text(median(form.wall_per_call)).c_str());
  }
  fflush(stdout);

  // Each ratio is the median of the rounds' ratios: forms measured side by
  // side share the machine's load of the moment.
  const FORM& runner = forms[0];
  // CPU: the runner and VBoxManage together within 0.9 times the bare
  // spawn's (the runner's own spawn does less in the child); wall time
  // within 1.05 times; both below the shell form.
  const RATIO_GOAL cpu_within_bare{0.9, false};
  const RATIO_GOAL wall_within_bare{1.05, false};
  const RATIO_GOAL below_shell{1.0, true};
  for (size_t reference = 1; reference < forms.size(); ++reference) {
    const FORM& other = forms[reference];
    bool bare = reference == 1;
    const char* against = bare ? "posix_spawnp loop" : "popen shell";
    std::vector<double> cpu_ratios, wall_ratios;
    for (size_t round = 0; round < runner.cpu_per_call.size(); ++round) {
      cpu_ratios.push_back(runner.cpu_per_call[round] / other.cpu_per_call[round]);
      wall_ratios.push_back(runner.wall_per_call[round] / other.wall_per_call[round]);
    }
    print_row(rows, std::string("runner CPU/call vs ") + against,
              per_call_text(median(runner.cpu_per_call)), per_call_text(median(other.cpu_per_call)),
              median(cpu_ratios), bare ? cpu_within_bare : below_shell);
    print_row(rows, std::string("runner wall/call vs ") + against,
              per_call_text(median(runner.wall_per_call)),
              per_call_text(median(other.wall_per_call)), median(wall_ratios),
              bare ? wall_within_bare : below_shell);
  }
  if (rows != stdout) fclose(rows);
  return 0;
}
