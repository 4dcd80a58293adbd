#include "driver/progress_steps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/zoren_api.h"
#include "codes/job_end.h"
#include "driver/client_requests.h"
#include "driver/progress_file.h"
#include "driver/task_end.h"
#include "sys/clock.h"
#include "sys/log_prefix.h"
#include "sys/no_follow.h"
#include "sys/result_codes.h"

void poll_fraction_file(double& fraction, const JOB_DESCRIPTION& job) {
  // The file may lie in "shared", where the guest could put a link, a hard
  // link to a host file, a FIFO or a device in its place: only a regular
  // file of one name, reached without links, is read, without blocking.
  int fd;
  if (open_file_no_follow(job.fraction_done_filename.c_str(), true, fd) != 0) return;
  // Only the end of the file matters; a shorter file is read whole.
  std::string tail;
  int result = read_tail(fd, 32, tail);
  close(fd);
  if (result) return;
  double candidate = 0;
  size_t begin = 0;
  while (begin < tail.size()) {
    size_t end = tail.find('\n', begin);
    if (end == std::string::npos) end = tail.size();
    // Each line as a C string, as a line reader would hand it on.
    std::string line = tail.substr(begin, end - begin);
    double value;
    if (sscanf(line.c_str(), "%lf", &value) == 1) candidate = value;
    begin = end + 1;
  }
  // "nan" reads as a number too; it counts as no progress.
  if (!(candidate >= 0)) candidate = 0;
  if (candidate > 1) candidate = 1;
  fraction = candidate;
}

void update_cpu_time(DRIVER_STATE& state, VBOX_MACHINE& vm) {
  state.cpu_seconds = vm.sample_cpu_time() + state.cpu_seconds_at_start;
}

void report_progress(DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  if (vm.job.job_duration != 0) {
    state.fraction_done = state.run_seconds / vm.job.job_duration;
  } else if (!vm.job.fraction_done_filename.empty()) {
    poll_fraction_file(state.fraction_done, vm.job);
  }
  if (state.fraction_done > 1) state.fraction_done = 1;
  zoren_report_basic_status(state.cpu_seconds, state.checkpoint_mark, state.fraction_done);
}

void print_status_block(DRIVER_STATE& state, const VBOX_MACHINE& vm,
                        const TASK_INIT_DATA& init_data) {
  if (state.run_seconds - state.last_report_at < kStatusBlockInterval) return;
  state.last_report_at = state.run_seconds;
  char prefix[256];
  if (vm.job.job_duration != 0) {
    fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", log_prefix(prefix, sizeof(prefix)),
            vm.job.job_duration);
  }
  if (state.run_seconds != 0) {
    fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", log_prefix(prefix, sizeof(prefix)),
            state.run_seconds);
  }
  fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", log_prefix(prefix, sizeof(prefix)),
          state.cpu_seconds);
  if (init_data.global_preferences.daily_xfer_limit_mb != 0) {
    fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n",
            log_prefix(prefix, sizeof(prefix)), state.bytes_sent);
    fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n",
            log_prefix(prefix, sizeof(prefix)), state.bytes_received);
  }
}

bool checkpoint_due(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  return state.run_seconds >=
         vm.job.minimum_checkpoint_interval + state.checkpoint_mark + state.checkpoint_offset;
}

JOB_END checkpoint_failure_end(int result) {
  JOB_END end =
      temporary_end(kJobEndCheckpointFailed, "snapshot result " + result_code_text(result),
                    kRetryLater, "VM job unmanageable, restarting later.");
  end.message = {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (" +
                 std::to_string(result) + ")\n"};
  std::string code_line = result_code_line(result, "");
  if (!code_line.empty()) end.message.push_back(code_line);
  end.tear_down = kTearDownPowerOff;
  return end;
}

JOB_END checkpoint_step(DRIVER_STATE& state, VBOX_MACHINE& vm) {
  if (!checkpoint_due(state, vm)) return JOB_END();
  // A true answer opens the API's critical section; only
  // zoren_checkpoint_done() or the end of the process closes it.
  if (!zoren_should_checkpoint()) return JOB_END();
  if (state.checkpoint_offset > 0) state.checkpoint_offset = 0;
  int result = vm.take_snapshot(state.run_seconds);
  if (result) {
    // A snapshot cut short by a quit, an abort or a stop signal ends as these do.
    JOB_END stop = client_stop_end(read_client_requests(), true);
    return stop.ends ? stop : checkpoint_failure_end(result);
  }
  state.checkpoint_mark = state.run_seconds;
  save_progress_file(state.run_seconds, state.cpu_seconds, vm);
  // A quit or abort that came while the snapshot was taken would end the
  // process inside zoren_checkpoint_done() with the VM still running (and,
  // after an abort, registered for good): act on it first, as the loop does.
  JOB_END stop = client_stop_end(read_client_requests(), true);
  if (stop.ends) return stop;
  zoren_checkpoint_done();
  return JOB_END();
}

void byte_counter_step(DRIVER_STATE& state, VBOX_MACHINE& vm, const TASK_INIT_DATA& init_data) {
  if (init_data.global_preferences.daily_xfer_limit_mb != 0 && vm.job.enable_network &&
      !vm.is_paused) {
    state.bytes_poll_countdown -= 1;
    if (state.bytes_poll_countdown <= 0) {
      state.bytes_poll_countdown = kBytePollPasses;
      double total = state.bytes_sent;
      if (vm.read_bytes_sent(total) == 0 && total != state.bytes_sent) {
        state.bytes_sent = total;
        state.bytes_report_pending = true;
      }
      total = state.bytes_received;
      if (vm.read_bytes_received(total) == 0 && total != state.bytes_received) {
        state.bytes_received = total;
        state.bytes_report_pending = true;
      }
    }
  }
  if (state.bytes_report_pending &&
      zoren_report_status(state.run_seconds, state.checkpoint_mark, state.fraction_done,
                          vm.vm_process_id, state.bytes_sent, state.bytes_received) == 0) {
    state.bytes_report_pending = false;
  }
}

double pacing_step(DRIVER_STATE& state, const VBOX_MACHINE& vm, const CLIENT_REQUESTS& requests) {
  double now = monotonic_seconds();
  if (state.pass_start < 0) state.pass_start = now;
  double elapsed = now - state.pass_start;
  double counted;
  if (elapsed < 0 || elapsed > 60) {
    state.pass_start = now + 1;
    sleep_until_monotonic(state.pass_start);
    counted = 1;
  } else if (elapsed < 1) {
    state.pass_start += 1;
    sleep_until_monotonic(state.pass_start);
    counted = 1;
  } else {
    state.pass_start = now;
    counted = elapsed;
  }
  if (requests.suspend || vm.is_paused) return 0;
  state.run_seconds += counted;
  return counted;
}
