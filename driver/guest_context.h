// What the guest is given: the shared directory with the job's files in it,
// and the context text written into the floppy channel once the VM runs.
#ifndef VMPILOT_DRIVER_GUEST_CONTEXT_H_
#define VMPILOT_DRIVER_GUEST_CONTEXT_H_

#include <string>

#include "codes/error_codes.h"
#include "ipc/init_data.h"
#include "vm/vbox_machine.h"

// With the VM's effective_shared_directory (the job's
// enable_shared_directory): creates "shared" when missing and copies
// each copy_to_shared file into it unless something of that name (even a
// dangling link) is there already. Every failure is reported; none ends
// the task. A "shared" that exists but is a link or no directory is
// reported and not used at all: nothing is copied, and
// effective_shared_directory is cleared so that the VM gets no shared
// folder.
void prepare_shared_directory(VBOX_MACHINE& vm);

// Copies `source` to a new file `destination`, never through a link (in
// any component of `destination`) and never over an existing entry
// (O_CREAT|O_EXCL|O_NOFOLLOW); the copy gets
// the source's rwx bits. 0; kErrFopen when either cannot be opened (kErrFopen also
// when the destination exists); kErrFread read, kErrFwrite write failure (the partial
// copy is removed).
int copy_to_new_file(const char* source, const char* destination);

// The six "ZOREN_...=value" lines of the key=value context form.
std::string key_value_context(const TASK_INIT_DATA& init_data);

// With enable_floppyio: writes the context (init_data.xml whole, or the
// key=value lines with enable_kelm_dataformat) into the floppy channel.
void push_guest_context(const TASK_INIT_DATA& init_data, VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_GUEST_CONTEXT_H_
