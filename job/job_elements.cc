#include "job/job_elements.h"

namespace {

// The makers: each takes the field of its kind only.
template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> text(const char* name, std::string RECORD::*field,
                                     const char* default_text, const char* description) {
  ELEMENT_FIELD<RECORD> element{name, ELEMENT_KIND::kString, default_text, description};
  element.string_field = field;
  return element;
}

// A string naming a file in the shared directory.
template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> shared_name(const char* name, std::string RECORD::*field,
                                            const char* default_text, const char* description) {
  ELEMENT_FIELD<RECORD> element = text(name, field, default_text, description);
  element.shared_name = true;
  return element;
}

template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> duration(const char* name, double RECORD::*field,
                                         const char* default_text, const char* description) {
  ELEMENT_FIELD<RECORD> element{name, ELEMENT_KIND::kDuration, default_text, description};
  element.double_field = field;
  return element;
}

template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> flag(const char* name, bool RECORD::*field,
                                     const char* default_text, const char* description) {
  ELEMENT_FIELD<RECORD> element{name, ELEMENT_KIND::kFlag, default_text, description};
  element.flag_field = field;
  return element;
}

template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> integer(const char* name, int RECORD::*field,
                                        const char* default_text, const char* description) {
  ELEMENT_FIELD<RECORD> element{name, ELEMENT_KIND::kInt, default_text, description};
  element.int_field = field;
  return element;
}

// Names of files in the shared directory, one per occurrence.
template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> shared_name_list(const char* name,
                                                 std::vector<std::string> RECORD::*field,
                                                 const char* default_text,
                                                 const char* description) {
  ELEMENT_FIELD<RECORD> element{name, ELEMENT_KIND::kStringList, default_text, description};
  element.shared_name = true;
  element.list_field = field;
  return element;
}

template <typename RECORD>
constexpr ELEMENT_FIELD<RECORD> port_forwards(const char* name,
                                              std::vector<PORT_MAPPING> RECORD::*field,
                                              const char* default_text, const char* description) {
  ELEMENT_FIELD<RECORD> element{name, ELEMENT_KIND::kPortForward, default_text, description};
  element.mapping_field = field;
  return element;
}

using JOB = JOB_DESCRIPTION;

constexpr VBOX_JOB_ELEMENT kVboxJobElements[] = {
    text("vm_disk_controller_type", &JOB::vm_disk_controller_type, "ide",
         "Storage controller type"),
    text("vm_disk_controller_model", &JOB::vm_disk_controller_model, "PIIX4",
         "Storage controller model"),
    text("os_name", &JOB::os_name, "empty", "VirtualBox OS type of the VM"),
    text("memory_size_mb", &JOB::memory_size_mb, "empty", "Memory of the VM in MB"),
    duration("job_duration", &JOB::job_duration, "0",
             "Run time in seconds after which the job is complete"),
    duration("minimum_checkpoint_interval", &JOB::minimum_checkpoint_interval, "600",
             "Least run time in seconds between two checkpoints (VM snapshots)."),
    text("fraction_done_filename", &JOB::fraction_done_filename, "empty",
         "File, relative to the slot directory, whose last number (in its last 32 bytes) is "
         "the job's progress from 0 to 1."),
    flag("enable_kelm_dataformat", &JOB::enable_kelm_dataformat, "off",
         "The guest context goes into the floppy channel as key=value lines instead of the "
         "whole init_data.xml"),
    flag("enable_network", &JOB::enable_network, "off", "The VM's network cable is connected"),
    flag("network_bridged_mode", &JOB::network_bridged_mode, "off",
         "Bridged networking instead of NAT."),
    flag("enable_shared_directory", &JOB::enable_shared_directory, "off",
         "The slot directory's \"shared\" subdirectory becomes the VM's shared folder "
         "\"shared\"."),
    flag("enable_floppyio", &JOB::enable_floppyio, "off",
         "A floppy image (vm_floppy_SLOT.img) is created and attached"),
    flag("enable_cache_disk", &JOB::enable_cache_disk, "off",
         "A second disk, vm_cache.vdi from the slot, on port 1."),
    flag("enable_isocontextualization", &JOB::enable_isocontextualization, "off",
         "The VM boots from the contextualization image vm_isocontext.iso from the slot "
         "(port 0) instead of the disk image"),
    flag("enable_remotedesktop", &JOB::enable_remotedesktop, "off",
         "The VM's remote desktop server on a free loopback port, published to the client "
         "and written to vbox_remote_desktop.xml."),
    integer("pf_guest_port", &JOB::pf_guest_port, "0", "Guest port of the web-graphics forward"),
    integer("pf_host_port", &JOB::pf_host_port, "0", "Host port of the web-graphics forward"),
    shared_name_list("copy_to_shared", &JOB::copy_to_shared, "none",
                     "A file of the slot directory copied into \"shared\" at start-up"),
    shared_name_list("trickle_trigger_file", &JOB::trickle_triggers, "none",
                     "Name of a file the guest may drop into \"shared\": its content is sent "
                     "to the project as a trickle-up message"),
    shared_name("completion_trigger_file", &JOB::completion_trigger_file, "empty",
                "Name of a file the guest may drop into \"shared\" to end the job"),
    port_forwards("port_forward", &JOB::port_mappings, "none",
                  "TCP port forwards from the host to the guest"),
};

constexpr PORT_FORWARD_ELEMENT kPortForwardElements[] = {
    flag("is_remote", &PORT_FORWARD::is_remote, "off",
         "The host ports listen on every interface instead of the loopback interface only."),
    integer("host_port", &PORT_FORWARD::host_port, "0", "First host port"),
    integer("guest_port", &PORT_FORWARD::guest_port, "0", "First guest port"),
    integer("nports", &PORT_FORWARD::nports, "1", "Number of consecutive ports"),
};

}  // namespace

const char* element_kind_name(ELEMENT_KIND kind) {
  switch (kind) {
    case ELEMENT_KIND::kString:
      return "string";
    case ELEMENT_KIND::kDuration:
      return "double";
    case ELEMENT_KIND::kFlag:
      return "flag";
    case ELEMENT_KIND::kInt:
      return "int";
    case ELEMENT_KIND::kStringList:
      return "list";
    case ELEMENT_KIND::kPortForward:
      return "port_forward";
  }
  return "";
}

std::span<const VBOX_JOB_ELEMENT> vbox_job_elements() { return kVboxJobElements; }

std::span<const PORT_FORWARD_ELEMENT> port_forward_elements() { return kPortForwardElements; }
