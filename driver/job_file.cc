#include "driver/job_file.h"

#include <stdio.h>

#include <string>

#include "driver/shared_names.h"
#include "ipc/soft_link.h"
#include "sys/files.h"
#include "sys/log_prefix.h"

namespace {

// Names of files in "shared" must stay there: the guest controls that
// directory, and a path would reach outside it.
bool accept_shared_name(const char* element, const std::string& name) {
  if (is_plain_file_name(name)) return true;
  char prefix[1024];
  fprintf(stderr,
          "%s parse_job_file(): ignoring %s '%.64s%s': not a plain file name of 1 to %zu "
          "bytes\n",
          log_prefix(prefix, sizeof(prefix)), element, name.c_str(), name.size() > 64 ? "..." : "",
          kMaxSharedNameBytes);
  return false;
}

// Offers the current tag to the readers of the scalar and list elements;
// true when one of them took it.
bool read_job_element(VBOX_MACHINE& vm, XML_READER& reader) {
  if (reader.read_string("vm_disk_controller_type", vm.vm_disk_controller_type)) return true;
  if (reader.read_string("vm_disk_controller_model", vm.vm_disk_controller_model)) return true;
  if (reader.read_string("os_name", vm.os_name)) return true;
  if (reader.read_string("memory_size_mb", vm.memory_size_mb)) return true;
  if (reader.read_duration("job_duration", vm.job_duration)) return true;
  if (reader.read_duration("minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) {
    return true;
  }
  if (reader.read_string("fraction_done_filename", vm.fraction_done_filename)) return true;
  if (reader.read_flag("enable_kelm_dataformat", vm.enable_kelm_dataformat)) return true;
  if (reader.read_flag("enable_network", vm.enable_network)) return true;
  if (reader.read_flag("network_bridged_mode", vm.network_bridged_mode)) return true;
  if (reader.read_flag("enable_shared_directory", vm.enable_shared_directory)) return true;
  if (reader.read_flag("enable_floppyio", vm.enable_floppyio)) return true;
  if (reader.read_flag("enable_cache_disk", vm.enable_cache_disk)) return true;
  if (reader.read_flag("enable_isocontextualization", vm.enable_isocontextualization)) {
    return true;
  }
  if (reader.read_flag("enable_remotedesktop", vm.enable_remotedesktop)) return true;
  if (reader.read_int("pf_guest_port", vm.pf_guest_port)) return true;
  if (reader.read_int("pf_host_port", vm.pf_host_port)) return true;
  std::string value;
  if (reader.read_string("copy_to_shared", value)) {
    if (accept_shared_name("copy_to_shared", value)) vm.copy_to_shared.push_back(value);
    return true;
  }
  if (reader.read_string("trickle_trigger_file", value)) {
    if (accept_shared_name("trickle_trigger_file", value)) vm.trickle_triggers.push_back(value);
    return true;
  }
  if (reader.read_string("completion_trigger_file", value)) {
    if (accept_shared_name("completion_trigger_file", value)) vm.completion_trigger_file = value;
    return true;
  }
  return false;
}

constexpr int kHighestPort = 65535;

bool ports_in_range(int host_port, int guest_port, int nports) {
  return host_port >= 1 && guest_port >= 1 && nports <= kHighestPort &&
         host_port <= kHighestPort - (nports - 1) && guest_port <= kHighestPort - (nports - 1);
}

}  // namespace

int parse_job_file(VBOX_MACHINE& vm) {
  char prefix[1024];
  char path[1024];
  zoren_resolve_link("vbox_job.xml", path, sizeof(path));
  FILE* file = open_stream(path, "r");
  if (!file) {
    fprintf(stderr, "%s can't open job file %s\n", log_prefix(prefix, sizeof(prefix)), path);
    return -108;
  }
  STREAM_IO stream;
  stream.attach_file(file);
  XML_READER reader(stream);
  int result = -112;
  if (reader.expect_root("vbox_job")) {
    while (!reader.next_tag()) {
      if (!reader.token_is_tag) {
        fprintf(stderr, "%s parse_job_file(): unexpected text %s\n",
                log_prefix(prefix, sizeof(prefix)), reader.token);
        continue;
      }
      if (reader.matches("/vbox_job")) {
        result = 0;
        break;
      }
      if (read_job_element(vm, reader)) continue;
      if (reader.matches("port_forward")) {
        // An incomplete forward reports itself and adds nothing.
        parse_port_forward(vm, reader);
        continue;
      }
      fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n",
              log_prefix(prefix, sizeof(prefix)), reader.token);
    }
  }
  fclose(file);
  return result;
}

int parse_port_forward(VBOX_MACHINE& vm, XML_READER& reader) {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;
  int nports = 1;
  while (!reader.next_tag()) {
    if (reader.matches("/port_forward")) {
      if (host_port == 0) {
        fprintf(stderr, "parse_port_forward: unspecified host port\n");
        return -112;
      }
      if (guest_port == 0) {
        fprintf(stderr, "parse_port_forward: unspecified guest port\n");
        return -112;
      }
      // Every port of the range must be a TCP port; this also keeps a huge
      // nports from exhausting memory and host_port + i from overflowing.
      if (nports > 0 && !ports_in_range(host_port, guest_port, nports)) {
        fprintf(stderr, "parse_port_forward: port range outside 1-65535\n");
        return -112;
      }
      for (int i = 0; i < nports; ++i) {
        PORT_MAPPING mapping;
        mapping.host_port = host_port + i;
        mapping.guest_port = guest_port + i;
        mapping.is_remote = is_remote;
        vm.port_mappings.push_back(mapping);
      }
      return 0;
    }
    if (reader.read_flag("is_remote", is_remote)) continue;
    if (reader.read_int("host_port", host_port)) continue;
    if (reader.read_int("guest_port", guest_port)) continue;
    if (reader.read_int("nports", nports)) continue;
    fprintf(stderr, "parse_port_forward: unparsed %s\n", reader.token);
  }
  return -112;
}
