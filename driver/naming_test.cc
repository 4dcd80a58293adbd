#include "driver/naming.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "xml/strings.h"

namespace {

TEST(NamingTest, StandaloneIgnoresTheImageIndex) {
  VBOX_MACHINE vm;
  vm.context.slot_dir = "/var/lib/zoren/slots/4";
  vm.job.enable_floppyio = true;
  name_vm_and_images(vm, true, "ignored_result", 4, 5);
  EXPECT_EQ(vm.names.machine_name,
            "zoren_standalone_" + md5_hex("/var/lib/zoren/slots/4").substr(0, 16));
  EXPECT_EQ(vm.names.vm_description, "standalone");
  EXPECT_EQ(vm.names.disk_image_file, "vm_image.vdi");
  EXPECT_EQ(vm.names.floppy_image_file, "vm_floppy.img");
}

TEST(NamingTest, ClientNamesFollowTheResult) {
  VBOX_MACHINE vm;
  vm.job.enable_floppyio = true;
  name_vm_and_images(vm, false, "job_42_0", 0, 3);
  EXPECT_EQ(vm.names.machine_name, "zoren_" + md5_hex("job_42_0").substr(0, 16));
  EXPECT_EQ(vm.names.machine_name.size(), 6u + 16u);
  EXPECT_EQ(vm.names.vm_description, "job_42_0");
  EXPECT_EQ(vm.names.disk_image_file, "vm_image_3.vdi");
  EXPECT_EQ(vm.names.floppy_image_file, "vm_floppy_0.img");
}

TEST(NamingTest, MachineNameIsTheMd5OfTheResultName) {
  VBOX_MACHINE vm;
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72 (RFC 1321 test suite).
  name_vm_and_images(vm, false, "abc", 7, 0);
  EXPECT_EQ(vm.names.machine_name, "zoren_900150983cd24fb0");
  EXPECT_EQ(vm.names.disk_image_file, "vm_image.vdi");  // index 0 means none
  EXPECT_EQ(vm.names.floppy_image_file, "");            // floppy channel off
  EXPECT_EQ(vm.names.cache_disk_file, "");
  EXPECT_EQ(vm.names.context_iso_file, "");
}

TEST(NamingTest, OptionalImagesAndSlotNumber) {
  VBOX_MACHINE vm;
  vm.job.enable_floppyio = vm.job.enable_cache_disk = vm.job.enable_isocontextualization = true;
  name_vm_and_images(vm, false, "r", 12, -2);
  EXPECT_EQ(vm.names.disk_image_file, "vm_image_-2.vdi");
  EXPECT_EQ(vm.names.floppy_image_file, "vm_floppy_12.img");
  EXPECT_EQ(vm.names.cache_disk_file, "vm_cache.vdi");
  EXPECT_EQ(vm.names.context_iso_file, "vm_isocontext.iso");
}

TEST(NamingTest, NamingTwiceDoesNotAppendTwice) {
  VBOX_MACHINE vm;
  vm.context.slot_dir = "/slots/0";
  name_vm_and_images(vm, true, "", 0, 0);
  name_vm_and_images(vm, true, "", 0, 0);
  EXPECT_EQ(vm.names.machine_name, "zoren_standalone_" + md5_hex("/slots/0").substr(0, 16));
}

// Standalone tasks of different slots (a client whose init data cannot be
// read runs them all standalone) get VMs of their own, whatever their
// result names.
TEST(NamingTest, StandaloneNamesDifferBySlot) {
  VBOX_MACHINE first, second;
  first.context.slot_dir = "/slots/1";
  second.context.slot_dir = "/slots/11";
  name_vm_and_images(first, true, "same", 0, 0);
  name_vm_and_images(second, true, "same", 0, 0);
  EXPECT_NE(first.names.machine_name, second.names.machine_name);
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72 (RFC 1321 test suite).
  VBOX_MACHINE named;
  named.context.slot_dir = "abc";
  name_vm_and_images(named, true, "", 0, 0);
  EXPECT_EQ(named.names.machine_name, "zoren_standalone_900150983cd24fb0");
}

struct CpuCase {
  double ncpus;
  double nthreads;
  int host_processors;  // 0: not known
  const char* expected;
};

void PrintTo(const CpuCase& c, std::ostream* os) {
  *os << "ncpus " << c.ncpus << ", nthreads " << c.nthreads << ", host " << c.host_processors;
}

class CpuCountTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuCountTest, Text) {
  const CpuCase& c = GetParam();
  EXPECT_EQ(cpu_count_text(c.ncpus, c.nthreads, c.host_processors), c.expected);
}

// The count asked for, limited to the host's processors and to
// VirtualBox's 64 (a client may say ncpus 2147483647).
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuCountTest,
    ::testing::Values(CpuCase{4, 0, 0, "4"}, CpuCase{4, 2.5, 0, "3"}, CpuCase{1, 0, 0, "1"},
                      CpuCase{0, 0, 0, "1"}, CpuCase{1, 1, 0, "1"}, CpuCase{1.5, 0, 0, "2"},
                      CpuCase{8, 1, 0, "1"},  // nthreads given wins
                      CpuCase{0, 6, 0, "6"}, CpuCase{1, 0.5, 0, "1"},
                      CpuCase{4, __builtin_nan(""), 0, "1"},
                      CpuCase{4, 1e300, 0, "64"},       // beyond int, host not known
                      CpuCase{2147483647, 0, 6, "6"},   // the client's ncpus, a 6-way host
                      CpuCase{2147483647, 0, 0, "64"},  // host not known
                      CpuCase{0, 100, 128, "64"},       // --nthreads beyond VirtualBox's limit
                      CpuCase{0, 8, 4, "4"},            // --nthreads beyond the host
                      CpuCase{8, 0, 8, "8"},            // exactly the host
                      CpuCase{64, 0, 200, "64"}, CpuCase{65, 0, 200, "64"}, CpuCase{3, 0, 2, "2"},
                      CpuCase{1, 0, 2, "1"}));

}  // namespace
