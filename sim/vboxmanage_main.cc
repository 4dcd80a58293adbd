// The simulated VBoxManage: logs the call, then runs it (sim_commands.h).
#include <limits.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "sim/sim_commands.h"
#include "sim/sim_text.h"

// Logs each call twice, encoded in the calls log and as a time-stamped line in VBoxSVC.log, before
// run_command() runs it, so a call that fails is on record too. Output is collected in the context
// and printed only after the command returns. The command's status becomes the exit code.
int main(int argc, char** argv) {
  SIM_CONTEXT ctx;
  ctx.home = sim_home();
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ctx.bin_dir = n > 0 ? dir_name(std::string(self, n)) : ".";

  std::vector<std::string> call = {"VBoxManage"};
  for (int i = 1; i < argc; ++i) call.push_back(argv[i]);
  make_dirs(ctx.home);
  append_file(calls_log_path(ctx.home), encode_call(call) + "\n");

  size_t first = 1;
  while (first < call.size() && (call[first] == "-q" || call[first] == "--nologo")) ++first;
  // Leading -q and --nologo stay in the encoded call but are hidden from the command.
  ctx.args.assign(call.begin() + first, call.end());
  std::string summary;
  for (const std::string& a : ctx.args) summary += " " + a;
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  append_file(ctx.home + "/VBoxSVC.log",
              std::string(stamp) + " simulated service: VBoxManage" + summary + "\n");

  int status = run_command(ctx);
  for (const SIM_WARNING& w : ctx.leading) {
    FILE* stream = w.on_stderr ? stderr : stdout;
    fwrite(w.text.data(), 1, w.text.size(), stream);
    // Flushing each warning keeps their order when both streams share one target.
    fflush(stream);
  }
  fwrite(ctx.out.data(), 1, ctx.out.size(), stdout);
  fflush(stdout);
  fwrite(ctx.err.data(), 1, ctx.err.size(), stderr);
  return status;
}
