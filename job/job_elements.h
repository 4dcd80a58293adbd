// The elements of vbox_job.xml, one table for everything that needs them:
// the job file reader walks it, the checker lists it, the reference in
// doc/vbox_job.md is tested against it.
//
// Each element names the field it fills as a member pointer of the record
// it is read into: JOB_DESCRIPTION for the children of vbox_job, PORT_FORWARD
// for the children of port_forward. Exactly the pointer of the element's
// kind is set: the tables are built only through typed makers (in
// job_elements.cc), so an element cannot point to a field of another kind.
#ifndef VMPILOT_JOB_JOB_ELEMENTS_H_
#define VMPILOT_JOB_JOB_ELEMENTS_H_

#include <span>
#include <string>
#include <vector>

#include "job/job_description.h"

// What an element holds, and so which accessor of the XML reader reads it.
enum class ELEMENT_KIND {
  kString,       // read_string: the text replaces the field
  kDuration,     // read_duration: seconds, never negative
  kFlag,         // read_flag: "<name/>" or a number
  kInt,          // read_int: C notation
  kStringList,   // read_string: each occurrence appends one entry
  kPortForward,  // an element of its own children, read by parse_port_forward
};

// The kind as the checker's messages name it: "string", "double", "flag",
// "int", "list" or "port_forward".
const char* element_kind_name(ELEMENT_KIND kind);

// One port_forward element as read, before it becomes port mappings; the
// initial values are the defaults.
struct PORT_FORWARD {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;
  int nports = 1;
};

template <typename RECORD>
struct ELEMENT_FIELD {
  const char* name;
  ELEMENT_KIND kind;
  // The default as the reference states it: "empty" (string), "none" (list),
  // "off" (flag), or the value.
  const char* default_text;
  // One line on what the element does; the reference's text for the element
  // begins with it.
  const char* description;
  // A name of a file in the shared directory: refused unless a plain name.
  bool shared_name = false;

  std::string RECORD::*string_field = nullptr;                 // STRING
  double RECORD::*double_field = nullptr;                      // DURATION
  bool RECORD::*flag_field = nullptr;                          // FLAG
  int RECORD::*int_field = nullptr;                            // INT
  std::vector<std::string> RECORD::*list_field = nullptr;      // STRING_LIST
  std::vector<PORT_MAPPING> RECORD::*mapping_field = nullptr;  // PORT_FORWARD
};

using VBOX_JOB_ELEMENT = ELEMENT_FIELD<JOB_DESCRIPTION>;
using PORT_FORWARD_ELEMENT = ELEMENT_FIELD<PORT_FORWARD>;

// The children of vbox_job in the order the reader offers a tag to them
// (the first that takes it wins; port_forward comes last).
std::span<const VBOX_JOB_ELEMENT> vbox_job_elements();

// The children of port_forward, in the reader's order.
std::span<const PORT_FORWARD_ELEMENT> port_forward_elements();

#endif  // VMPILOT_JOB_JOB_ELEMENTS_H_
