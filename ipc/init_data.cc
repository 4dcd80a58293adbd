/*
 * Turns the client's init_data.xml into a TASK_INIT_DATA record in a single pass over the tags.
 * After the root tag is confirmed, the record is reset and a loop sends each element to one
 * handler: a verbatim line copy, a nested record's own parser, or the chain of scalar reads. The
 * handlers share one reader and one file position, so each must consume its element before the
 * loop asks for the next tag. Whatever no handler claims is skipped.
 */
#include "ipc/init_data.h"

#include <cstdlib>

#include "codes/error_codes.h"
#include "xml/text_search.h"
#include "xml/xml_reader.h"

namespace {

// The client writes user and team names escaped once more than the file
// format needs, so they get a second decoding.
bool read_name(XML_READER& xp, const char* name, char (&field)[256]) {
  if (!xp.read_text(name, field, sizeof(field))) return false;
  // For example, &amp;amp; in the file is &amp; after read_text and a plain & after this call.
  decode_entities(field);
  return true;
}

// The scalar elements; true when the current tag was one of them and its
// value was stored.
bool read_scalar(XML_READER& xp, TASK_INIT_DATA& d) {
  // The chain stops at the first read that succeeds, so one call stores at most one element. A new
  // scalar field needs its own entry here, or its element falls through to the skip in the main
  // loop. The sizeof limits are right only while the text fields stay arrays; for a pointer they
  // would give the pointer's size.
  return xp.read_int("major_version", d.major_version) ||
         xp.read_int("minor_version", d.minor_version) || xp.read_int("release", d.release) ||
         xp.read_int("app_version", d.app_version) ||
         xp.read_text("app_name", d.app_name, sizeof(d.app_name)) ||
         xp.read_text("symstore", d.symstore, sizeof(d.symstore)) ||
         xp.read_text("acct_mgr_url", d.acct_mgr_url, sizeof(d.acct_mgr_url)) ||
         xp.read_int("userid", d.userid) || xp.read_int("teamid", d.teamid) ||
         xp.read_int("hostid", d.hostid) || read_name(xp, "user_name", d.user_name) ||
         read_name(xp, "team_name", d.team_name) ||
         xp.read_text("project_dir", d.project_dir, sizeof(d.project_dir)) ||
         xp.read_text("zoren_dir", d.zoren_dir, sizeof(d.zoren_dir)) ||
         xp.read_text("authenticator", d.authenticator, sizeof(d.authenticator)) ||
         xp.read_text("wu_name", d.wu_name, sizeof(d.wu_name)) ||
         xp.read_text("result_name", d.result_name, sizeof(d.result_name)) ||
         xp.read_int("shm_key", d.shm_key) || xp.read_int("slot", d.slot) ||
         xp.read_int("client_pid", d.client_pid) ||
         xp.read_double("user_total_credit", d.user_total_credit) ||
         xp.read_double("user_expavg_credit", d.user_expavg_credit) ||
         xp.read_double("host_total_credit", d.host_total_credit) ||
         xp.read_double("host_expavg_credit", d.host_expavg_credit) ||
         xp.read_double("resource_share_fraction", d.resource_share_fraction) ||
         xp.read_double("rsc_fpops_est", d.rsc_fpops_est) ||
         xp.read_double("rsc_fpops_bound", d.rsc_fpops_bound) ||
         xp.read_double("rsc_memory_bound", d.rsc_memory_bound) ||
         xp.read_double("rsc_disk_bound", d.rsc_disk_bound) ||
         xp.read_double("computation_deadline", d.computation_deadline) ||
         xp.read_double("wu_cpu_time", d.wu_cpu_time) ||
         xp.read_double("starting_elapsed_time", d.starting_elapsed_time) ||
         xp.read_flag("using_sandbox", d.using_sandbox) ||
         xp.read_flag("vm_extensions_disabled", d.vm_extensions_disabled) ||
         xp.read_double("checkpoint_period", d.checkpoint_period) ||
         xp.read_text("gpu_type", d.gpu_type, sizeof(d.gpu_type)) ||
         xp.read_int("gpu_device_num", d.gpu_device_num) ||
         xp.read_int("gpu_opencl_dev_index", d.gpu_opencl_dev_index) ||
         xp.read_double("gpu_usage", d.gpu_usage) || xp.read_double("ncpus", d.ncpus) ||
         xp.read_double("fraction_done_start", d.fraction_done_start) ||
         xp.read_double("fraction_done_end", d.fraction_done_end) ||
         xp.read_flag("vbox_window", d.vbox_window);
}

}  // namespace

int parse_init_data_file(FILE* file, TASK_INIT_DATA& data) {
  STREAM_IO stream;
  stream.attach_file(file);
  XML_READER xp(stream);
  // The client's fields are fixed-size: a longer text (a long p_features)
  // is cut to its field rather than making the whole file unreadable.
  xp.cut_long_texts = true;
  // Checked before the reset below, so a file with the wrong root leaves the caller's record as it
  // was.
  if (!xp.expect_root("app_init_data")) {
    fprintf(stderr, "no start tag in app init data\n");
    return kErrXmlParse;
  }
  data = TASK_INIT_DATA{};
  // A fresh record holds 0 here. Setting 1 before the loop gives a task without fraction elements
  // the whole range from 0 to 1, while a fraction_done_end in the file still replaces it.
  data.fraction_done_end = 1;

  for (;;) {
    // A true result means that the input ran out. The normal way out is the closing root tag
    // below, so arriving here means the file was cut short.
    if (xp.next_tag()) {
      fprintf(stderr, "parse_init_data_file: no end tag\n");
      return kErrXmlParse;
    }
    if (!xp.token_is_tag) {
      fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.token);
      // Stray text between elements is reported but does not fail the parse.
      continue;
    }
    if (xp.matches("/app_init_data")) return 0;

    if (xp.matches("project_preferences")) {
      // Kept verbatim, line by line, straight from the file: the reader has
      // consumed exactly the start tag and holds nothing back.
      int result = copy_element_lines(file, "project_preferences", data.project_preferences);
      if (result != 0) return result;
      continue;
    }
    if (xp.matches("global_preferences")) {
      // The nested parser carries on with the same reader from just after the start tag. Its error
      // ends the whole parse, and fields stored earlier keep their values.
      int result = data.global_preferences.parse(xp, "");
      if (result != 0) return result;
      continue;
    }
    if (xp.matches("host_info")) {
      // Unlike the preferences, the host and proxy records have no result checked here, so neither
      // ends the parse by itself.
      parse_host(data.host_info, xp);
      continue;
    }
    if (xp.matches("proxy_info")) {
      parse_proxy(data.proxy_info, xp);
      continue;
    }
    if (read_scalar(xp, data)) continue;
    // Comes last, after every known name has been tried. Skipping the element as a whole keeps its
    // children from being read as fields of this record, such as a nested slot replacing the real
    // one.
    xp.skip_element(xp.token, false, "parse_init_data_file");
  }
}
