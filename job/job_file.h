// Reading the job description vbox_job.xml into a JOB_DESCRIPTION.
#ifndef VMPILOT_JOB_JOB_FILE_H_
#define VMPILOT_JOB_JOB_FILE_H_

#include "codes/error_codes.h"
#include "job/job_description.h"
#include "xml/xml_reader.h"

// The largest job file read: a real one is a few KB; a file linked to a
// device, or one that grows without end, is no job description.
constexpr long kMaxJobFileBytes = 4 * 1024 * 1024;

// Reads "vbox_job.xml" of the working directory (or the file its soft link
// names). 0 on success; kErrFopen when it cannot be opened, is no regular
// file (a FIFO would block the open) or is larger than kMaxJobFileBytes
// (each reported with the resolved path); kErrXmlParse when the root is not vbox_job or the file
// ends before its end tag. Unknown elements and stray text are reported and passed over token by
// token. Fields read before an error keep their values.
int parse_job_file(JOB_DESCRIPTION& job);
// The same for the job file at `path`, taken as it is (no soft link read).
int parse_job_file_at(JOB_DESCRIPTION& job, const char* path);

// Reads one port_forward element, the reader standing just after its start
// tag, up to and including its end tag, and appends its nports mappings.
// 0 on success; kErrXmlParse, with nothing appended, when the host or the guest
// port is missing (reported) or the input ends first.
int parse_port_forward(JOB_DESCRIPTION& job, XML_READER& reader);

#endif  // VMPILOT_JOB_JOB_FILE_H_
