// VirtualBox result codes as people read them. The system prints codes in
// decimal ("Error in startvm for VM: -2147467259") while VirtualBox prints
// them in hexadecimal with a name ("Details: code NS_ERROR_FAILURE
// (0x80004005)"); these give both forms.
#ifndef VMPILOT_SYS_RESULT_CODES_H_
#define VMPILOT_SYS_RESULT_CODES_H_

#include <string>

#include "codes/error_codes.h"

// True for a code with the failure bit and a facility, the form of
// VirtualBox's COM and XPCOM result codes; the system's own small negative
// codes (kErrFopen, kErrTimeout, ...) are not.
bool is_vbox_result_code(int code);
// The name of a known VirtualBox result code, or nullptr.
const char* known_result_code_name(unsigned code);
// The name VirtualBox gave `code` in its output ("Details: code NAME (0x...)"
// with the same number), else the known name, else "".
std::string result_code_name(int code, const std::string& output);
// "Result code -2147467259 = 0x80004005 NS_ERROR_FAILURE\n" for a VirtualBox
// code (the name left out when none is found); "" for any other code.
std::string result_code_line(int code, const std::string& output);
// A code in a sentence: "-2147467259 = 0x80004005 NS_ERROR_FAILURE" for a
// VirtualBox code, "kErrFopen (fopen() failed)" for the system's own.
std::string result_code_text(int code);

#endif  // VMPILOT_SYS_RESULT_CODES_H_
