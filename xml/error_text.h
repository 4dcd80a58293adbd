// Texts of the platform's common result codes, for log messages. The codes'
// names are in xml/error_codes.h; the table maps each name to its text.
#ifndef VMPILOT_XML_ERROR_TEXT_H_
#define VMPILOT_XML_ERROR_TEXT_H_

#include "xml/error_codes.h"

// The text of `code`. Codes without an entry give "Error <code>" in one
// static buffer that the next such call overwrites: use the result at once,
// and not from two threads at the same time.
const char* error_text(int code);

// Former names, kept while the code that uses them moves to the names above.
constexpr int ERR_MALLOC = kErrMalloc;
constexpr int ERR_FWRITE = kErrFwrite;
constexpr int ERR_FOPEN = kErrFopen;
constexpr int ERR_UNLINK = kErrUnlink;
constexpr int ERR_XML_PARSE = kErrXmlParse;
constexpr int ERR_NULL_POINTER = kErrNullPointer;
constexpr int ERR_OPEN = kErrOpen;
constexpr int ERR_SIGNAL = kErrSignal;
constexpr int ERR_EXEC = kErrExec;
constexpr int ERR_FCNTL = kErrFcntl;
constexpr int ERR_NOT_FOUND = kErrNotFound;
constexpr int ERR_KILL = kErrKill;
constexpr int ERR_TIMEOUT = kErrTimeout;
constexpr int ERR_MKDIR = kErrMkdir;
constexpr int ERR_COMMAND_FAILED = kErrCommandFailed;

#endif  // VMPILOT_XML_ERROR_TEXT_H_
