// Texts of the platform's common result codes, for log messages. The codes'
// names are in codes/error_codes.h; the table maps each name to its text.
#ifndef VMPILOT_CODES_ERROR_TEXT_H_
#define VMPILOT_CODES_ERROR_TEXT_H_

#include "codes/error_codes.h"

// The text of `code`. Codes without an entry give "Error <code>" in one
// static buffer that the next such call overwrites: use the result at once,
// and not from two threads at the same time.
const char* error_text(int code);

#endif  // VMPILOT_CODES_ERROR_TEXT_H_
