/*
 * Turns numeric result codes into text for people. Codes at or below -65536 are shown in decimal
 * and in hexadecimal, with a name when one is found; result_code_text() takes the text of other
 * codes from error_text(). result_code_line() looks for the name first in the output its caller
 * passes and then in a fixed table, so a code absent from the table can still be named, while
 * result_code_text() uses the table alone. A name that is not found is simply left out.
 */
#include "sys/result_codes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codes/error_text.h"

namespace {

struct KNOWN_CODE {
  unsigned code;
  const char* name;
};

constexpr KNOWN_CODE kKnownCodes[] = {
    {0x80004001u, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80004002u, "NS_ERROR_NO_INTERFACE"},
    {0x80004003u, "NS_ERROR_NULL_POINTER"},
    {0x80004004u, "NS_ERROR_ABORT"},
    {0x80004005u, "NS_ERROR_FAILURE"},
    {0x8000FFFFu, "NS_ERROR_UNEXPECTED"},
    {0x80010108u, "RPC_E_DISCONNECTED"},
    {0x80040154u, "REGDB_E_CLASSNOTREG"},
    {0x80070005u, "E_ACCESSDENIED"},
    {0x8007000Eu, "NS_ERROR_OUT_OF_MEMORY"},
    {0x80070057u, "NS_ERROR_INVALID_ARG"},
    {0x800706BAu, "RPC_S_SERVER_UNAVAILABLE"},
    {0x800706BEu, "RPC_S_CALL_FAILED"},
    {0x80080005u, "CO_E_SERVER_EXEC_FAILURE"},
    {0x80BB0001u, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80BB0002u, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003u, "VBOX_E_VM_ERROR"},
    {0x80BB0004u, "VBOX_E_FILE_ERROR"},
    {0x80BB0005u, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006u, "VBOX_E_PDM_ERROR"},
    {0x80BB0007u, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008u, "VBOX_E_HOST_ERROR"},
    {0x80BB0009u, "VBOX_E_NOT_SUPPORTED"},
    {0x80BB000Au, "VBOX_E_XML_ERROR"},
    {0x80BB000Bu, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80BB000Cu, "VBOX_E_OBJECT_IN_USE"},
    {0x80BB000Du, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80BB000Eu, "VBOX_E_MAXIMUM_REACHED"},
    {0x80BB000Fu, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80BB0010u, "VBOX_E_TIMEOUT"},
    {0x80BB0011u, "VBOX_E_DND_ERROR"},
};

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The name of the first "Details: code NAME (0xHEX)" whose number is `code`.
std::string name_in_output(unsigned code, const std::string& output) {
  static const char kMarker[] = "Details: code ";
  for (size_t at = output.find(kMarker); at != std::string::npos;
       at = output.find(kMarker, at + 1)) {
    size_t name_start = at + strlen(kMarker);
    size_t name_end = name_start;
    while (name_end < output.size() && is_name_byte(output[name_end])) ++name_end;
    // An empty name or other text behind it passes over this marker; a name that ends the output
    // compares as unequal and does not throw.
    if (name_end == name_start || output.compare(name_end, 4, " (0x") != 0) continue;
    char* end = nullptr;
    unsigned long number = strtoul(output.c_str() + name_end + 4, &end, 16);
    // The digits must run up to the closing bracket and equal the code: when 0x80004005 is wanted,
    // a name followed by (0x80bb0004) is passed over and the search goes on.
    if (end && *end == ')' && number == code) {
      return output.substr(name_start, name_end - name_start);
    }
  }
  return "";
}

}  // namespace

// -65536 is 0xffff0000, so the range is 0x80000000 to 0xffff0000; -108 and -1000 lie above it.
bool is_vbox_result_code(int code) { return code <= -65536; }

const char* known_result_code_name(unsigned code) {
  for (const KNOWN_CODE& known : kKnownCodes) {
    if (known.code == code) return known.name;
  }
  return nullptr;
}

std::string result_code_name(int code, const std::string& output) {
  // -2147467259 becomes 0x80004005, the unsigned form that both lookups compare with.
  unsigned bits = static_cast<unsigned>(code);
  std::string name = name_in_output(bits, output);
  if (!name.empty()) return name;
  const char* known = known_result_code_name(bits);
  // A std::string must not be built from nullptr, hence the empty text.
  return known ? known : "";
}

std::string result_code_line(int code, const std::string& output) {
  if (!is_vbox_result_code(code)) return "";
  char text[96];
  snprintf(text, sizeof text, "Result code %d = 0x%08x", code, static_cast<unsigned>(code));
  std::string line = text;
  std::string name = result_code_name(code, output);
  if (!name.empty()) line += " " + name;
  return line + "\n";
}

std::string result_code_text(int code) {
  char text[96];
  if (is_vbox_result_code(code)) {
    snprintf(text, sizeof text, "%d = 0x%08x", code, static_cast<unsigned>(code));
    std::string result = text;
    const char* name = known_result_code_name(static_cast<unsigned>(code));
    if (name) result += std::string(" ") + name;
    return result;
  }
  // A code without a text of its own is only its number.
  const char* meaning = error_text(code);
  if (strncmp(meaning, "Error ", 6) == 0) return std::to_string(code);
  // snprintf cuts the text at 95 characters, so a long meaning loses its end.
  snprintf(text, sizeof text, "%d (%s)", code, meaning);
  return text;
}
