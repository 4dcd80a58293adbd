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
  bool present;
  double start_hour;
  double end_hour;
};

// Hours of the day during which something may run, with per-day overrides.
struct HOUR_WINDOW {
  double start_hour;
  double end_hour;
  DAY_HOURS days[7];  // Sunday first

  // Both hours 0, no day present.
  void clear();
};

struct GLOBAL_PREFS {
  double mod_time;  // seconds since the epoch, never in the future
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  HOUR_WINDOW compute_window;
  double cpu_usage_limit;  // percent, in (0, 100]
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;  // seconds
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;  // minutes
  bool leave_apps_in_memory;
  double max_bytes_sec_down;  // bytes per second, 0 for no limit
  double max_bytes_sec_up;    // bytes per second, 0 for no limit
  int max_cpus;
  double max_ncpus_pct;
  HOUR_WINDOW network_window;
  bool network_wifi_only;
  double ram_max_used_busy_fraction;  // read as a percentage
  double ram_max_used_idle_fraction;  // read as a percentage
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_fraction;  // read as a percentage
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;

  // set_defaults(), then source texts empty, mod_time 0, host_specific false.
  GLOBAL_PREFS();

  // The default of every preference, both windows cleared. Leaves mod_time,
  // source_project, source_scheduler and host_specific alone.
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
