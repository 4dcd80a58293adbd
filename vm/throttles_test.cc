/*
 * Checks the network, bandwidth and CPU limits and the byte counters by the exact VBoxManage
 * commands they send to a recording fake. Canned answers in vbox_ play the hypervisor, and
 * messages_ collects the progress lines and error reports. The failure cases also pin down what is
 * left behind: the network flag follows the request, while a counter total keeps its old value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/fake_vbox_testutil.h"
#include "vm/vbox_machine.h"

namespace {

class ThrottlesTest : public VmTest {};

// set_network_enabled sets network_cut_off before it runs the command, so the flag records what
// was asked for, not what VirtualBox did.
TEST_F(ThrottlesTest, NetworkCableFollowsTheRequestEvenWhenTheCommandFails) {
  vbox_.answer({"modifyvm"}, {"error (0x80004005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.set_network_enabled(false), static_cast<int>(0x80004005u));
  EXPECT_TRUE(vm_.network_cut_off);
  EXPECT_EQ(vm_.set_network_enabled(true), static_cast<int>(0x80004005u));
  std::string err = messages_.take();
  EXPECT_FALSE(vm_.network_cut_off);
  // The VM is not live here, so the cable is switched with modifyvm; a live one would get
  // controlvm setlinkstate1.
  EXPECT_EQ(vbox_.calls.front(),
            (VBM_ARGS{"modifyvm", vm_.machine_ref, "--cableconnected1", "off"}));
  EXPECT_EQ(vbox_.calls.back(), (VBM_ARGS{"modifyvm", vm_.machine_ref, "--cableconnected1", "on"}));
  EXPECT_EQ(vbox_.calls.size(), 12u);  // each retried to 6 attempts
  EXPECT_NE(err.find(" Disabling network access for VM.\n"), std::string::npos);
  EXPECT_NE(err.find(" Enabling network access for VM.\n"), std::string::npos);
  EXPECT_NE(err.find("Error in disable network for VM"), std::string::npos);
  EXPECT_NE(err.find("Error in enable network for VM"), std::string::npos);
}

// Versions newer than 4.2.0 set the limit on the bandwidth group, others on the adapter speed; a
// version that cannot be parsed counts as not newer. A limit of 0 lifts the throttle: it becomes
// 1024G for the group and stays 0 for --nicspeed1, with the same message for both.
TEST_F(ThrottlesTest, BandwidthLimitByVersion) {
  const std::string r = "zoren_0123456789abcdef";
  struct Case {
    const char* version;
    int kilobytes;
    VBM_ARGS command;
    const char* message;
  } cases[] = {
      {"4.3.12r93733", 0, {"bandwidthctl", r, "set", r + "_net", "--limit", "1024G"}, "(1024GB)"},
      {"4.3.12r93733", 250, {"bandwidthctl", r, "set", r + "_net", "--limit", "250K"}, "(250KB)"},
      {"4.2.0", 0, {"modifyvm", r, "--nicspeed1", "0"}, "(1024GB)"},
      {"4.2.0", 512, {"modifyvm", r, "--nicspeed1", "512"}, "(512KB)"},
      {"garbled", 512, {"modifyvm", r, "--nicspeed1", "512"}, "(512KB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kilobytes));
    vbox_.calls.clear();
    vm_.hypervisor_version = c.version;
    messages_.messages.clear();
    EXPECT_EQ(vm_.set_bandwidth_limit(c.kilobytes), 0);
    std::string err = messages_.take();
    EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{c.command}));
    EXPECT_NE(err.find(std::string(" Setting network throttle for VM. ") + c.message + "\n"),
              std::string::npos);
  }
}

TEST_F(ThrottlesTest, CpuCap) {
  messages_.messages.clear();
  EXPECT_EQ(vm_.set_cpu_cap(75), 0);
  std::string err = messages_.take();
  EXPECT_EQ(vbox_.calls,
            (std::vector<VBM_ARGS>{{"controlvm", vm_.machine_ref, "cpuexecutioncap", "75"}}));
  EXPECT_NE(err.find(" Setting CPU throttle for VM. (75%)\n"), std::string::npos);
}

// The two debugvm answers are used in turn: the first read sums 100 + 50 = 150, the second finds
// no counter and gives 0.
TEST_F(ThrottlesTest, ByteCountersSumEveryAdapter) {
  vbox_.answer({"debugvm"}, {"<Counter c=\"100\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\n"
                             "<Counter c=\"50\" name=\"/Devices/E1000#1/ReceiveBytes\"/>\n",
                             "<Statistics/>\n"});
  // Starting at -1 shows that the 0 for sent was written by the call and not just left over.
  double received = -1, sent = -1;
  EXPECT_EQ(vm_.read_bytes_received(received), 0);
  EXPECT_DOUBLE_EQ(received, 150);
  EXPECT_EQ(vm_.read_bytes_sent(sent), 0);
  EXPECT_DOUBLE_EQ(sent, 0);
  EXPECT_EQ(vbox_.calls,
            (std::vector<VBM_ARGS>{
                {"debugvm", vm_.machine_ref, "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
                {"debugvm", vm_.machine_ref, "statistics", "--pattern", "/Devices/*/TransmitBytes"},
            }));
}

// The answer holds a counter of 999 next to the error code; read_counters returns on the code
// before summing, so the 999 must not reach total.
TEST_F(ThrottlesTest, FailedCounterReadLeavesTheTotal) {
  vbox_.answer({"debugvm"}, {"c=\"999\" error (0x80004005)\n"});
  double total = 1234;
  messages_.messages.clear();
  EXPECT_EQ(vm_.read_bytes_sent(total), static_cast<int>(0x80004005u));
  std::string err = messages_.take();
  EXPECT_DOUBLE_EQ(total, 1234);
  EXPECT_NE(err.find("Error in get bytes sent for VM"), std::string::npos);
}

}  // namespace
