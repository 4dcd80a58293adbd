// VBOX_MACHINE's VBoxManage calls: one run, the retry policy, the trace
// files and the error report.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "codes/error_codes.h"
#include "sys/own_file.h"
#include "sys/result_codes.h"
#include "vm/message_prefix.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

// One write, so that concurrent writers never interleave inside a record.
void append_to_file(const std::string& name, const std::string& text) {
  int fd;
  if (open_own_file(name.c_str(), kOwnFileAppend, fd) != 0) return;
  size_t done = 0;
  // A short write continues at offset done and an interrupted one is repeated. Any other error
  // ends the loop with the rest of the text dropped and the caller not told.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  close(fd);
}

// marker must be part of text: that is how a later retry finds the note already there, so six
// locked attempts still give one note.
void append_note(std::string& notes, const char* marker, const char* text) {
  if (notes.find(marker) == std::string::npos) notes += text;
}

}  // namespace

// vbm_command retries these codes even with retry_failures off, and reports them to service_lost
// once the retries run out.
bool vbm_service_unreachable(int code) {
  return code == kVbmServiceUnreachable || code == kVbmFactoryNotRegistered ||
         code == kVbmSocketFail;
}

// Runs the command once. A failure of the runner itself comes back first, then a code found in the
// printed text; the exit status counts only when the text holds no code.
int VBOX_MACHINE::vbm_popen(const std::vector<std::string>& command, std::string& output,
                            int timeout_seconds) {
  output.clear();
  // The note is a member and outlives the call, so without this an earlier command's note would
  // show up in the next trace record.
  vbm_exit_note.clear();
  int error_number = 0;
  PROCESS_RUNNER* runner = context.runner;
  int rc = runner->run(command, timeout_seconds, context.stop_requested, output, error_number);
  if (rc == kErrFopen) {
    tell("%s vbm_popen popen failed! errno = %d\n", vm_message_prefix().c_str(), error_number);
    return kErrFopen;
  }
  if (rc != 0) return rc;
  rc = vbm_result_code(output);
  if (rc == 0) rc = vbm_exit_code(runner->wait_status, vbm_exit_note);
  return rc;
}

void VBOX_MACHINE::append_replay_log(const std::vector<std::string>& command) {
  append_to_file(slot_file(kVbmReplayFile), shell_quote_command(command) + "\n");
}

void VBOX_MACHINE::append_trace_log(const std::vector<std::string>& command,
                                    const std::string& output, int result) {
  append_replay_log(command);
  std::string record = vm_message_prefix();
  record += "\nCommand: " + shell_quote_command(command);
  record += "\nExit Code: " + std::to_string(result);
  record += "\nOutput:\n" + output + "\n";
  if (!vbm_exit_note.empty()) record += vbm_exit_note + "\n";
  append_to_file(slot_file(kVbmTraceFile), record);
}

// Puts VBoxManage -q in front of the caller's own vector, so the same vector must not be passed in
// twice. output holds the last attempt only, with the notes added when an error is reported.
int VBOX_MACHINE::vbm_command(std::vector<std::string>& command, std::string& output,
                              const char* item, const VBM_OPTIONS& options) {
  command.insert(command.begin(), {"VBoxManage", "-q"});
  std::string notes;
  int retries = 0;
  double wait = 1.0;
  int rc;
  bool gave_up = false;  // the retries ran out
  // A command cut because the job is being stopped is not tried again; the
  // commands of the job's end, which run after the stop, keep their retries.
  const bool stopping_already = asked_to_stop();
  for (;;) {
    rc = vbm_popen(command, output, options.timeout_seconds);
    // A failed command whose output contains the accepted answer counts as success. This comes
    // before the trace, which therefore records 0.
    if (rc == kErrCommandFailed && options.accepted_answer &&
        output.find(options.accepted_answer) != std::string::npos) {
      rc = 0;
      vbm_exit_note.clear();
    }
    if (options.trace) append_trace_log(command, output, rc);
    if (rc == 0) break;
    if (rc == kVbmSessionLocked) {
      append_note(notes, "Another VirtualBox management",
                  "Another VirtualBox management application has locked the session for\n"
                  "this VM. ZOREN cannot properly monitor this VM\n"
                  "and so this job will be aborted.\n\n");
      // The wait doubles from the second failure on: a session that stays locked is tried after 1,
      // 2, 4, 8 and 16 seconds, 31 in all. Ordinary failures wait 1 second each time.
      if (retries != 0) wait *= 2;
    }
    if (vbm_service_unreachable(rc)) {
      append_note(notes, "Unable to communicate with VirtualBox",
                  "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                  "be reinstalled.\n\n");
      if (retries != 0) wait *= 2;
    }
    if (!options.retry_failures && rc != kVbmSessionLocked && !vbm_service_unreachable(rc)) break;
    // retries counts the repeats so far, so the sixth failed attempt finds 5 here and ends the
    // loop.
    if (retries > 4) {
      gave_up = true;
      break;
    }
    if (!stopping_already && asked_to_stop()) break;
    ++retries;
    context.clock->sleep(wait);
  }
  if (rc != 0 && options.report_errors) {
    if (!vbm_exit_note.empty()) output += "\n" + vbm_exit_note + "\n";
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    tell("%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", vm_message_prefix().c_str(),
         item, rc, shell_quote_command(command).c_str(), output.c_str());
    std::string code_line = result_code_line(rc, output);
    if (!code_line.empty()) tell("%s %s", vm_message_prefix().c_str(), code_line.c_str());
  }
  // A loop ended by a stop request leaves gave_up false, so service_lost is called only after the
  // full six attempts, whatever report_errors says.
  if (gave_up && vbm_service_unreachable(rc) && context.service_lost) context.service_lost(item);
  return rc;
}
