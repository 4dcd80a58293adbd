/*
 * Checks parse_proxy() on a full fixture, the derived configured flag on a table of small inputs,
 * and the defaults set by clear(). The table cases use only names and flags, so they also show
 * that the default port survives a parse.
 */
#include "records/proxy_settings.h"

#include <gtest/gtest.h>

#include "codes/error_codes.h"
#include "records/xml_text_testutil.h"

namespace {

TEST(ProxySettingsTest, ReadsEveryFieldAndIsConfiguredWithAnHttpServer) {
  XML_TEXT xml(records_fixture("proxy_info.xml"));
  ASSERT_TRUE(xml.ok());
  PROXY_SETTINGS proxy;
  ASSERT_EQ(parse_proxy(proxy, xml.after_start_tag()), 0);
  EXPECT_TRUE(proxy.configured);
  EXPECT_TRUE(proxy.use_http_proxy);
  EXPECT_FALSE(proxy.use_socks_proxy);
  EXPECT_TRUE(proxy.use_http_auth);
  EXPECT_STREQ(proxy.http_server_name, "proxy.example");
  EXPECT_EQ(proxy.http_server_port, 3128);
  EXPECT_STREQ(proxy.http_user_name, "alice");
  EXPECT_STREQ(proxy.http_user_passwd, "s&cret");
  EXPECT_STREQ(proxy.socks_server_name, "");
  // The port is kept although no SOCKS server name is set; it is read independently of the name.
  EXPECT_EQ(proxy.socks_server_port, 1080);
  EXPECT_STREQ(proxy.socks5_user_name, "bob");
  EXPECT_STREQ(proxy.socks5_user_passwd, "pw");
  EXPECT_STREQ(proxy.no_proxy, "localhost,.lan");
}

// One row of the table: the input text and the configured value expected after a successful parse.
struct ConfiguredCase {
  const char* xml;
  bool configured;
};

class ProxyConfiguredTest : public testing::TestWithParam<ConfiguredCase> {};

TEST_P(ProxyConfiguredTest, ConfiguredFollowsTheServerNames) {
  XML_TEXT xml(GetParam().xml);
  ASSERT_TRUE(xml.ok());
  PROXY_SETTINGS proxy;
  ASSERT_EQ(parse_proxy(proxy, xml.after_start_tag()), 0);
  EXPECT_EQ(proxy.configured, GetParam().configured);
  // No case holds a port element, so the value from clear() must still be here.
  EXPECT_EQ(proxy.http_server_port, 80);
}

// The first two rows give no server name, and the use flag in the second does not make up for
// that. Either kind of name alone is enough in the last two.
INSTANTIATE_TEST_SUITE_P(
    Names, ProxyConfiguredTest,
    testing::Values(
        ConfiguredCase{"<proxy_info></proxy_info>", false},
        ConfiguredCase{"<proxy_info><use_http_proxy/></proxy_info>", false},
        ConfiguredCase{"<proxy_info><socks_server_name>s</socks_server_name></proxy_info>", true},
        ConfiguredCase{"<proxy_info><http_server_name>h</http_server_name></proxy_info>", true}));

TEST(ProxySettingsTest, InputEndingBeforeTheEndTagFails) {
  XML_TEXT xml("<proxy_info><http_server_name>h</http_server_name>");
  ASSERT_TRUE(xml.ok());
  PROXY_SETTINGS proxy;
  EXPECT_EQ(parse_proxy(proxy, xml.after_start_tag()), kErrXmlParse);
  // The server name was read, but the end tag that would set configured never came.
  EXPECT_FALSE(proxy.configured);
}

TEST(ProxySettingsTest, ClearRestoresTheDefaultPorts) {
  PROXY_SETTINGS proxy;
  proxy.configured = true;
  proxy.socks_server_port = 1080;
  // A one-letter name written by hand gives clear() a text to erase.
  proxy.http_server_name[0] = 'x';
  proxy.http_server_name[1] = '\0';
  proxy.clear();
  EXPECT_FALSE(proxy.configured);
  EXPECT_EQ(proxy.socks_server_port, 80);
  EXPECT_EQ(proxy.http_server_port, 80);
  EXPECT_STREQ(proxy.http_server_name, "");
}

}  // namespace
