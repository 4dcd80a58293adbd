// init_data.xml with its nested host description, global preferences,
// proxy settings and project preferences, and the values the driver derives
// from it for VBoxManage.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "codes/error_codes.h"
#include "driver/host_limits.h"
#include "driver/naming.h"
#include "fuzz/fuzz_support.h"
#include "ipc/init_data.h"

namespace {

// A fixed text field must end inside its array, or a later strlen or copy
// of it runs into the next field.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, 0, N) != nullptr;
}

void check_text_fields(const TASK_INIT_DATA& d) {
  FUZZ_CHECK(terminated(d.app_name) && terminated(d.symstore) && terminated(d.acct_mgr_url));
  FUZZ_CHECK(terminated(d.user_name) && terminated(d.team_name) && terminated(d.project_dir));
  FUZZ_CHECK(terminated(d.zoren_dir) && terminated(d.wu_name) && terminated(d.result_name));
  FUZZ_CHECK(terminated(d.authenticator) && terminated(d.gpu_type));
  const HOST_DESC& h = d.host_info;
  FUZZ_CHECK(terminated(h.domain_name) && terminated(h.ip_addr) && terminated(h.host_cpid));
  FUZZ_CHECK(terminated(h.p_vendor) && terminated(h.p_model) && terminated(h.p_features));
  FUZZ_CHECK(terminated(h.os_name) && terminated(h.os_version));
  FUZZ_CHECK(terminated(h.virtualbox_version));
  const PROXY_SETTINGS& p = d.proxy_info;
  FUZZ_CHECK(terminated(p.http_server_name) && terminated(p.http_user_name));
  FUZZ_CHECK(terminated(p.http_user_passwd) && terminated(p.socks_server_name));
  FUZZ_CHECK(terminated(p.socks5_user_name) && terminated(p.socks5_user_passwd));
  FUZZ_CHECK(terminated(p.no_proxy));
  const GLOBAL_PREFS& g = d.global_preferences;
  FUZZ_CHECK(terminated(g.source_project) && terminated(g.source_scheduler));
}

// What the driver derives from the record for VBoxManage: the preferences'
// CPU cap and bandwidth limit and the init data's CPU count.
void check_derived_values(const TASK_INIT_DATA& d) {
  const int cap = cpu_cap_percent(d.global_preferences);
  FUZZ_CHECK(cap >= 1 && cap <= 100);
  FUZZ_CHECK(bandwidth_limit_kilobytes(d.global_preferences) >= 0);
  const std::string cpus = cpu_count_text(d.ncpus, 0);
  FUZZ_CHECK(!cpus.empty() && cpus.find_first_not_of("0123456789") == std::string::npos);
  FUZZ_CHECK(cpus[0] != '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen reads its buffer in place; a private copy keeps the input const.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
  FUZZ_CHECK(file != nullptr);
  TASK_INIT_DATA init;
  int result = parse_init_data_file(file, init);
  fclose(file);
  FUZZ_CHECK(result == 0 || result == kErrXmlParse || result == kErrMalloc);
  check_text_fields(init);
  check_derived_values(init);
  const std::string& prefs = init.project_preferences;
  if (!prefs.empty()) {
    // Handed out whole or not at all.
    FUZZ_CHECK(prefs.rfind("<project_preferences>\n", 0) == 0);
    const std::string end = "</project_preferences>\n";
    FUZZ_CHECK(prefs.size() >= 22 + end.size());
    FUZZ_CHECK(prefs.compare(prefs.size() - end.size(), end.size(), end) == 0);
  }
  return 0;
}
