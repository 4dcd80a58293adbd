#include "job/job_elements.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "job/job_dir_testutil.h"
#include "job/job_file.h"

namespace {

// A field of `record` as the table states a default: "empty", "none",
// "off"/"on", the number, or the entries joined by ",".
std::string field_text(const JOB_DESCRIPTION& job, const VBOX_JOB_ELEMENT& element) {
  char number[32];
  std::string joined;
  switch (element.kind) {
    case ELEMENT_KIND::kString:
      return (job.*element.string_field).empty() ? "empty" : job.*element.string_field;
    case ELEMENT_KIND::kDuration:
      snprintf(number, sizeof number, "%g", job.*element.double_field);
      return number;
    case ELEMENT_KIND::kFlag:
      return job.*element.flag_field ? "on" : "off";
    case ELEMENT_KIND::kInt:
      return std::to_string(job.*element.int_field);
    case ELEMENT_KIND::kStringList:
      for (const std::string& entry : job.*element.list_field) {
        joined += (joined.empty() ? "" : ",") + entry;
      }
      return joined.empty() ? "none" : joined;
    case ELEMENT_KIND::kPortForward:
      for (const PORT_MAPPING& mapping : job.*element.mapping_field) {
        joined += (joined.empty() ? "" : ",") + std::to_string(mapping.host_port) + ">" +
                  std::to_string(mapping.guest_port);
      }
      return joined.empty() ? "none" : joined;
  }
  return "";
}

// The same for the children of port_forward, which are flags and ints.
std::string field_text(const PORT_FORWARD& forward, const PORT_FORWARD_ELEMENT& element) {
  switch (element.kind) {
    case ELEMENT_KIND::kFlag:
      return forward.*element.flag_field ? "on" : "off";
    case ELEMENT_KIND::kInt:
      return std::to_string(forward.*element.int_field);
    default:
      return "not a flag or an int";
  }
}

// What the reference and the checker say is the default is what a new
// record holds.
TEST(JobElementsTest, DefaultsAreTheRecordsOwn) {
  JOB_DESCRIPTION job;
  for (const VBOX_JOB_ELEMENT& element : vbox_job_elements()) {
    EXPECT_EQ(field_text(job, element), element.default_text) << element.name;
  }
  PORT_FORWARD forward;
  for (const PORT_FORWARD_ELEMENT& element : port_forward_elements()) {
    EXPECT_EQ(field_text(forward, element), element.default_text) << element.name;
  }
}

TEST(JobElementsTest, NamesAreUniqueAcrossBothTables) {
  std::set<std::string> names;
  for (const VBOX_JOB_ELEMENT& element : vbox_job_elements()) {
    EXPECT_TRUE(names.insert(element.name).second) << element.name;
  }
  for (const PORT_FORWARD_ELEMENT& element : port_forward_elements()) {
    EXPECT_TRUE(names.insert(element.name).second) << element.name;
  }
}

class JobElementReadTest : public JobDirTest {};

// Each element, alone in a job file, sets the field it names and no other.
TEST_F(JobElementReadTest, EachElementFillsTheFieldItNamesAndNoOther) {
  for (const VBOX_JOB_ELEMENT& element : vbox_job_elements()) {
    std::string name = element.name;
    std::string body;
    std::string expected;
    switch (element.kind) {
      case ELEMENT_KIND::kString:
      case ELEMENT_KIND::kStringList:
        body = "<" + name + ">value_of_" + name + "</" + name + ">";
        expected = "value_of_" + name;
        break;
      case ELEMENT_KIND::kDuration:
        body = "<" + name + ">1234.5</" + name + ">";
        expected = "1234.5";
        break;
      case ELEMENT_KIND::kFlag:
        body = "<" + name + "/>";
        expected = "on";
        break;
      case ELEMENT_KIND::kInt:
        body = "<" + name + ">4321</" + name + ">";
        expected = "4321";
        break;
      case ELEMENT_KIND::kPortForward:
        body =
            "<" + name + "><host_port>2222</host_port><guest_port>22</guest_port></" + name + ">";
        expected = "2222>22";
        break;
    }
    write_file("vbox_job.xml", "<vbox_job>" + body + "</vbox_job>\n");
    JOB_DESCRIPTION job;
    testing::internal::CaptureStderr();
    int result = parse_job_file(job);
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0) << name;
    EXPECT_EQ(messages, "") << name;
    for (const VBOX_JOB_ELEMENT& other : vbox_job_elements()) {
      EXPECT_EQ(field_text(job, other), &other == &element ? expected : other.default_text)
          << other.name << " after reading " << body;
    }
  }
}

}  // namespace
