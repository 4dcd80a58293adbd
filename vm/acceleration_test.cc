/*
 * Checks the version comparison and the acceleration decision with tables of cases. The second
 * test fills a TASK_INIT_DATA from a row, joins the reasons in the form in which they are printed,
 * and compares that text and the verdict with what the row expects.
 */
#include "vm/acceleration.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipc/init_data.h"
#include "vm/version_compare.h"

namespace {

TEST(VersionLaterThanTest, ComparesMajorThenMinorThenRelease) {
  struct Case {
    int version[3];
    int reference[3];
    bool later;
  };
  // The rows 7.1.99 and 6.9.99 show that a high release or minor number does not outweigh a lower
  // part before it, and the row of equal versions shows that the comparison is strict.
  const Case cases[] = {
      {{7, 2, 16}, {7, 2, 16}, false}, {{7, 2, 17}, {7, 2, 16}, true},
      {{7, 3, 0}, {7, 2, 16}, true},   {{8, 0, 0}, {7, 2, 16}, true},
      {{7, 1, 99}, {7, 2, 16}, false}, {{6, 9, 99}, {7, 2, 16}, false},
      {{0, 0, 0}, {7, 2, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version[0] << "." << c.version[1] << "." << c.version[2]);
    EXPECT_EQ(version_later_than(c.version[0], c.version[1], c.version[2], c.reference[0],
                                 c.reference[1], c.reference[2]),
              c.later);
  }
}

struct AccelerationCase {
  const char* name;
  const char* features;
  int client[3];
  bool extensions_disabled;
  const char* cpus;
  bool allowed;
  std::vector<std::string> messages;  // each must appear, in this order
};

TEST(HardwareAccelerationTest, DecidesFromFeaturesClientVersionAndCpus) {
  // The leading blank is the one printed before each part of a message, so the expected texts must
  // carry it.
  const std::string no_extensions =
      " Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
      "acceleration support.\n";
  const std::string hypervisor =
      " Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n";
  const std::string failed_before =
      " Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
      "acceleration support.\n";
  const std::string legacy =
      " Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
      "support.\n";
  const std::string upgrade =
      " NOTE: Upgrading to ZOREN 7.2.16 or better may re-enable hardware acceleration.\n";
  // The last row expects three of the four reasons: a failed earlier run counts just for clients
  // after 7.2.16 and the single CPU just for the others, so these two cannot occur together.
  const AccelerationCase cases[] = {
      {"vmx on a new client", "fpu vmx sse2", {7, 2, 17}, false, "1", true, {}},
      {"svm on a new client", "fpu svm", {7, 4, 0}, false, "1", true, {}},
      {"no extensions", "fpu sse2 lm", {7, 4, 0}, false, "2", false, {no_extensions}},
      {"empty feature list", "", {7, 4, 0}, false, "2", false, {no_extensions}},
      {"nested in a hypervisor", "vmx hypervisor", {7, 4, 0}, false, "2", false, {hypervisor}},
      {"failed earlier, new client", "vmx", {7, 2, 17}, true, "4", false, {failed_before}},
      {"failed earlier, old client ignores it", "vmx", {7, 2, 16}, true, "2", true, {}},
      {"old client with one cpu", "vmx", {7, 2, 16}, false, "1", false, {legacy, upgrade}},
      {"old client with two cpus", "vmx", {7, 0, 0}, false, "2", true, {}},
      {"every reason at once",
       "hypervisor",
       {6, 0, 0},
       false,
       "1",
       false,
       {no_extensions, hypervisor, legacy, upgrade}},
  };
  for (const AccelerationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TASK_INIT_DATA init_data;
    strcpy(init_data.host_info.p_features, c.features);
    init_data.major_version = c.client[0];
    init_data.minor_version = c.client[1];
    init_data.release = c.client[2];
    init_data.vm_extensions_disabled = c.extensions_disabled;

    const ACCELERATION_VERDICT verdict = decide_acceleration(init_data, c.cpus);
    // The reasons as they are printed, after the log prefix.
    std::string printed;
    for (const MESSAGE& reason : verdict.reasons) {
      for (const std::string& part : reason) printed += " " + part;
    }

    EXPECT_EQ(verdict.allowed, c.allowed);
    if (c.messages.empty()) {
      EXPECT_EQ(printed, "");
    }
    size_t at = 0;
    for (const std::string& message : c.messages) {
      const size_t found = printed.find(message, at);
      // Stops the test here, because adding to npos below would wrap `at` around and make the next
      // search meaningless.
      ASSERT_NE(found, std::string::npos) << "missing: " << message << "in: " << printed;
      at = found + message.size();
    }
    // The last expected message must also end the printed text, so a further reason after it fails
    // the case.
    EXPECT_EQ(at, printed.size()) << printed;
  }
}

}  // namespace
