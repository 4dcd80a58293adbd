// TASK_INIT_DATA: the record of init_data.xml, which the client writes into
// the slot directory before it starts the application, and its reader.
//
// Texts are NUL-terminated arrays cut to their capacity. The record is a
// plain value: copying it copies every field and the nested host,
// preference and proxy records whole.
#ifndef VMPILOT_IPC_INIT_DATA_H_
#define VMPILOT_IPC_INIT_DATA_H_

#include <cstdio>
#include <string>

#include "codes/error_codes.h"
#include "records/global_prefs.h"
#include "records/host_desc.h"
#include "records/proxy_settings.h"

struct TASK_INIT_DATA {
  int major_version;  // client version
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // Raw XML of the project preferences, from "<project_preferences>\n" to
  // "</project_preferences>\n"; empty when the file had none.
  std::string project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];  // entities decoded twice
  char team_name[256];  // entities decoded twice
  char project_dir[256];
  char zoren_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;  // 0 when not given
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_DESC host_info;
  PROXY_SETTINGS proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;  // elapsed seconds of earlier runs
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;  // bytes
  double rsc_disk_bound;    // bytes
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;        // -1 when none
  int gpu_opencl_dev_index;  // -1 when none
  double gpu_usage;
  double ncpus;
  bool vbox_window;          // show the VM's window instead of starting headless
  double checkpoint_period;  // seconds
  int shm_key;               // System V key of the shared block; -1: "zoren_mmap_file"
  double wu_cpu_time;        // CPU seconds of earlier runs of this task

  TASK_INIT_DATA() { clear(); }

  // Numbers 0, texts empty, flags false, no project preferences;
  // gpu_device_num and gpu_opencl_dev_index -1, shm_key 0; host and proxy
  // cleared, preferences at their defaults.
  void clear();
};

// Reads init_data.xml from `file` into `data`. Without the start tag
// app_init_data prints "no start tag in app init data" and returns kErrXmlParse with
// `data` untouched. Otherwise clears `data`, sets fraction_done_end to 1 and
// reads the elements; end of input before "/app_init_data" prints
// "parse_init_data_file: no end tag" and returns kErrXmlParse (fields read so far
// stay). Broken project or global preferences return their error (kErrXmlParse, or
// kErrMalloc when memory runs out). Returns 0 on success.
int parse_init_data_file(FILE* file, TASK_INIT_DATA& data);

#endif  // VMPILOT_IPC_INIT_DATA_H_
