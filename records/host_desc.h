// HOST_DESC: the volunteer's computer as the client describes it in the
// init data's host_info element.
//
// All fields are zero or empty until read. The coprocessor and OpenCL
// descriptions that host_info may carry are passed over unread; nothing in
// vmpilot consults them.
#ifndef VMPILOT_RECORDS_HOST_DESC_H_
#define VMPILOT_RECORDS_HOST_DESC_H_

#include "codes/error_codes.h"

struct XML_READER;

struct HOST_DESC {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // feature words, lower case ("vmx", "svm", ...)
  double p_fpops;         // the three benchmarks are stored non-negative
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;  // memory size in bytes
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char virtualbox_version[256];

  HOST_DESC() { clear(); }
  // Every number 0, every text empty, every flag false.
  void clear();
};

// Reads the contents of host_info, whose start tag the caller has just
// matched, up to "/host_info". Unknown tokens are ignored one by one.
// Returns 0, or kErrXmlParse when the input ends first.
int parse_host(HOST_DESC& host, XML_READER& xp);

#endif  // VMPILOT_RECORDS_HOST_DESC_H_
