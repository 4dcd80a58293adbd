// The elements of vbox_job.xml as the job file reader knows them (its table,
// job/job_elements.h), listed for the checker's diagnostics and its
// did-you-mean.
#ifndef VMPILOT_TOOLS_JOB_ELEMENTS_H_
#define VMPILOT_TOOLS_JOB_ELEMENTS_H_

#include <string>
#include <vector>

struct JOB_ELEMENT {
  const char* name;
  const char* type;      // "string", "double", "flag", "int", "list" or "port_forward"
  bool in_port_forward;  // a child of port_forward, not of vbox_job
};

// Every element, children of vbox_job first, in the reader's order.
const std::vector<JOB_ELEMENT>& job_elements();

// The element named `name` (vbox_job's children before port_forward's), or
// nullptr.
const JOB_ELEMENT* find_job_element(const std::string& name);

// The known element a misspelt `name` most likely means, or "" when none is
// close: case, '_' and '-' aside, at most two edits away or cut short by at
// most a third (memory_size, EnableFloppyIO, enable_shared_dir).
// Only elements of `place` are suggested: vbox_job's children or
// port_forward's.
enum class ELEMENT_PLACE { kVboxJob, kPortForward };
std::string closest_job_element(const std::string& name,
                                ELEMENT_PLACE place = ELEMENT_PLACE::kVboxJob);

#endif  // VMPILOT_TOOLS_JOB_ELEMENTS_H_
