#include "driver/triggers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "driver/end_record.h"
#include "driver/shared_names.h"
#include "sys/clock.h"
#include "sys/files.h"
#include "sys/job_end.h"
#include "sys/log_prefix.h"
#include "xml/error_text.h"

namespace {

// Seconds between the first sight of the completion trigger and the end.
constexpr double kCompletionGrace = 60;

}  // namespace

void emit_periodic_trickle(DRIVER_STATE& state) {
  if (state.trickle_interval > state.run_seconds - state.last_trickle_at) return;
  state.last_trickle_at = state.run_seconds;
  char prefix[256];
  fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", log_prefix(prefix, sizeof(prefix)));
  char text[512];
  snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", state.last_trickle_at);
  int result = zoren_send_trickle_up("cpu_time", text);
  if (result) {
    fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n",
            log_prefix(prefix, sizeof(prefix)), result);
  }
}

int read_trigger_file(const char* path, std::string& content) {
  content.clear();
  // O_NONBLOCK: opening a FIFO the guest planted must not wait for a writer.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -108;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -108;
  }
  if (info.st_size > static_cast<off_t>(kMaxTriggerBytes)) {
    close(fd);
    return -101;
  }
  // The file may still grow while it is read; the limit holds regardless.
  char buffer[4096];
  int result = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -104;
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxTriggerBytes) {
      result = -101;
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (result) {
    content.clear();
    return result;
  }
  // The text goes on as a C string; it ends at the first NUL as a loaded file does.
  content.resize(content.find('\0') == std::string::npos ? content.size() : content.find('\0'));
  return 0;
}

void scan_trickle_triggers(const VBOX_MACHINE& vm) {
  char prefix[256];
  for (const std::string& name : vm.trickle_triggers) {
    std::string path = shared_path(name);
    struct stat info;
    // lstat: a link the guest left, even a dangling one, is handled (and
    // removed) like any other trigger, never followed.
    if (lstat(path.c_str(), &info) != 0) continue;
    std::string content;
    if (read_trigger_file(path.c_str(), content) != 0) {
      fprintf(stderr, "%s can't read trickle trigger file %s\n", log_prefix(prefix, sizeof(prefix)),
              name.c_str());
    } else {
      int result = zoren_send_trickle_up(name.c_str(), content.c_str());
      if (result) {
        fprintf(stderr, "%s zoren_send_trickle_up() failed: %s\n",
                log_prefix(prefix, sizeof(prefix)), error_text(result));
      } else {
        fprintf(stderr, "%s sent trickle-up of variety %s\n", log_prefix(prefix, sizeof(prefix)),
                name.c_str());
      }
    }
    // remove_file() takes a dangling link for a missing file, so links go
    // directly. A directory cannot be unlinked; it stays, and is reported
    // again.
    if (S_ISLNK(info.st_mode)) {
      unlink(path.c_str());
    } else if (!S_ISDIR(info.st_mode)) {
      remove_file(path.c_str());
    }
  }
}

void watch_completion_trigger(DRIVER_STATE& state, VBOX_MACHINE& vm) {
  if (state.completion_seen_at != 0) {
    if (monotonic_seconds() > state.completion_seen_at + kCompletionGrace) {
      tear_down_for_end(vm, 0);
      vm.dump_failure_logs(true);
      zoren_set_end_reason(JOB_END_COMPLETE, "the guest wrote the completion trigger file");
      zoren_finish(0);
    }
    return;
  }
  std::string path = shared_path(vm.completion_trigger_file);
  if (path_exists(path.c_str())) state.completion_seen_at = monotonic_seconds();
}
