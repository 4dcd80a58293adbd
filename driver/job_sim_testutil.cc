#include "driver/job_sim_testutil.h"

#include <fstream>
#include <sstream>

#include "api/api_state.h"
#include "api/end_line.h"
#include "api/zoren_api.h"
#include "driver/client_requests.h"

void reset_client_api() {
  reset_end_line();
  reset_client_request_lines();
  api_state.standalone = true;
  api_state.critical_depth = 0;
  api_state.ready_to_checkpoint = false;
  client_status.heartbeat_lost = 0;
  client_status.is_suspended = 0;
  client_status.quit_requested = 0;
  client_status.app_info_changes = 0;
  client_status.abort_requested = 0;
  client_status.suspend_network = 0;
}

void JobSimTest::SetUp() {
  sim.enter_slot();
  previous_clock = set_clock(&clock);
  vm.context.clock = &clock;
  reset_client_api();
  vm.names.machine_name = "zoren_0123456789abcdef";
  vm.names.vm_description = "driver test";
  vm.job.os_name = "Linux26";
  vm.job.memory_size_mb = "256";
  vm.names.disk_image_file = "vm_image.vdi";
  sim.make_slot_file("vm_image.vdi");
  state.checkpoint_offset = 0;
}

void JobSimTest::TearDown() {
  set_clock(previous_clock);
  reset_client_api();
}

// A failed prepare_environment returns false without recording a test failure, so callers must
// check the result.
bool JobSimTest::start_vm() {
  if (vm.prepare_environment() != 0) return false;
  testing::internal::CaptureStderr();
  int result = vm.bring_up(false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0) << log;
  return result == 0;
}

void JobSimTest::write_slot_file(const std::string& name, const std::string& content) const {
  std::ofstream out(sim.slot_dir + "/" + name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string JobSimTest::read_slot_file(const std::string& name) const {
  std::ifstream in(sim.slot_dir + "/" + name, std::ios::binary);
  // The marker tells an absent file from an empty one, which reads as "".
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void JobSimTest::append_vm_log(const std::string& line) const {
  std::ofstream out(sim.vm_log_path(vm.names.machine_name), std::ios::app);
  out << line << "\n";
}
