/*
 * Gathers what is known about the process's end while the task runs and puts it into one closing
 * line on standard error. The setters and note functions fill end_state; write_end_line formats
 * it, falling back on default_reason, the time since start and the process's CPU time where
 * nothing was given. The tick handler has its own writer, which uses just the noted timer reason
 * and the status. Both writers claim the same flag, so the first one writes the line and anything
 * noted later is not shown.
 */
#include "api/end_line.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "api/api_state.h"
#include "codes/job_end.h"
#include "sys/clock.h"
#include "sys/signal_safe_write.h"
#include "xml/strings.h"

namespace {

struct END_STATE {
  int reason = kJobEndUnset;
  char detail[256] = "";
  bool finish_called = false;
  int restart_delay = -1;
  int checkpoints = 0;
  int trickle_ups_left = 0;
  double started_at = 0;
  const double* run_seconds = nullptr;
  const double* cpu_seconds = nullptr;
  // Stored for the timer thread's exit and read in the worker's signal handler, hence atomic and
  // kept apart from `reason`.
  std::atomic<int> timer_reason{kJobEndUnset};
  std::atomic<bool> written{false};
};

END_STATE end_state;

// Seconds as the line shows them: whole seconds from 10 s on, one decimal
// below; a value that is not finite shows as 0.
std::string seconds_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char text[64];
  if (seconds >= 10) {
    snprintf(text, sizeof text, "%.0f", seconds);
  } else {
    // The branch is chosen before rounding, so 9.96 shows as "10.0" while 10 shows as "10".
    snprintf(text, sizeof text, "%.1f", seconds);
  }
  return text;
}

// The reason of an end with none given, from the way the process leaves.
int default_reason() {
  // A delay of 0 still counts as a temporary exit; -1 means none was called.
  if (end_state.restart_delay >= 0) return kJobEndTemporaryExit;
  if (end_state.finish_called) return kJobEndFinished;
  return kJobEndUnset;
}

}  // namespace

void zoren_set_end_reason(int reason, const char* detail) {
  end_state.reason = reason;
  // A null detail clears the one stored earlier, so an old detail does not end up beside a new
  // reason.
  bounded_copy(end_state.detail, detail ? detail : "", sizeof end_state.detail);
}

void zoren_watch_job_times(const double* run_seconds, const double* cpu_seconds) {
  end_state.run_seconds = run_seconds;
  end_state.cpu_seconds = cpu_seconds;
}

int zoren_end_by_return(int status) {
  write_end_line(status);
  return status;
}

std::string format_end_line(const END_LINE_FIELDS& fields) {
  std::string line = kJobEndedMarker;
  line += job_end_words(fields.reason);
  if (!fields.detail.empty()) {
    // The detail may quote texts from elsewhere; keep the line one line.
    line += " (";
    for (char c : fields.detail) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += ")";
  }
  if (fields.restart_delay >= 0) {
    line += "; restart in " + std::to_string(fields.restart_delay) + " s";
  }
  line += "; exit status " + std::to_string(fields.status);
  // The client gets the low byte: -148 & 0xff is 108. For 256 that byte is 0, which would look
  // like success, so it becomes 1.
  int client_status = client_exit_status(fields.status);
  if (client_status != fields.status) {
    line += " (the client sees " + std::to_string(client_status) + ")";
  }
  line += "; run time " + seconds_text(fields.run_seconds) + " s";
  line += "; CPU time " + seconds_text(fields.cpu_seconds) + " s";
  line += "; " + std::to_string(fields.checkpoints) +
          (fields.checkpoints == 1 ? " checkpoint" : " checkpoints");
  if (fields.trickle_ups_left > 0) {
    line += "; " + std::to_string(fields.trickle_ups_left) +
            (fields.trickle_ups_left == 1 ? " trickle-up" : " trickle-ups") + " not delivered";
  }
  return line + "\n";
}

void note_end_start_time() { end_state.started_at = monotonic_seconds(); }

void reset_end_line() {
  end_state.reason = kJobEndUnset;
  end_state.detail[0] = '\0';
  end_state.finish_called = false;
  end_state.restart_delay = -1;
  end_state.checkpoints = 0;
  end_state.trickle_ups_left = 0;
  end_state.started_at = now_seconds();
  end_state.timer_reason = kJobEndUnset;
  end_state.written = false;
}

void note_checkpoint_completed() { end_state.checkpoints += 1; }

void note_finish_called() { end_state.finish_called = true; }

void note_temporary_exit_called(int delay_seconds) { end_state.restart_delay = delay_seconds; }

void note_exit_from_timer(int reason) { end_state.timer_reason.store(reason); }

void note_trickle_ups_left(int count) { end_state.trickle_ups_left = count; }

void note_signal_during_finish(int signal) {
  // Taken before zoren_set_end_reason below overwrites the reason. The new text is built in a
  // separate string because it quotes the old detail, which that call replaces.
  int earlier = end_state.reason != kJobEndUnset ? end_state.reason : default_reason();
  std::string detail = "signal " + std::to_string(signal) + " during the finish of: ";
  detail += job_end_words(earlier);
  // With signal 15, reason kJobEndComplete and detail "x", the result is "signal 15 during the
  // finish of: job complete, x".
  if (end_state.detail[0] != '\0') detail += std::string(", ") + end_state.detail;
  zoren_set_end_reason(kJobEndSignalled, detail.c_str());
}

void write_end_line(int status) {
  // The exchange tests and claims in one step: a tick handler that interrupts the worker after
  // this point finds the flag set and writes no second line.
  if (end_state.written.exchange(true)) return;
  END_LINE_FIELDS fields;
  fields.reason = end_state.reason != kJobEndUnset ? end_state.reason : default_reason();
  fields.detail = end_state.detail;
  fields.restart_delay = end_state.restart_delay;
  fields.status = status;
  fields.run_seconds =
      end_state.run_seconds ? *end_state.run_seconds : monotonic_seconds() - end_state.started_at;
  fields.cpu_seconds = end_state.cpu_seconds ? *end_state.cpu_seconds : timer_cpu_time();
  fields.checkpoints = end_state.checkpoints;
  fields.trickle_ups_left = end_state.trickle_ups_left;
  char prefix[256];
  std::string line = format_end_line(fields);
  fprintf(stderr, "%s %s", api_time_prefix(prefix, sizeof prefix), line.c_str());
}

void write_end_line_from_tick(int status) {
  if (end_state.written.exchange(true)) return;
  // The pieces go out one by one, since building a std::string could allocate while the
  // interrupted worker is itself inside the allocator.
  write_stderr_text(kJobEndedMarker);
  write_stderr_text(job_end_words(end_state.timer_reason.load()));
  write_stderr_text("; exit status ");
  write_stderr_decimal(status);
  if (client_exit_status(status) != status) {
    write_stderr_text(" (the client sees ");
    write_stderr_decimal(client_exit_status(status));
    write_stderr_text(")");
  }
  write_stderr_text("\n");
}
