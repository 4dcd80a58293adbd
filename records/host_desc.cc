/*
 * Fills a HOST_DESC from the tokens of a host_info element, one token per loop turn. A turn offers
 * the tag to one reader after another and moves on at the first that takes it. Reaching the end
 * tag is the only success, and after a failure the fields read so far stay in the record.
 */
#include "records/host_desc.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "codes/error_codes.h"
#include "xml/xml_reader.h"

// The constructor calls this, so a new field starts at zero without being named here. Writing raw
// bytes works only while the members are plain data: a std::string member would have its internals
// overwritten.
void HOST_DESC::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

namespace {

// Changes the text in place up to its terminating null. The step through unsigned char is needed
// because tolower() is undefined for negative values other than EOF, which a plain char can hold.
void to_lower(char* text) {
  for (; *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

}  // namespace

int parse_host(HOST_DESC& host, XML_READER& xp) {
  while (!xp.next_tag()) {
    if (!xp.token_is_tag) continue;
    if (xp.matches("/host_info")) return 0;
    if (xp.read_int("timezone", host.timezone)) continue;
    if (xp.read_text("domain_name", host.domain_name, sizeof(host.domain_name))) continue;
    if (xp.read_text("ip_addr", host.ip_addr, sizeof(host.ip_addr))) continue;
    if (xp.read_text("host_cpid", host.host_cpid, sizeof(host.host_cpid))) continue;
    if (xp.read_int("p_ncpus", host.p_ncpus)) continue;
    if (xp.read_text("p_vendor", host.p_vendor, sizeof(host.p_vendor))) continue;
    if (xp.read_text("p_model", host.p_model, sizeof(host.p_model))) continue;
    if (xp.read_text("p_features", host.p_features, sizeof(host.p_features))) {
      // Feature words are looked up in lower case ("vmx", "svm").
      to_lower(host.p_features);
      continue;
    }
    // A failed benchmark is reported negative; only its size is kept.
    if (xp.read_double("p_fpops", host.p_fpops)) {
      // A reported -2.5e9 is kept as 2.5e9.
      host.p_fpops = fabs(host.p_fpops);
      continue;
    }
    if (xp.read_double("p_iops", host.p_iops)) {
      host.p_iops = fabs(host.p_iops);
      continue;
    }
    if (xp.read_double("p_membw", host.p_membw)) {
      host.p_membw = fabs(host.p_membw);
      continue;
    }
    if (xp.read_double("p_calculated", host.p_calculated)) continue;
    if (xp.read_flag("p_vm_extensions_disabled", host.p_vm_extensions_disabled)) continue;
    if (xp.read_double("m_nbytes", host.m_nbytes)) continue;
    if (xp.read_double("m_cache", host.m_cache)) continue;
    if (xp.read_double("m_swap", host.m_swap)) continue;
    if (xp.read_double("d_total", host.d_total)) continue;
    if (xp.read_double("d_free", host.d_free)) continue;
    if (xp.read_text("os_name", host.os_name, sizeof(host.os_name))) continue;
    if (xp.read_text("os_version", host.os_version, sizeof(host.os_version))) continue;
    if (xp.read_text("virtualbox_version", host.virtualbox_version,
                     sizeof(host.virtualbox_version))) {
      continue;
    }
    // Coprocessor descriptions are not used: pass over them whole so that
    // their inner elements are not mistaken for host fields.
    if (xp.matches("coprocs") || xp.matches("opencl_cpu_prop")) {
      xp.skip_element(xp.token, false, "parse_host");
      continue;
    }
    // Anything else is ignored token by token.
  }
  return kErrXmlParse;
}
