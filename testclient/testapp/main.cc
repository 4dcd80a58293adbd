// api_testapp: a stand-in task that calls the client API as the driver
// does, step by step as its arguments say, and logs what it sees to
// standard error (stderr.txt once the API has started). Driven by
// zoren_testclient in the process tests; never installed.
//
//   api_testapp [--fast-clock] [--self-suspend] STEP...
//
// Steps: obey SECONDS | report CPU CKPT FRACTION PID SENT RECEIVED |
// publish-url URL | publish-desktop ADDRESS | trickle VARIETY TEXT |
// checkpoint HOLD_SECONDS | sleep SECONDS | finish STATUS |
// temporary-exit DELAY REASON|- NOTICE(0/1) | segv.
// After the last step the task finishes with status 0.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "ipc/init_data.h"
#include "sys/clock.h"

namespace {

// Real waits, independent of the clock seam, so that --fast-clock speeds up
// only the runtime.
void real_sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double real_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One write per line, so that the runtime's own lines never split it.
void say(const char* format, const char* detail = "") {
  char prefix[256], text[512];
  snprintf(text, sizeof text, format, detail);
  fprintf(stderr, "%s testapp: %s\n", api_time_prefix(prefix, sizeof prefix), text);
}

void say_number(const char* what, double value) {
  char text[128];
  snprintf(text, sizeof text, "%s %g", what, value);
  say("%s", text);
}

// What the driver's run loop does with client_status, once per 0.1 s.
void obey(double seconds) {
  int suspended = 0, network = 0;
  double wss = client_status.wss;
  unsigned rereads_taken = 0;
  double until = real_now() + seconds;
  while (real_now() < until) {
    if (client_status.heartbeat_lost || client_status.quit_requested) {
      say(client_status.quit_requested ? "quit requested" : "heartbeat lost");
      zoren_temporary_exit(86400, nullptr, false);
    }
    if (client_status.abort_requested) {
      say("abort requested");
      zoren_finish(kExitAborted);
    }
    if (client_status.is_suspended != suspended) {
      suspended = client_status.is_suspended;
      say(suspended ? "suspended" : "resumed");
    }
    if (client_status.suspend_network != network) {
      network = client_status.suspend_network;
      say(network ? "network suspended" : "network resumed");
    }
    if (client_status.wss != wss) {
      wss = client_status.wss;
      say_number("wss", wss);
    }
    if (client_status.app_info_changes != rereads_taken) {
      rereads_taken = client_status.app_info_changes;
      int result = zoren_load_init_data();
      TASK_INIT_DATA data;
      zoren_get_init_data(data);
      say_number("reread result", result);
      say_number("reread checkpoint_period", data.checkpoint_period);
    }
    real_sleep(0.1);
  }
  char text[128];
  snprintf(text, sizeof text, "obey end suspended=%d network=%d", suspended, network);
  say("%s", text);
}

void wait_for_checkpoint(double hold) {
  double until = real_now() + 30;
  while (!zoren_should_checkpoint()) {
    if (real_now() > until) {
      say("no checkpoint within 30 s");
      zoren_finish(60);
    }
    real_sleep(0.05);
  }
  say("checkpoint begins");
  real_sleep(hold);
  say("checkpoint done");
  zoren_checkpoint_done();
  say("checkpoint returned");
}

void segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
  static SIMULATED_CLOCK fast_clock;
  API_OPTIONS options;
  options.slot_owner = 1;
  options.watch_heartbeat = 1;
  options.obey_control = 1;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--fast-clock") == 0) set_clock(&fast_clock);
    if (strcmp(argv[i], "--self-suspend") == 0) options.self_suspend = 1;
  }
  zoren_start_api(options);
  say(zoren_is_standalone() ? "standalone" : "connected");

  auto need = [&](int count) {
    if (i + count >= argc) {
      say("missing arguments for %s", argv[i]);
      zoren_finish(2);
    }
  };
  for (; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "obey") {
      need(1);
      obey(atof(argv[++i]));
    } else if (step == "report") {
      need(6);
      int result = zoren_report_status(atof(argv[i + 1]), atof(argv[i + 2]), atof(argv[i + 3]),
                                       atoi(argv[i + 4]), atof(argv[i + 5]), atof(argv[i + 6]));
      i += 6;
      say_number("report", result);
    } else if (step == "publish-url") {
      need(1);
      zoren_publish_graphics_url(argv[++i]);
    } else if (step == "publish-desktop") {
      need(1);
      zoren_publish_desktop_addr(argv[++i]);
    } else if (step == "trickle") {
      need(2);
      int result = zoren_send_trickle_up(argv[i + 1], argv[i + 2]);
      i += 2;
      say_number("trickle", result);
    } else if (step == "checkpoint") {
      need(1);
      wait_for_checkpoint(atof(argv[++i]));
    } else if (step == "sleep") {
      need(1);
      real_sleep(atof(argv[++i]));
    } else if (step == "finish") {
      need(1);
      zoren_finish(atoi(argv[++i]));
    } else if (step == "temporary-exit") {
      need(3);
      const char* reason = strcmp(argv[i + 2], "-") == 0 ? nullptr : argv[i + 2];
      int result = zoren_temporary_exit(atoi(argv[i + 1]), reason, atoi(argv[i + 3]) != 0);
      i += 3;
      say_number("temporary exit failed", result);
    } else if (step == "segv") {
      segfault();
    } else {
      say("unknown step %s", step.c_str());
      zoren_finish(2);
    }
  }
  zoren_finish(kExitSuccess);
}
