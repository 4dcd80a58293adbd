// GLOBAL_PREFS: the user's computing preferences from the init data's
// global_preferences element, with their defaults, clamps and venue rule.
//
// vmpilot acts on cpu_usage_limit, daily_xfer_limit_mb, max_bytes_sec_up and
// max_bytes_sec_down; the rest is kept so that the element is consumed whole.
// Out-of-range values are clamped or ignored silently.
#ifndef VMPILOT_RECORDS_GLOBAL_PREFS_H_
#define VMPILOT_RECORDS_GLOBAL_PREFS_H_

#include "codes/error_codes.h"

struct XML_READER;

struct DAY_HOURS {
  bool present = false;
  double start_hour = 0;
  double end_hour = 0;
};

// Hours of the day during which something may run, with per-day overrides;
// a fresh window has both hours 0 and no day present.
struct HOUR_WINDOW {
  double start_hour = 0;
  double end_hour = 0;
  DAY_HOURS days[7];  // Sunday first
};

struct GLOBAL_PREFS {
  double mod_time = 0;  // seconds since the epoch, never in the future
  double battery_charge_min_pct = 90;
  double battery_max_temperature = 40;
  bool confirm_before_connecting = true;
  double cpu_scheduling_period_minutes = 60;
  HOUR_WINDOW compute_window;
  double cpu_usage_limit = 100;  // percent, in (0, 100]
  double daily_xfer_limit_mb = 0;
  int daily_xfer_period_days = 0;
  double disk_interval = 60;  // seconds
  double disk_max_used_gb = 0;
  double disk_max_used_pct = 90;
  double disk_min_free_gb = 0.1;
  bool dont_verify_images = false;
  bool hangup_if_dialed = false;
  double idle_time_to_run = 3;  // minutes
  bool leave_apps_in_memory = false;
  double max_bytes_sec_down = 0;  // bytes per second, 0 for no limit
  double max_bytes_sec_up = 0;    // bytes per second, 0 for no limit
  int max_cpus = 0;
  double max_ncpus_pct = 0;
  HOUR_WINDOW network_window;
  bool network_wifi_only = false;
  double ram_max_used_busy_fraction = 0.5;  // read as a percentage
  double ram_max_used_idle_fraction = 0.9;  // read as a percentage
  bool run_gpu_if_user_active = false;
  bool run_if_user_active = true;
  bool run_on_batteries = false;
  double suspend_cpu_usage = 25;
  double suspend_if_no_recent_input = 0;
  double vm_max_used_fraction = 0.75;  // read as a percentage
  double work_buf_additional_days = 0.5;
  double work_buf_min_days = 0.1;
  char source_project[256] = "";
  char source_scheduler[256] = "";
  bool host_specific = false;

  // The default of every preference, both windows fresh, as a fresh record
  // (GLOBAL_PREFS{}) has them. Leaves mod_time, source_project,
  // source_scheduler and host_specific alone.
  void set_defaults();

  // The values the booleans take when their element is absent: all false
  // except network_wifi_only, which is true.
  void reset_flags();

  // Reads a whole global_preferences element from fresh defaults:
  // construction, reset_flags(), then parse_override(). Returns 0 or kErrXmlParse.
  int parse(XML_READER& xp, const char* host_venue);

  // Reads preference elements up to "/global_preferences" on top of the
  // current values. Inside a venue only the venue named `host_venue` counts
  // (a venue without a name attribute matches the empty host venue); its end
  // tag ends the reading. Returns 0, or kErrXmlParse when the input ends first.
  int parse_override(XML_READER& xp, const char* host_venue);

  // Reads one day_prefs element into the windows. Returns 0, or kErrXmlParse at the
  // end of the input or when day_of_week is missing or not within 0 to 6.
  int parse_day(XML_READER& xp);
};

#endif  // VMPILOT_RECORDS_GLOBAL_PREFS_H_
