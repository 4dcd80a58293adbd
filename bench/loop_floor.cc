// loop_floor: what any program in vmpilot's place must spend, built from
// the same runtime. Started by the test client as the task, it starts the
// client API exactly as vmpilot does (the 0.1 s timer thread, heartbeats
// and the once-a-second status of the timer thread) and then, once a second for SECONDS, does only
// what the run loop cannot do without: one run of the stand-in VBoxManage (spawn, collect its
// output, wait), one stat of the VM log, one status report, and every tenth second the CPU time of
// a process tree. With
// --timers-only it does none of the per-second work: the runtime alone.
//
//   loop_floor --seconds=N [--timers-only] --vboxmanage=PATH --log=PATH
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "api/zoren_api.h"
#include "bench/bare_spawn.h"
#include "bench/measure.h"
#include "bench/showvminfo_answer.h"
#include "codes/error_codes.h"
#include "sys/clock.h"
#include "sys/process_tree.h"

extern char** environ;

namespace {

// Stands for the VM process whose tree the loop sums.
pid_t start_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = int_option(argc, argv, "seconds", 60);
  bool loop_work = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--timers-only") != 0) continue;
    loop_work = false;
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  std::string vboxmanage = text_option(argc, argv, "vboxmanage", "VBoxManage");
  std::string log = text_option(argc, argv, "log", "VBox.log");
  if (argc > 1) {
    fprintf(stderr, "usage: loop_floor --seconds=N [--timers-only] --vboxmanage=PATH --log=PATH\n");
    return 2;
  }
  API_OPTIONS options;
  options.slot_owner = 1;
  options.watch_heartbeat = 1;
  options.obey_control = 1;
  zoren_start_api(options);

  pid_t sleeper = loop_work ? start_sleeper() : 0;
  static char quiet[] = "-q";
  static char query[] = "showvminfo";
  static char name[sizeof kBenchVmName];
  static char readable[] = "--machinereadable";
  memcpy(name, kBenchVmName, sizeof name);
  char* command[] = {vboxmanage.data(), quiet, query, name, readable, nullptr};
  std::string output;
  double cpu = 0;
  for (int pass = 1; pass <= seconds; ++pass) {
    double started = now_seconds();
    if (loop_work) {
      if (!bare_spawn(command, environ, output) || output != kShowvminfoAnswer) {
        fprintf(stderr, "loop_floor: the stand-in VBoxManage gave no answer\n");
        zoren_finish(1);
      }
      struct stat st;
      stat(log.c_str(), &st);
      if (pass % 10 == 0) cpu = tree_cpu_seconds(sleeper);
      zoren_report_basic_status(cpu, 0, static_cast<double>(pass) / seconds);
    }
    double rest = 1 - (now_seconds() - started);
    if (rest > 0) sleep_seconds(rest);
  }
  if (sleeper > 0) kill(sleeper, SIGKILL);
  zoren_finish(kExitSuccess);
}
