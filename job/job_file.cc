#include "job/job_file.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <span>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "ipc/soft_link.h"
#include "job/job_elements.h"
#include "job/shared_names.h"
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

// Reads the current tag as `element` of `record`, a tag that may be it
// (same first byte): true when the element was read whole. Strings, numbers
// and flags only.
template <typename RECORD>
bool read_value(XML_READER& reader, const ELEMENT_FIELD<RECORD>& element, RECORD& record) {
  switch (element.kind) {
    case ELEMENT_KIND::kString:
      return reader.read_string_element(element.name, record.*element.string_field);
    case ELEMENT_KIND::kDuration:
      return reader.read_duration_element(element.name, record.*element.double_field);
    case ELEMENT_KIND::kFlag:
      return reader.read_flag_element(element.name, record.*element.flag_field);
    case ELEMENT_KIND::kInt:
      return reader.read_int_element(element.name, record.*element.int_field);
    case ELEMENT_KIND::kStringList:
    case ELEMENT_KIND::kPortForward:
      break;
  }
  return false;
}

// The same for the children of vbox_job, which also hold shared-directory
// names, lists and port forwards.
bool read_job_value(XML_READER& reader, const VBOX_JOB_ELEMENT& element, JOB_DESCRIPTION& job) {
  if (element.kind == ELEMENT_KIND::kPortForward) {
    if (!reader.matches(element.name)) return false;
    // An incomplete forward reports itself and adds nothing.
    parse_port_forward(job, reader);
    return true;
  }
  if (element.kind != ELEMENT_KIND::kStringList && !element.shared_name) {
    return read_value(reader, element, job);
  }
  std::string value;
  if (!reader.read_string_element(element.name, value)) return false;
  if (!element.shared_name || accept_shared_name(element.name, value)) {
    if (element.kind == ELEMENT_KIND::kStringList) {
      (job.*element.list_field).push_back(value);
    } else {
      job.*element.string_field = value;
    }
  }
  return true;
}

// A table's elements grouped by the first byte of their names, each group
// in the table's order. An accessor takes only a tag that is its name or,
// self-closing, its name and "/": a tag is offered to the elements of its
// group whose names are that long, which takes it exactly where offering it
// to every element in turn would, without calling the others.
template <typename ELEMENT>
class ELEMENT_INDEX {
 public:
  explicit ELEMENT_INDEX(std::span<const ELEMENT> elements) {
    size_t count[256] = {};
    for (const ELEMENT& element : elements) ++count[first_byte(element.name)];
    begin_[0] = 0;
    for (int byte = 0; byte < 256; ++byte) begin_[byte + 1] = begin_[byte] + count[byte];
    sorted_.resize(elements.size());
    size_t next[256];
    for (int byte = 0; byte < 256; ++byte) next[byte] = begin_[byte];
    for (const ELEMENT& element : elements) {
      sorted_[next[first_byte(element.name)]++] = {&element, strlen(element.name)};
    }
  }

  // Offers `tag` to the elements it may be, in order, through `read`; true
  // when one took it.
  template <typename READ>
  bool offer(const char* tag, READ read) const {
    unsigned char byte = first_byte(tag);
    size_t begin = begin_[byte];
    size_t end = begin_[byte + 1];
    if (begin == end) return false;
    size_t length = strlen(tag);
    for (size_t i = begin; i < end; ++i) {
      size_t name_length = sorted_[i].name_length;
      if (length != name_length && length != name_length + 1) continue;
      if (read(*sorted_[i].element)) return true;
    }
    return false;
  }

 private:
  struct ENTRY {
    const ELEMENT* element;
    size_t name_length;
  };

  static unsigned char first_byte(const char* name) { return static_cast<unsigned char>(name[0]); }

  std::vector<ENTRY> sorted_;
  size_t begin_[257];
};

// Offers the current tag to the elements of vbox_job in the table's order;
// true when one of them took it.
bool read_job_element(JOB_DESCRIPTION& job, XML_READER& reader) {
  static const ELEMENT_INDEX<VBOX_JOB_ELEMENT> index(vbox_job_elements());
  return index.offer(reader.token, [&](const VBOX_JOB_ELEMENT& element) {
    return read_job_value(reader, element, job);
  });
}

// The same for the children of port_forward.
bool read_port_forward_element(PORT_FORWARD& forward, XML_READER& reader) {
  static const ELEMENT_INDEX<PORT_FORWARD_ELEMENT> index(port_forward_elements());
  return index.offer(reader.token, [&](const PORT_FORWARD_ELEMENT& element) {
    return read_value(reader, element, forward);
  });
}

constexpr int kHighestPort = 65535;

bool ports_in_range(int host_port, int guest_port, int nports) {
  return host_port >= 1 && guest_port >= 1 && nports <= kHighestPort &&
         host_port <= kHighestPort - (nports - 1) && guest_port <= kHighestPort - (nports - 1);
}

}  // namespace

int parse_job_file(JOB_DESCRIPTION& job) {
  char path[1024];
  zoren_resolve_link("vbox_job.xml", path, sizeof(path));
  return parse_job_file_at(job, path);
}

int parse_job_file_at(JOB_DESCRIPTION& job, const char* path) {
  char prefix[1024];
  struct stat info;
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    fprintf(stderr, "%s can't open job file %s: not a regular file\n",
            log_prefix(prefix, sizeof(prefix)), path);
    return kErrFopen;
  }
  if (stat(path, &info) == 0 && info.st_size > kMaxJobFileBytes) {
    fprintf(stderr, "%s can't open job file %s: larger than %ld bytes\n",
            log_prefix(prefix, sizeof(prefix)), path, kMaxJobFileBytes);
    return kErrFopen;
  }
  FILE* file = open_stream(path, "r");
  if (!file) {
    fprintf(stderr, "%s can't open job file %s\n", log_prefix(prefix, sizeof(prefix)), path);
    return kErrFopen;
  }
  STREAM_IO stream;
  stream.attach_file(file);
  XML_READER reader(stream);
  int result = kErrXmlParse;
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
      if (read_job_element(job, reader)) continue;
      fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n",
              log_prefix(prefix, sizeof(prefix)), reader.token);
    }
  }
  fclose(file);
  return result;
}

int parse_port_forward(JOB_DESCRIPTION& job, XML_READER& reader) {
  PORT_FORWARD forward;
  while (!reader.next_tag()) {
    if (reader.matches("/port_forward")) {
      if (forward.host_port == 0) {
        fprintf(stderr, "parse_port_forward: unspecified host port\n");
        return kErrXmlParse;
      }
      if (forward.guest_port == 0) {
        fprintf(stderr, "parse_port_forward: unspecified guest port\n");
        return kErrXmlParse;
      }
      // Every port of the range must be a TCP port; this also keeps a huge
      // nports from exhausting memory and host_port + i from overflowing.
      if (forward.nports > 0 &&
          !ports_in_range(forward.host_port, forward.guest_port, forward.nports)) {
        fprintf(stderr, "parse_port_forward: port range outside 1-65535\n");
        return kErrXmlParse;
      }
      for (int i = 0; i < forward.nports; ++i) {
        PORT_MAPPING mapping;
        mapping.host_port = forward.host_port + i;
        mapping.guest_port = forward.guest_port + i;
        mapping.is_remote = forward.is_remote;
        job.port_mappings.push_back(mapping);
      }
      return 0;
    }
    if (read_port_forward_element(forward, reader)) continue;
    fprintf(stderr, "parse_port_forward: unparsed %s\n", reader.token);
  }
  return kErrXmlParse;
}
