// The ends of a job that remove its VM, made to survive a kill.
//
// Before such an end tears the VM down it records itself in "vbox_job_end.txt"
// ("STATUS ATTEMPTS OUTPUT\n": the status the task ends with, how many runs
// found the VM still registered after their tear-down, and whether the file
// "output" is to be written). A run killed during the tear-down thus leaves
// the record behind, and the next run, instead of starting the job again
// (or returning kExitAlreadyComplete with the VM still registered), finishes the tear-down
// and ends with the recorded status.
//
// A stop signal before or during the tear-down cuts it short after the
// power-off: the record stays, and the run ends with a temporary exit of
// kRemovalRetryDelay for the next run to finish.
//
// A tear-down that should end the task with 0 is checked: when the VM is
// still registered afterwards (or the check fails), the run ends with a
// temporary exit so a later run tries again, at most kRemovalAttempts times;
// then the task finishes as it would have and says so.
#ifndef VMPILOT_DRIVER_END_RECORD_H_
#define VMPILOT_DRIVER_END_RECORD_H_

#include "codes/error_codes.h"
#include "codes/job_end.h"
#include "driver/driver_state.h"
#include "vm/vbox_machine.h"

constexpr const char kEndRecordFile[] = "vbox_job_end.txt";
// Runs that may end in a temporary exit because the VM stayed registered.
constexpr int kRemovalAttempts = 3;
// Their delay: the job's work is done and only waits for the removal.
constexpr int kRemovalRetryDelay = 600;

struct END_RECORD {
  int status = 0;
  int removal_attempts = 0;
  bool write_output = false;
};

// False when there is no record or it cannot be read.
bool read_end_record(END_RECORD& record);
// 0, or kErrFopen when the record cannot be written (the end goes on without it).
int write_end_record(const END_RECORD& record);

// Records the end, tears the VM down, and for status 0 checks that the VM
// is gone (see above); writes "output" first when `write_output` is set.
// Returns no end when the task may finish with `status`, else the end that
// replaces it: a stop signal's (stop_during_end_end) or a temporary exit
// for a VM still registered (removal_incomplete_end).
JOB_END tear_down_for_end(VBOX_MACHINE& vm, int status, bool write_output = false);

// The ends the tear-down may turn into.
JOB_END stop_during_end_end(int signal);
JOB_END removal_incomplete_end();

// The end an earlier run recorded, carried out now: the rest of the
// tear-down, then a finish with the recorded status.
JOB_END recorded_end_of(const END_RECORD& record);

// When an earlier run recorded an end, says so and returns it
// (recorded_end_of), or the end of a clash when the VM of the job's name is
// not this slot's (driver/vm_clash.h). No end when there is no record.
JOB_END finish_recorded_end(VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_END_RECORD_H_
