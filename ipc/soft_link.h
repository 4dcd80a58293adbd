// Logical file names that the client may provide as soft-link files: a small
// file whose first line holds <soft_link>physical path</soft_link>.
#ifndef VMPILOT_IPC_SOFT_LINK_H_
#define VMPILOT_IPC_SOFT_LINK_H_

#include "codes/error_codes.h"

// Writes into `physical` (of `size` bytes) the name to open for `logical`:
// the path named by a soft-link file, else `logical` itself (also when it is
// a symbolic link, is missing, or holds no soft_link element). Texts are
// cut to size - 1 characters. Returns 0, or kErrNullPointer when `logical` or
// `physical` is null or `size` is not positive.
int zoren_resolve_link(const char* logical, char* physical, int size);

#endif  // VMPILOT_IPC_SOFT_LINK_H_
