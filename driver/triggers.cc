#include "driver/triggers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "api/zoren_api.h"
#include "codes/error_text.h"
#include "codes/job_end.h"
#include "job/shared_names.h"
#include "sys/clock.h"
#include "sys/files.h"
#include "sys/log_prefix.h"
#include "sys/no_follow.h"

namespace {

// Seconds between the first sight of the completion trigger and the end.
constexpr double kCompletionGrace = 60;

// Triggers left in "shared" because the trickle-up queue was full, said once.
std::set<std::string> triggers_held;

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

namespace {

// Reads an opened trigger file (closing it) within the limit.
int read_opened_trigger(int fd, std::string& content) {
  int result = read_bounded(fd, kMaxTriggerBytes, content);
  close(fd);
  if (result) return result;
  // The text goes on as a C string; it ends at the first NUL as a loaded file does.
  content.resize(content.find('\0') == std::string::npos ? content.size() : content.find('\0'));
  return 0;
}

int read_trigger_at(int shared_fd, const char* name, std::string& content) {
  content.clear();
  int fd;
  if (open_file_at(shared_fd, name, true, fd) != 0) return kErrFopen;
  return read_opened_trigger(fd, content);
}

}  // namespace

int read_trigger_file(const char* path, std::string& content) {
  content.clear();
  int fd;
  if (open_file_no_follow(path, true, fd) != 0) return kErrFopen;
  return read_opened_trigger(fd, content);
}

void scan_trickle_triggers(const VBOX_MACHINE& vm) {
  if (vm.job.trickle_triggers.empty()) return;
  // A "shared" that is a link or no directory is not used at all.
  int shared_fd;
  if (open_directory_no_follow(kSharedDir, shared_fd) != 0) return;
  char prefix[256];
  for (const std::string& name : vm.job.trickle_triggers) {
    struct stat info;
    // A link the guest left, even a dangling one, is handled (and removed)
    // like any other trigger, never followed.
    if (fstatat(shared_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string content;
    if (read_trigger_at(shared_fd, name.c_str(), content) != 0) {
      fprintf(stderr, "%s can't read trickle trigger file %s\n", log_prefix(prefix, sizeof(prefix)),
              name.c_str());
    } else {
      int result = zoren_send_trickle_up(name.c_str(), content.c_str());
      if (result == kErrBufferOverflow) {
        // Kept for a later scan, which sends it once there is room.
        if (triggers_held.insert(name).second) {
          fprintf(stderr,
                  "%s Trickle-up queue full: trigger file %s stays in shared until there is "
                  "room.\n",
                  log_prefix(prefix, sizeof(prefix)), name.c_str());
        }
        continue;
      }
      triggers_held.erase(name);
      if (result) {
        fprintf(stderr, "%s zoren_send_trickle_up() failed: %s\n",
                log_prefix(prefix, sizeof(prefix)), error_text(result));
      } else {
        // "sent" follows when its notice is posted.
        fprintf(stderr, "%s queued trickle-up of variety %s\n", log_prefix(prefix, sizeof(prefix)),
                name.c_str());
      }
    }
    // A directory cannot be unlinked; it stays, and is reported again.
    if (!S_ISDIR(info.st_mode)) unlinkat(shared_fd, name.c_str(), 0);
  }
  close(shared_fd);
}

JOB_END completion_end() {
  JOB_END end =
      finish_end(kJobEndComplete, "the guest wrote the completion trigger file", kExitSuccess);
  end.tear_down = kTearDownRemove;
  end.logs = kEndLogsAll;
  return end;
}

JOB_END watch_completion_trigger(DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  if (state.completion_seen_at != 0) {
    if (monotonic_seconds() > state.completion_seen_at + kCompletionGrace) return completion_end();
    return JOB_END();
  }
  int shared_fd;
  if (open_directory_no_follow(kSharedDir, shared_fd) != 0) return JOB_END();
  struct stat info;
  if (fstatat(shared_fd, vm.job.completion_trigger_file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    state.completion_seen_at = monotonic_seconds();
  }
  close(shared_fd);
  return JOB_END();
}
