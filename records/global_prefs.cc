#include "records/global_prefs.h"

#include <cstring>

#include "codes/error_codes.h"
#include "sys/clock.h"
#include "xml/text_search.h"
#include "xml/xml_reader.h"

void GLOBAL_PREFS::set_defaults() {
  GLOBAL_PREFS fresh;
  fresh.mod_time = mod_time;
  memcpy(fresh.source_project, source_project, sizeof source_project);
  memcpy(fresh.source_scheduler, source_scheduler, sizeof source_scheduler);
  fresh.host_specific = host_specific;
  *this = fresh;
}

// Gives the flags the values that apply when an XML record does not mention them. Three differ
// from the defaults: run_if_user_active and confirm_before_connecting become false,
// network_wifi_only becomes true. It must follow set_defaults(), which would overwrite them again.
void GLOBAL_PREFS::reset_flags() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue) {
  *this = GLOBAL_PREFS{};
  reset_flags();
  return parse_override(xp, host_venue);
}

namespace {

// The clamps are written so that a "nan" value, which the number reader
// accepts, falls to the safe side too.
double at_least_zero(double value) { return value >= 0 ? value : 0; }

// A percentage of 0 means no limit, i.e. all of it.
double percent_to_fraction(double pct) { return (pct == 0 ? 100 : pct) / 100; }

}  // namespace

