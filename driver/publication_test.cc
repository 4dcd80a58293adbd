/*
 * Checks which host port is chosen for the guest's web page, and what is written and published for
 * it and for the remote desktop. The fixture only pretends that a client is attached: publishing
 * leaves a text and a pending flag in the global api_state, and the tests read those instead of a
 * client message.
 */
#include "driver/publication.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api_state.h"
#include "driver/job_sim_testutil.h"
#include "driver/slot_dir_testutil.h"

namespace {

// Two forwards lead to guest port 80 in the second case, and the first, 8080, wins over the saved
// 900. A guest port of 0 gives 0 before the mappings are searched, although one of them has guest
// port 0.
TEST(GraphicsPortTest, FirstForwardToTheGuestPortElseTheSavedHostPort) {
  struct CASE {
    const char* what;
    int pf_guest_port, pf_host_port;
    std::vector<PORT_MAPPING> mappings;
    int port;
  } cases[] = {
      {"built forward", 80, 900, {{900, 80, false}}, 900},
      {"job forward comes first", 80, 900, {{8080, 80, false}, {900, 80, false}}, 8080},
      {"no guest port", 0, 900, {{900, 0, false}}, 0},
      // A VM kept registered is not rebuilt: the forward is known only from
      // vbox_checkpoint.txt.
      {"not rebuilt", 80, 900, {{2222, 22, false}}, 900},
      {"nothing known", 80, 0, {}, 0},
  };
  for (const CASE& c : cases) {
    VBOX_MACHINE vm;
    vm.job.pf_guest_port = c.pf_guest_port;
    vm.effective_pf_host_port = c.pf_host_port;
    vm.effective_port_mappings = c.mappings;
    EXPECT_EQ(graphics_host_port(vm), c.port) << c.what;
  }
}

class PublicationTest : public SlotDirTest {
 protected:
  void SetUp() override {
    SlotDirTest::SetUp();
    reset_client_api();
    // A client is there (no shared block needed: posting happens later).
    api_state.standalone = false;
    api_state.graphics_url[0] = 0;
    api_state.desktop_addr[0] = 0;
    api_state.graphics_url_pending = false;
    api_state.desktop_addr_pending = false;
  }
  // api_state is global, so flags set by a test are cleared here, or a later test could find an
  // address still waiting.
  void TearDown() override {
    api_state.graphics_url_pending = false;
    api_state.desktop_addr_pending = false;
    reset_client_api();
    SlotDirTest::TearDown();
  }
  VBOX_MACHINE vm_;
};

TEST_F(PublicationTest, GraphicsUrlNamesTheForwardedHostPort) {
  vm_.job.pf_guest_port = 80;
  vm_.effective_port_mappings = {{900, 80, false}};
  publish_graphics_port(vm_);
  EXPECT_TRUE(api_state.graphics_url_pending);
  EXPECT_STREQ(api_state.graphics_url, "http://localhost:900");
}

TEST_F(PublicationTest, DesktopPortWritesTheFileAndPublishesTheAddress) {
  vm_.desktop_port = 5901;
  publish_desktop_port(vm_);
  EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
            "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
  EXPECT_TRUE(api_state.desktop_addr_pending);
  EXPECT_STREQ(api_state.desktop_addr, "localhost:5901");
}

// A new VM has neither port set, so both functions return before doing anything.
TEST_F(PublicationTest, NoDesktopPortNoFileNoAddress) {
  publish_desktop_port(vm_);
  publish_graphics_port(vm_);
  EXPECT_EQ(read_file("vbox_remote_desktop.xml"), "<missing>");
  EXPECT_FALSE(api_state.desktop_addr_pending);
  EXPECT_FALSE(api_state.graphics_url_pending);
}

// The file is written before the address goes to the API, and does not depend on a client being
// there.
TEST_F(PublicationTest, StandaloneStillWritesTheFileButPublishesNothing) {
  api_state.standalone = true;
  vm_.desktop_port = 5901;
  vm_.job.pf_guest_port = 80;
  vm_.effective_port_mappings = {{900, 80, false}};
  publish_graphics_port(vm_);
  publish_desktop_port(vm_);
  EXPECT_NE(read_file("vbox_remote_desktop.xml"), "<missing>");
  EXPECT_FALSE(api_state.desktop_addr_pending);
  EXPECT_FALSE(api_state.graphics_url_pending);
}

}  // namespace
