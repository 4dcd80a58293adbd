/*
 * Checks parse_host() and clear() on a full fixture, on short texts written for one rule each, and
 * on input that breaks off. Tests that parse wrap their text in an XML_TEXT and move past the
 * start tag first, because parse_host() expects its caller to have consumed it.
 */
#include "records/host_desc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codes/error_codes.h"
#include "records/xml_text_testutil.h"

namespace {

TEST(HostDescTest, ReadsEveryField) {
  XML_TEXT xml(records_fixture("host_info.xml"));
  // The reader has no file behind it when the temporary file could not be made, so the test stops
  // here in that case.
  ASSERT_TRUE(xml.ok());
  HOST_DESC host;
  ASSERT_EQ(parse_host(host, xml.after_start_tag()), 0);
  EXPECT_EQ(host.timezone, 3600);
  EXPECT_STREQ(host.domain_name, "volunteer.example");
  EXPECT_STREQ(host.ip_addr, "10.0.0.7");
  EXPECT_STREQ(host.host_cpid, "0123abcd");
  EXPECT_EQ(host.p_ncpus, 8);
  EXPECT_STREQ(host.p_vendor, "GenuineIntel");
  EXPECT_STREQ(host.p_model, "Core i7 & more");
  EXPECT_STREQ(host.p_features, "fpu vmx sse2 hypervisor");
  EXPECT_DOUBLE_EQ(host.p_fpops, 3e9);
  EXPECT_DOUBLE_EQ(host.p_iops, 1.5e10);
  EXPECT_DOUBLE_EQ(host.p_membw, 2e9);
  EXPECT_DOUBLE_EQ(host.p_calculated, 1.7e9);
  EXPECT_TRUE(host.p_vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(host.m_nbytes, 16e9);
  EXPECT_DOUBLE_EQ(host.m_cache, 8e6);
  EXPECT_DOUBLE_EQ(host.m_swap, 4e9);
  EXPECT_DOUBLE_EQ(host.d_total, 5e11);
  EXPECT_DOUBLE_EQ(host.d_free, 2e11);
  EXPECT_STREQ(host.os_name, "Linux Debian");
  EXPECT_STREQ(host.os_version, "6.1.0");
  EXPECT_STREQ(host.virtualbox_version, "7.0.14");
}

TEST(HostDescTest, CoprocessorsArePassedOverWhole) {
  XML_TEXT xml(R"(<host_info>
  <coprocs>
    <coproc_cuda><count>2</count><p_ncpus>99</p_ncpus></coproc_cuda>
    <coproc><p_vendor>gpu vendor</p_vendor></coproc>
  </coprocs>
  <opencl_cpu_prop><p_model>cl model</p_model></opencl_cpu_prop>
  <p_ncpus>4</p_ncpus>
</host_info>)");
  ASSERT_TRUE(xml.ok());
  HOST_DESC host;
  ASSERT_EQ(parse_host(host, xml.after_start_tag()), 0);
  // The later 4 would overwrite a 99 taken from inside coprocs, so this shows that reading resumes
  // after the skipped elements. The empty vendor and model below show that nothing inside them was
  // read.
  EXPECT_EQ(host.p_ncpus, 4);
  EXPECT_STREQ(host.p_vendor, "");
  EXPECT_STREQ(host.p_model, "");
}

TEST(HostDescTest, UnknownAndMalformedElementsDoNotStopTheReading) {
  // Unknown elements are ignored token by token, so known ones inside them
  // still count; a value that does not convert leaves the field alone.
  std::string long_vendor(300, 'v');
  XML_TEXT xml(
      "<host_info>stray text<n_usable_coprocs>1</n_usable_coprocs>"
      "<wrapper><p_model>inner</p_model></wrapper>"
      "<p_ncpus>many</p_ncpus><timezone>99999999999</timezone>"
      "<p_vendor>" +
      long_vendor +
      "</p_vendor>"
      "<os_name>after</os_name></host_info>");
  ASSERT_TRUE(xml.ok());
  HOST_DESC host;
  ASSERT_EQ(parse_host(host, xml.after_start_tag()), 0);
  EXPECT_STREQ(host.p_model, "inner");
  // "many" is no number, and 99999999999 is above 2147483647, the largest 32-bit int. Both fields
  // keep the 0 that the constructor gave them.
  EXPECT_EQ(host.p_ncpus, 0);
  EXPECT_EQ(host.timezone, 0);
  // Asks only that the text ends inside its array, not how much of the long value is kept.
  EXPECT_LT(strlen(host.p_vendor), sizeof(host.p_vendor));
  EXPECT_STREQ(host.os_name, "after");
}

TEST(HostDescTest, InputEndingBeforeTheEndTagFailsKeepingWhatWasRead) {
  // The text stops inside os_name, after p_ncpus is complete, so one whole field is there to be
  // kept.
  XML_TEXT xml("<host_info><p_ncpus>2</p_ncpus><os_name>Li");
  ASSERT_TRUE(xml.ok());
  HOST_DESC host;
  EXPECT_EQ(parse_host(host, xml.after_start_tag()), kErrXmlParse);
  EXPECT_EQ(host.p_ncpus, 2);
}

TEST(HostDescTest, ClearEmptiesEverything) {
  HOST_DESC host;
  // One field or more of each kind (int, double, bool, text) is made non-empty first, since the
  // constructor has already cleared the record.
  host.p_ncpus = 3;
  host.p_fpops = 1;
  host.p_vm_extensions_disabled = true;
  strcpy(host.p_features, "vmx");
  strcpy(host.virtualbox_version, "7.0");
  host.clear();
  EXPECT_EQ(host.p_ncpus, 0);
  EXPECT_EQ(host.p_fpops, 0);
  EXPECT_FALSE(host.p_vm_extensions_disabled);
  EXPECT_STREQ(host.p_features, "");
  EXPECT_STREQ(host.virtualbox_version, "");
}

}  // namespace
