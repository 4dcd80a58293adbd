// Line-oriented XML helpers: cut a value out of a short text held in memory
// (a control message, the line of a soft-link file), and copy one element of
// a file verbatim into an allocated text.
//
// The text searches never print; a missing element shows only in the result.
#ifndef VMPILOT_XML_TEXT_SEARCH_H_
#define VMPILOT_XML_TEXT_SEARCH_H_

#include <stdio.h>

#include <string>

#include "codes/error_codes.h"

// The value after the first `start_tag` (given with its brackets, e.g.
// "<soft_link>") up to the next '<', cut to out_len - 1 characters, then
// trimmed and entity-decoded. False when the tag is absent or no '<' follows.
bool extract_text(const char* text, const char* start_tag, char* out, int out_len);

// As extract_text, into a string; values are cut to 1023 characters.
bool extract_string(const char* text, const char* start_tag, std::string& out);

// The boolean element `name` (without brackets): "<name/>" or "<name />"
// anywhere is true; otherwise the number after "<name>" (strtol, base 0)
// decides. False when the element is absent or the number is out of range.
bool extract_flag(const char* text, const char* name, bool& out);

// The text between the first two double quotation marks after the first
// occurrence of `name`, cut to out_len - 1 characters; empty when missing.
void extract_attribute(const char* text, const char* name, char* out, int out_len);

// Copies the element `name`, whose start tag has just been read from `file`,
// into a newly malloc'd text (the caller frees it): "<name>\n", the following
// lines as they are, and "</name>\n" for the line holding the end tag.
// Returns 0, kErrXmlParse when the file ends first (nothing is handed out), kErrMalloc
// when memory runs out, or kErrNullPointer for a null argument.
int copy_element_lines(FILE* file, const char* name, char** out);
// The same into a string, which is written only on success.
int copy_element_lines(FILE* file, const char* name, std::string& out);

// Appends `more` to the malloc'd text `*text` (nullptr counts as empty).
// Returns 0, or kErrMalloc when memory runs out; the old text is then freed and
// `*text` becomes nullptr. A null `text` gives kErrNullPointer.
int append_text(char** text, const char* more);

#endif  // VMPILOT_XML_TEXT_SEARCH_H_
