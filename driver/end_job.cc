/*
 * Carries out an end in one fixed sequence: first messages, work on the VM, pause, later messages
 * and explanation, then the exit. Control never comes back to the caller. A removal may yield a
 * replacement end, which re-enters carry_out and exits from there, so the remaining steps of the
 * first end are dropped.
 */
#include "driver/end_job.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "api/end_line.h"
#include "api/zoren_api.h"
#include "codes/error_codes.h"
#include "driver/end_record.h"
#include "driver/progress_file.h"
#include "sys/clock.h"
#include "sys/log_prefix.h"

namespace {

// Each piece after the prefix, in one write.
void print_lines(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return;
  char prefix[256];
  log_prefix(prefix, sizeof(prefix));
  std::string text;
  for (const std::string& piece : pieces) text += std::string(prefix) + " " + piece;
  fputs(text.c_str(), stderr);
}

void print_explanation(const std::string& explanation) {
  if (explanation.empty()) return;
  char prefix[256];
  fprintf(stderr, "%s\n%s", log_prefix(prefix, sizeof(prefix)), explanation.c_str());
}

void print_logs(VBOX_MACHINE& vm, int logs) {
  if (logs != kEndLogsNone) vm.dump_failure_logs(logs == kEndLogsAll);
}

void tear_down(const JOB_END& end, VBOX_MACHINE& vm, const DRIVER_STATE* state) {
  switch (end.tear_down) {
    case kTearDownPowerOff:
      vm.power_off();
      break;
    // Relies on is_live being current, which is why an end using this choice can ask for
    // refresh_first.
    case kTearDownPowerOffIfLive:
      if (vm.is_live) vm.power_off();
      break;
    case kTearDownRemove: {
      JOB_END instead = tear_down_for_end(vm, end.status, end.write_output);
      // Does not return when there is a replacement. A stop signal's end, for example, only powers
      // the VM off if live, so it does not come back to this case.
      if (instead.ends) carry_out(instead, &vm, state);
      break;
    }
    default:
      break;
  }
}

[[noreturn]] void leave(const JOB_END& end) {
  zoren_set_end_reason(end.reason, end.detail.c_str());
  if (end.kind == kJobEndKindReturn) exit(zoren_end_by_return(end.status));
  if (end.kind != kJobEndKindTemporary) zoren_finish(end.status);
  // Returns only when the marker could not be written, for example with -108; the code below then
  // still ends the process.
  int result = zoren_temporary_exit(
      end.delay_seconds, end.has_restart_reason ? end.restart_reason.c_str() : nullptr, end.notice);
  if (end.say_unrecorded) {
    char prefix[256];
    fprintf(stderr, "%s Could not record the temporary exit (%d); exiting anyway.\n",
            log_prefix(prefix, sizeof(prefix)), result);
  }
  // Carrying on would run a job whose VM was just powered off.
  api_exit(end.status);
}

}  // namespace

void carry_out(const JOB_END& end, VBOX_MACHINE* vm, const DRIVER_STATE* state) {
  print_lines(end.message);
  if (vm) {
    if (end.report_process_id && state && vm->vm_process_id != 0) {
      zoren_report_status(state->cpu_seconds, state->checkpoint_mark, state->fraction_done,
                          vm->vm_process_id, state->bytes_sent, state->bytes_received);
    }
    if (end.refresh_first) vm->refresh_state(false);
    if (end.restore_priority) vm->restore_priority();
    if (end.logs_before_tear_down) print_logs(*vm, end.logs);
    tear_down(end, *vm, state);
    // Runs after the tear-down, so progress is not saved here when a replacement end has taken
    // over.
    if (end.save_progress && state) save_progress_file(state->run_seconds, state->cpu_seconds, *vm);
  }
  if (end.pause_seconds > 0) sleep_seconds(end.pause_seconds);
  print_lines(end.message_after);
  print_explanation(end.explanation);
  if (vm && !end.logs_before_tear_down) print_logs(*vm, end.logs);
  leave(end);
}
