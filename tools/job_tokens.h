// The tokens of a job file with the line each starts on.
//
// The job file reader has no line numbers, so the checker reads the same
// text a second time with the same XML_READER and remembers where each
// token began; the reader's messages are then matched to these tokens in
// order (tools/job_check.h).
#ifndef VMPILOT_TOOLS_JOB_TOKENS_H_
#define VMPILOT_TOOLS_JOB_TOKENS_H_

#include <string>
#include <vector>

struct JOB_TOKEN {
  std::string text;  // as next_tag() leaves it in XML_READER::token
  bool is_tag = false;
  int line = 0;        // 1-based
  int column = 0;      // 1-based, in bytes
  int end_column = 0;  // one past the token's last byte on its line; 0 when it spans lines
  size_t offset = 0;   // byte offset of its first byte in the text
};

struct JOB_TOKENS {
  bool root_ok = false;  // the first tag is vbox_job
  int root_line = 1;
  bool complete = false;  // "/vbox_job" was reached
  int last_line = 1;      // line of the end of the text
  // The tokens after the root tag, up to and including "/vbox_job".
  std::vector<JOB_TOKEN> tokens;
};

// Tokenises `text` as the job file reader does: the root tag, then
// next_tag() until "/vbox_job" or the end of the input.
void scan_job_tokens(const std::string& text, JOB_TOKENS& out);

// Index of the first token at or after `from` that is a tag (or text, when
// `tag` is false) equal to `text`; -1 when there is none.
int find_token(const JOB_TOKENS& tokens, size_t from, bool tag, const std::string& text);

// Line of the last start tag `name` (or its self-closing form); 0 when the
// element does not occur.
int last_element_line(const JOB_TOKENS& tokens, const std::string& name);
// The last start tag `name` itself; nullptr when the element does not occur.
const JOB_TOKEN* last_element_tag(const JOB_TOKENS& tokens, const std::string& name);

// One occurrence of an element: its start tag and its text ("" when it has
// none, or for <name/>).
struct ELEMENT_AT {
  const JOB_TOKEN* tag = nullptr;
  std::string value;
  bool in_port_forward = false;  // a child of a port_forward element
  int port_forward = -1;         // which one (0-based), when it is a child
};

// Every occurrence of the element `name`, in file order.
std::vector<ELEMENT_AT> find_elements(const JOB_TOKENS& tokens, const std::string& name);

#endif  // VMPILOT_TOOLS_JOB_TOKENS_H_
