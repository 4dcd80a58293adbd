// A VM in the way of the job's: VirtualBox has a VM of the job's name (or
// one owning the slot's disk image) whose settings file lies outside the
// slot. It is another task's or a user's, so vmpilot leaves it alone: it
// says so and exits to try again later (kRetryLater). The runs that end so
// are counted in "vbox_vm_clash.txt"; the kVmClashLimit-th in a row
// finishes the task with kErrVmNotOurs, naming the clash. A run that gets
// past the check forgets the count. The count file is one of vmpilot's own
// (sys/own_file.h): a link, FIFO or second name planted there is not used.
#ifndef VMPILOT_DRIVER_VM_CLASH_H_
#define VMPILOT_DRIVER_VM_CLASH_H_

#include <string>

#include "codes/job_end.h"
#include "vm/vbox_machine.h"

constexpr const char kVmClashFile[] = "vbox_vm_clash.txt";
constexpr int kVmClashLimit = 3;

// The end of the `count`-th run in a row that found the VM `machine_name`
// clashing with the one whose settings file is `settings_file` (empty: not
// named): a temporary exit, or from the kVmClashLimit-th on a finish.
JOB_END vm_clash_end(const std::string& machine_name, const std::string& settings_file, int count);
// Counts this run's clash (the one vm.foreign_settings_file names), or
// forgets the count when it ends the task, and returns its end.
JOB_END count_vm_clash(const VBOX_MACHINE& vm);
// The runs so far that ended for a clash, in a row (0: none, or the file
// is not a regular file holding a count).
int vm_clash_count();
void forget_vm_clashes();

#endif  // VMPILOT_DRIVER_VM_CLASH_H_
