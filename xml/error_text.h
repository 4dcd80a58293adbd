// Texts of the platform's common result codes, for log messages.
//
// 0 is success, -100..-238 are failures, 404..504 HTTP statuses.
#ifndef VMPILOT_XML_ERROR_TEXT_H_
#define VMPILOT_XML_ERROR_TEXT_H_

// The codes vmpilot produces itself.
constexpr int ERR_MALLOC = -101;        // memory runs out
constexpr int ERR_FWRITE = -105;        // short write while copying a file
constexpr int ERR_FOPEN = -108;         // a file cannot be opened
constexpr int ERR_UNLINK = -110;        // a file cannot be deleted
constexpr int ERR_XML_PARSE = -112;     // malformed or incomplete XML
constexpr int ERR_NULL_POINTER = -116;  // a required argument is null
constexpr int ERR_OPEN = -121;          // the lock file cannot be opened
constexpr int ERR_SIGNAL = -125;        // a command was ended by a signal
constexpr int ERR_EXEC = -148;          // unrecoverable hypervisor failure
constexpr int ERR_FCNTL = -154;         // the lock file is held by another process
constexpr int ERR_NOT_FOUND = -161;     // not found (e.g. a file's size)
constexpr int ERR_KILL = -164;          // a process cannot be killed
constexpr int ERR_TIMEOUT = -182;       // timeout
constexpr int ERR_MKDIR = -192;         // a directory cannot be created
// A command exited with a failure status without printing a result code.
constexpr int ERR_COMMAND_FAILED = -238;

// The text of `code`. Codes without an entry give "Error <code>" in one
// static buffer that the next such call overwrites: use the result at once,
// and not from two threads at the same time.
const char* error_text(int code);

#endif  // VMPILOT_XML_ERROR_TEXT_H_