int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue) {
  // A null venue is treated as the empty name, because strcmp() below needs a string.
  if (host_venue == nullptr) host_venue = "";
  bool in_venue = false;
  // Has a meaning only while in_venue is true; it tells this host's block from a foreign one.
  bool in_host_venue = false;
  char attributes[256];
  while (!xp.next_tag(attributes, sizeof(attributes))) {
    if (!xp.token_is_tag) continue;
    // Lets the function start either before the opening tag or, as when parse() is called from the
    // init data reader, just after it.
    if (xp.matches("global_preferences")) continue;
    if (xp.matches("/global_preferences")) return 0;

    if (in_venue) {
      if (xp.matches("/venue")) {
        // The host's venue holds all that applies to this host.
        if (in_host_venue) return 0;
        in_venue = false;
        continue;
      }
      // Inside a foreign venue each tag is dropped until the closing one, so its settings never
      // reach the fields.
      if (!in_host_venue) continue;
    } else if (strstr(xp.token, "venue") != nullptr) {
      char venue_name[256];
      extract_attribute(attributes, "name", venue_name, sizeof(venue_name));
      in_venue = true;
      in_host_venue = strcmp(venue_name, host_venue) == 0;
      if (in_host_venue) {
        // The venue replaces the general settings instead of adding to them. With a
        // cpu_usage_limit of 30 before the block and none inside it, the result is the default of
        // 100.
        set_defaults();
        reset_flags();
      }
      continue;
    }

    // These two take the raw value of settings that are checked or converted before they are
    // stored.
    double number;
    int count;
    if (xp.read_text("source_project", source_project, sizeof(source_project))) continue;
    if (xp.read_text("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
    if (xp.read_double("mod_time", mod_time)) {
      double now = now_seconds();
      // A modification time in the future, for instance from a machine whose clock runs ahead, is
      // brought back to the present.
      if (mod_time > now) mod_time = now;
      continue;
    }
    if (xp.read_double("battery_charge_min_pct", battery_charge_min_pct)) continue;
    if (xp.read_double("battery_max_temperature", battery_max_temperature)) continue;
    if (xp.read_flag("run_on_batteries", run_on_batteries)) continue;
    if (xp.read_flag("run_if_user_active", run_if_user_active)) continue;
    if (xp.read_flag("run_gpu_if_user_active", run_gpu_if_user_active)) continue;
    if (xp.read_double("idle_time_to_run", idle_time_to_run)) continue;
    if (xp.read_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) continue;
    if (xp.read_double("suspend_cpu_usage", suspend_cpu_usage)) continue;
    if (xp.read_double("start_hour", compute_window.start_hour)) continue;
    if (xp.read_double("end_hour", compute_window.end_hour)) continue;
    if (xp.read_double("net_start_hour", network_window.start_hour)) continue;
    if (xp.read_double("net_end_hour", network_window.end_hour)) continue;
    if (xp.matches("day_prefs")) {
      parse_day(xp);
      continue;
    }
    if (xp.read_flag("leave_apps_in_memory", leave_apps_in_memory)) continue;
    if (xp.read_flag("confirm_before_connecting", confirm_before_connecting)) continue;
    if (xp.read_flag("hangup_if_dialed", hangup_if_dialed)) continue;
    if (xp.read_flag("dont_verify_images", dont_verify_images)) continue;
    if (xp.read_double("work_buf_min_days", number)) {
      work_buf_min_days = at_least_zero(number);
      continue;
    }
    if (xp.read_double("work_buf_additional_days", number)) {
      work_buf_additional_days = at_least_zero(number);
      continue;
    }
    if (xp.read_double("max_ncpus_pct", number)) {
      // So 150 becomes 100 and -5 becomes 0; "nan" fails both comparisons and also ends as 0.
      max_ncpus_pct = number > 100 ? 100 : at_least_zero(number);
      continue;
    }
    if (xp.read_int("max_cpus", count)) {
      max_cpus = count < 0 ? 0 : count;
      continue;
    }
    if (xp.read_double("disk_interval", number)) {
      disk_interval = at_least_zero(number);
      continue;
    }
    if (xp.read_double("cpu_scheduling_period_minutes", number)) {
      // Zero, negative, tiny and "nan" periods all become 60, the default, so the stored period is
      // never zero.
      cpu_scheduling_period_minutes = number >= 0.0001 ? number : 60;
      continue;
    }
    if (xp.read_double("disk_max_used_gb", disk_max_used_gb)) continue;
    if (xp.read_double("disk_max_used_pct", disk_max_used_pct)) continue;
    if (xp.read_double("disk_min_free_gb", disk_min_free_gb)) continue;
    if (xp.read_double("vm_max_used_pct", number)) {
      vm_max_used_fraction = number / 100;
      continue;
    }
    if (xp.read_double("ram_max_used_busy_pct", number)) {
      // 50 is stored as 0.5, while 0 is stored as 1.0.
      ram_max_used_busy_fraction = percent_to_fraction(number);
      continue;
    }
    if (xp.read_double("ram_max_used_idle_pct", number)) {
      ram_max_used_idle_fraction = percent_to_fraction(number);
      continue;
    }
    if (xp.read_double("max_bytes_sec_up", number)) {
      max_bytes_sec_up = at_least_zero(number);
      continue;
    }
    if (xp.read_double("max_bytes_sec_down", number)) {
      max_bytes_sec_down = at_least_zero(number);
      continue;
    }
    if (xp.read_double("cpu_usage_limit", number)) {
      // A value outside the range is ignored, not clamped: 0 or 120 leaves the limit that was set
      // before.
      if (number > 0 && number <= 100) cpu_usage_limit = number;
      continue;
    }
    if (xp.read_double("daily_xfer_limit_mb", number)) {
      // Negative values and "nan" keep the previous limit.
      if (number >= 0) daily_xfer_limit_mb = number;
      continue;
    }
    if (xp.read_int("daily_xfer_period_days", count)) {
      if (count >= 0) daily_xfer_period_days = count;
      continue;
    }
    if (xp.read_flag("network_wifi_only", network_wifi_only)) continue;
    if (xp.read_flag("host_specific", host_specific)) continue;
    xp.skip_element(xp.token, false, "GLOBAL_PREFS::parse_override");
  }
  // The input ended before the closing tag; settings stored up to then stay in the object.
  return kErrXmlParse;
}

// Gathers the values in locals and stores them only at the closing tag, since day_of_week may come
// after the hours it applies to. If the input ends earlier, neither window changes.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
  int day_of_week = -1;
  double start_hour = 0;
  double end_hour = 0;
  double net_start_hour = 0;
  double net_end_hour = 0;
  bool compute_hours = false;
  bool network_hours = false;
  while (!xp.next_tag()) {
    if (!xp.token_is_tag) continue;
    if (xp.matches("/day_prefs")) {
      // Guards the index into days. The initial -1 makes an element without day_of_week fail here
      // too.
      if (day_of_week < 0 || day_of_week > 6) return kErrXmlParse;
      // One of the two hours is enough to mark the day as present, and the other stays 0: an
      // end_hour of 17 alone gives 0 to 17. A window whose hours are not mentioned keeps its
      // earlier entry for the day.
      if (compute_hours) compute_window.days[day_of_week] = {true, start_hour, end_hour};
      if (network_hours) {
        network_window.days[day_of_week] = {true, net_start_hour, net_end_hour};
      }
      return 0;
    }
    if (xp.read_int("day_of_week", day_of_week)) continue;
    if (xp.read_double("start_hour", start_hour) || xp.read_double("end_hour", end_hour)) {
      compute_hours = true;
      continue;
    }
    if (xp.read_double("net_start_hour", net_start_hour) ||
        xp.read_double("net_end_hour", net_end_hour)) {
      network_hours = true;
      continue;
    }
    xp.skip_element(xp.token, true, "GLOBAL_PREFS::parse_day");
  }
  return kErrXmlParse;
}
