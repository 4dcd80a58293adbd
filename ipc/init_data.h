// TASK_INIT_DATA: the record of init_data.xml, which the client writes into
// the slot directory before it starts the application, and its reader.
//
// Texts are NUL-terminated arrays cut to their capacity. The record is a
// plain value: copying it copies every field and the nested host,
// preference and proxy records whole. A fresh record (TASK_INIT_DATA{}) has
// numbers 0, texts empty, flags false and no project preferences;
// gpu_device_num and gpu_opencl_dev_index -1; host and proxy cleared and the
// preferences at their defaults. Assigning a fresh record resets one.
#ifndef VMPILOT_IPC_INIT_DATA_H_
#define VMPILOT_IPC_INIT_DATA_H_

#include <cstdio>
#include <string>

#include "codes/error_codes.h"
#include "records/global_prefs.h"
#include "records/host_desc.h"
#include "records/proxy_settings.h"

struct TASK_INIT_DATA {
  int major_version = 0;  // client version
  int minor_version = 0;
  int release = 0;
  int app_version = 0;
  char app_name[256] = "";
  char symstore[256] = "";
  char acct_mgr_url[256] = "";
  // Raw XML of the project preferences, from "<project_preferences>\n" to
  // "</project_preferences>\n"; empty when the file had none.
  std::string project_preferences;
  int userid = 0;
  int teamid = 0;
  int hostid = 0;
  char user_name[256] = "";  // entities decoded twice
  char team_name[256] = "";  // entities decoded twice
  char project_dir[256] = "";
  char zoren_dir[256] = "";
  char wu_name[256] = "";
  char result_name[256] = "";
  char authenticator[256] = "";
  int slot = 0;
  int client_pid = 0;  // 0 when not given
  double user_total_credit = 0;
  double user_expavg_credit = 0;
  double host_total_credit = 0;
  double host_expavg_credit = 0;
  double resource_share_fraction = 0;
  HOST_DESC host_info;
  PROXY_SETTINGS proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time = 0;  // elapsed seconds of earlier runs
  bool using_sandbox = false;
  bool vm_extensions_disabled = false;
  double rsc_fpops_est = 0;
  double rsc_fpops_bound = 0;
  double rsc_memory_bound = 0;  // bytes
  double rsc_disk_bound = 0;    // bytes
  double computation_deadline = 0;
  double fraction_done_start = 0;
  double fraction_done_end = 0;
  char gpu_type[64] = "";
  int gpu_device_num = -1;        // -1 when none
  int gpu_opencl_dev_index = -1;  // -1 when none
  double gpu_usage = 0;
  double ncpus = 0;
  bool vbox_window = false;      // show the VM's window instead of starting headless
  double checkpoint_period = 0;  // seconds
  int shm_key = 0;               // System V key of the shared block; -1: "zoren_mmap_file"
  double wu_cpu_time = 0;        // CPU seconds of earlier runs of this task
};

// Reads init_data.xml from `file` into `data`. Without the start tag
// app_init_data prints "no start tag in app init data" and returns kErrXmlParse with
// `data` untouched. Otherwise makes `data` a fresh record, sets fraction_done_end to 1 and
// reads the elements; end of input before "/app_init_data" prints
// "parse_init_data_file: no end tag" and returns kErrXmlParse (fields read so far
// stay). Broken project or global preferences return their error (kErrXmlParse, or
// kErrMalloc when memory runs out). Returns 0 on success.
int parse_init_data_file(FILE* file, TASK_INIT_DATA& data);

#endif  // VMPILOT_IPC_INIT_DATA_H_
