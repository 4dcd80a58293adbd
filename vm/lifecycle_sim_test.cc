// The VM's whole life against the simulated VirtualBox: real VBoxManage
// runs and a real VM process, on a simulated clock for the program's waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "sim/sim_harness.h"
#include "sys/clock.h"
#include "vm/vbox_machine.h"

namespace {

// Polls `done` every 20 ms of real time, for at most `seconds`.
bool eventually(const std::function<bool()>& done, double seconds = 5) {
  // Five seconds make 250 rounds of 20 ms; the time done() itself takes comes on top. The call
  // after the loop catches a change during the last sleep.
  for (int i = 0; i < seconds * 50; ++i) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

// The process has ended: it is gone, or a zombie nobody reaped yet.
bool process_ended(int pid) {
  // Signal 0 sends nothing and only tests whether the id exists. A zombie still passes, hence the
  // look at its state below.
  if (kill(pid, 0) != 0) return true;
  FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  // The process may vanish between the two checks.
  if (!stat) return true;
  char line[512] = {};
  size_t n = fread(line, 1, sizeof line - 1, stat);
  fclose(stat);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the state
  // letter is looked for after the last one.
  const char* end = strrchr(line, ')');
  return n == 0 || (end && end[1] == ' ' && end[2] == 'Z');
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A simulated clock on which every sleep lasts 30 times as long, so the
// 300-second power-off wait takes a dozen polls of the simulator.
struct FAST_CLOCK : SIMULATED_CLOCK {
  using SIMULATED_CLOCK::SIMULATED_CLOCK;
  // power_off sleeps one second between polls, so each poll moves this clock on by 30.
  void sleep(double seconds) override { SIMULATED_CLOCK::sleep(seconds * 30); }
};

// SetUp replaces only the clock and the messages in the context. The runner, processes and
// environment stay as VBOX_MACHINE made them, so commands and signals reach the simulator's real
// programs.
class LifecycleSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.enter_slot();
    sim_.make_slot_file("vm_image.vdi");
    vm_.context.clock = &clock_;
    vm_.context.messages = &messages_;
    vm_.names.machine_name = "zoren_5eed5eed5eed5eed";
    vm_.names.vm_description = "walk";
    vm_.job.os_name = "Linux26";
    vm_.job.memory_size_mb = "256";
    vm_.names.disk_image_file = "vm_image.vdi";
    vm_.hypervisor_version = "4.3.12r93733";
    vm_.user_home_dir = sim_.vbox_home;
  }

  // Polls with reporting; returns what it printed.
  std::string poll() {
    // Drops earlier messages so that the result holds this poll's alone.
    messages_.messages.clear();
    vm_.refresh_state(true);
    return messages_.take();
  }
  std::string sim_state() const { return sim_.vm_state(vm_.names.machine_name); }
  std::vector<std::string> vm_names() const { return sim_.registered_vms(); }
  // Goes past VBOX_MACHINE, whose fields learn nothing of the change until it asks VirtualBox.
  int vbm(const std::vector<std::string>& args) {
    std::string output;
    return sim_.run_vboxmanage(args, output);
  }

  // Declared first and so destroyed last, after the machine that works in its slot. The clock and
  // messages likewise outlive vm_, which points to them.
  SIM_HARNESS sim_;
  SIMULATED_CLOCK clock_{1000.0};
  KEPT_MESSAGES messages_;
  VBOX_MACHINE vm_;
};

// One long test because each step starts from the state the previous one left, including
// last_vm_state and the highest CPU time seen.
TEST_F(LifecycleSimTest, WalkThroughTheWholeLife) {
  ASSERT_TRUE(sim_.write_scenario(
      "starting_seconds 0.5\ncpu_burn 0.5\nguest 0 log hello from the guest\n"));

  // Build and start.
  messages_.messages.clear();
  // Nothing is registered yet, so this takes the build path, skips the snapshot lookup and goes on
  // to launch_vm.
  int rc = vm_.bring_up(false);
  std::string err = messages_.take();
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(vm_names(), std::vector<std::string>{vm_.names.machine_name});
  EXPECT_TRUE(contains(err, " Create VM. ("));
  ASSERT_GT(vm_.vm_process_id, 0);
  // Compares the id that find_vm_pid read from the VM log with the one the simulator knows.
  EXPECT_EQ(vm_.vm_process_id, sim_.vm_pid(vm_.names.machine_name));
  EXPECT_TRUE(contains(
      err, "Successfully started VM. (PID = '" + std::to_string(vm_.vm_process_id) + "')"));

  // Starting, then running; the guest's line is copied once.
  std::string polls = poll();
  // The poll inside bring_up does not report and so leaves last_vm_state alone; this first
  // reporting poll is the one to announce 'starting'.
  EXPECT_TRUE(contains(polls, "(old = 'poweroff', new = 'starting')")) << polls;
  EXPECT_TRUE(vm_.is_live);
  ASSERT_TRUE(eventually([&] {
    // A change is printed only by the poll that notices it, so the outputs are collected.
    polls += poll();
    return vm_.last_vm_state == "running";
  }));
  EXPECT_TRUE(contains(polls, "(old = 'starting', new = 'running')")) << polls;
  size_t first = polls.find("Guest Log: hello from the guest");
  EXPECT_FALSE(contains(polls.substr(first + 1), "Guest Log: hello from the guest"));
  EXPECT_TRUE(vm_.is_live);
  EXPECT_FALSE(vm_.is_paused);

  // Pause and resume.
  messages_.messages.clear();
  EXPECT_EQ(vm_.suspend_vm(), 0);
  messages_.take();
  // Set by suspend_vm itself once the command succeeds; the poll that follows confirms it from the
  // simulator's answer.
  EXPECT_TRUE(vm_.is_paused);
  poll();
  EXPECT_TRUE(vm_.is_live);
  EXPECT_TRUE(vm_.is_paused);
  EXPECT_EQ(sim_state(), "paused");
  messages_.messages.clear();
  EXPECT_EQ(vm_.unsuspend_vm(), 0);
  messages_.take();
  poll();
  EXPECT_FALSE(vm_.is_paused);
  EXPECT_EQ(sim_state(), "running");

  // Three snapshots; the checkpoint keeps only the newest, current one.
  ASSERT_EQ(vbm({"snapshot", vm_.names.machine_name, "take", "zoren_600"}), 0);
  ASSERT_EQ(vbm({"snapshot", vm_.names.machine_name, "take", "zoren_1200"}), 0);
  messages_.messages.clear();
  // The name carries whole seconds: 1800.5 gives zoren_1800. The two older snapshots were taken
  // without the machine's knowledge, so it has to learn of them from VirtualBox to delete them.
  rc = vm_.take_snapshot(1800.5);
  err = messages_.take();
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(sim_.snapshot_count(vm_.names.machine_name), 1);
  std::string listing;
  sim_.run_vboxmanage({"snapshot", vm_.names.machine_name, "list"}, listing);
  EXPECT_TRUE(contains(listing, "zoren_1800")) << listing;
  EXPECT_FALSE(contains(listing, "zoren_600")) << listing;
  EXPECT_EQ(sim_state(), "running");
  EXPECT_TRUE(contains(err, " Checkpoint completed.\n"));

  // Throttles and counters: traffic is counted only with the cable in.
  messages_.messages.clear();
  EXPECT_EQ(vm_.set_cpu_cap(50), 0);
  EXPECT_EQ(vm_.set_bandwidth_limit(250), 0);
  EXPECT_EQ(vm_.set_bandwidth_limit(0), 0);
  EXPECT_EQ(vm_.set_network_enabled(true), 0);
  // Starting at -1 makes a value that was never written fail the checks below.
  double received = -1, sent = -1;
  EXPECT_EQ(vm_.read_bytes_received(received), 0);
  // A real sleep, since the simulator runs in real time and the simulated clock would not let its
  // traffic grow.
  usleep(200000);
  double received_later = -1;
  EXPECT_EQ(vm_.read_bytes_received(received_later), 0);
  EXPECT_EQ(vm_.read_bytes_sent(sent), 0);
  EXPECT_EQ(vm_.set_network_enabled(false), 0);
  // Two readings after the cut are compared with each other, not with received_later, because
  // traffic may still have come in before the cable was pulled.
  double cut_off = -1, cut_off_later = -1;
  EXPECT_EQ(vm_.read_bytes_received(cut_off), 0);
  usleep(200000);
  EXPECT_EQ(vm_.read_bytes_received(cut_off_later), 0);
  messages_.take();
  EXPECT_GE(received, 0);
  EXPECT_GT(received_later, received);
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(vm_.network_cut_off);
  EXPECT_DOUBLE_EQ(cut_off_later, cut_off);

  // The VM process has burnt CPU time by now.
  double cpu = 0;
  // The assignment keeps the sample for the comparison after the restart.
  ASSERT_TRUE(eventually([&] { return (cpu = vm_.sample_cpu_time()) > 0; }));

  // Power off, revert to the checkpoint, start again.
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  err = messages_.take();
  EXPECT_TRUE(contains(err, " Successfully powered off VM.\n")) << err;
  EXPECT_FALSE(vm_.is_live);
  EXPECT_EQ(sim_state(), "poweroff");
  messages_.messages.clear();
  EXPECT_EQ(vm_.revert_to_snapshot(), 0);
  messages_.take();
  err = poll();
  // The snapshot was taken of a running VM, so reverting leaves it 'saved' with its memory, not
  // 'poweroff'.
  EXPECT_TRUE(contains(err, "It is in 'saved'")) << err;
  // launch_vm stops waiting as soon as vm_process_id is not 0, so the old id would end the wait
  // before the new process is found.
  vm_.vm_process_id = 0;
  messages_.messages.clear();
  EXPECT_EQ(vm_.launch_vm(), 0);
  messages_.take();
  EXPECT_EQ(vm_.vm_process_id, sim_.vm_pid(vm_.names.machine_name));
  poll();
  EXPECT_TRUE(vm_.is_live);

  // The new VM process has used less CPU time than the old one, but the
  // sample never goes back.
  EXPECT_GE(vm_.sample_cpu_time(), cpu);

  // Tear-down leaves nothing registered and deletes the media.
  messages_.messages.clear();
  vm_.tear_down();
  err = messages_.take();
  EXPECT_TRUE(vm_names().empty()) << err;
  EXPECT_TRUE(sim_.registered_media().empty());
  EXPECT_NE(access((sim_.slot_dir + "/vm_image.vdi").c_str(), F_OK), 0);
  EXPECT_NE(access((sim_.slot_dir + "/" + vm_.names.machine_name).c_str(), F_OK), 0);
}

// power_off returns 0 both when the VM stops by itself and when it has to be killed; only the
// messages tell the two apart.
TEST_F(LifecycleSimTest, AVmThatWillNotPowerOffIsKilled) {
  messages_.messages.clear();
  ASSERT_EQ(vm_.bring_up(false), 0);
  messages_.take();
  int pid = vm_.vm_process_id;
  ASSERT_GT(pid, 0);
  poll();
  ASSERT_TRUE(vm_.is_live);
  // Written once the VM is up, so that bring_up does not meet it.
  ASSERT_TRUE(sim_.write_scenario("stays_saving\n"));
  FAST_CLOCK fast(now_seconds());
  vm_.context.clock = &fast;
  double start = fast.now();
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  std::string err = messages_.take();
  EXPECT_GE(fast.now() - start, 300);
  // The fast clock ends with this test body while vm_ lives on in the fixture, and the poll below
  // reads the context's clock.
  vm_.context.clock = &clock_;
  EXPECT_TRUE(contains(err, " VM did not power off when requested.\n")) << err;
  EXPECT_TRUE(contains(err, " VM was successfully terminated.\n")) << err;
  EXPECT_TRUE(eventually([&] { return process_ended(pid); }));
  ASSERT_TRUE(sim_.write_scenario(""));
  // power_off returned right after the kill without asking for the state again, so is_live and
  // has_crashed are out of date until this poll.
  poll();
  EXPECT_TRUE(vm_.has_crashed);
  EXPECT_FALSE(vm_.is_live);
}

TEST_F(LifecycleSimTest, CrashedVmsAreNotLive) {
  struct Case {
    const char* scenario;
    const char* state;
  } cases[] = {
      {"crash_after 0.2\n", "aborted"},
      {"guru_after 0.2\n", "gurumeditation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_TRUE(sim_.write_scenario(c.scenario));
    // Keeps launch_vm from taking the previous round's id for the new process. In the second round
    // the VM is already registered, so bring_up starts it without building.
    vm_.vm_process_id = 0;
    messages_.messages.clear();
    ASSERT_EQ(vm_.bring_up(false), 0);
    messages_.take();
    // Waits on the simulator instead of polling the machine, so the single poll that follows is
    // the one to see the crash and print the change.
    ASSERT_TRUE(eventually([&] { return sim_state() == c.state; }));
    std::string err = poll();
    EXPECT_TRUE(vm_.has_crashed);
    EXPECT_FALSE(vm_.is_live);
    EXPECT_TRUE(contains(err, std::string("new = '") + c.state + "'")) << err;
    messages_.messages.clear();
    EXPECT_EQ(vm_.power_off(), 0);  // not live: nothing to do
    messages_.take();
    // power_off does nothing to a VM that is not live, so any process left over has to be ended
    // here before the next round.
    sim_.kill_vm_processes();
  }
}

TEST_F(LifecycleSimTest, PurgesAStaleVmFoundByItsDisk) {
  // An earlier run left a VM of another name holding the job's disk.
  const std::string disk = sim_.slot_dir + "/vm_image.vdi";
  // This VM has another name but holds the job's disk. The job's own name is therefore not found,
  // and bring_up reaches purge_stale_vm through the registered disk before it builds.
  ASSERT_EQ(vbm({"createvm", "--name", "zoren_0ld0ld0ld0ld0ld0", "--basefolder", sim_.slot_dir,
                 "--ostype", "Linux26", "--register"}),
            0);
  ASSERT_EQ(vbm({"storagectl", "zoren_0ld0ld0ld0ld0ld0", "--name", "Hard Disk Controller", "--add",
                 "ide", "--controller", "PIIX4"}),
            0);
  ASSERT_EQ(vbm({"storageattach", "zoren_0ld0ld0ld0ld0ld0", "--storagectl", "Hard Disk Controller",
                 "--port", "0", "--device", "0", "--type", "hdd", "--medium", disk}),
            0);
  ASSERT_EQ(vm_names(), std::vector<std::string>{"zoren_0ld0ld0ld0ld0ld0"});

  // Makes bring_up return after the build, before it looks for a snapshot or starts anything.
  vm_.names.register_only = true;
  messages_.messages.clear();
  int rc = vm_.bring_up(false);
  std::string err = messages_.take();
  EXPECT_EQ(rc, kErrFopen) << err;
  EXPECT_EQ(vm_names(), std::vector<std::string>{vm_.names.machine_name});
  // With register_only, bring_up returns before its own assignment of machine_ref, so the name
  // must already be in place when build_vm is done.
  EXPECT_EQ(vm_.machine_ref, vm_.names.machine_name);
  EXPECT_EQ(access(disk.c_str(), F_OK), 0) << "the image file is kept";
  EXPECT_NE(access((sim_.slot_dir + "/zoren_0ld0ld0ld0ld0ld0").c_str(), F_OK), 0);
  // The old VM went by its UUID.
  bool by_uuid = false, started = false;
  for (const std::vector<std::string>& call : sim_.calls()) {
    // Recorded calls keep "VBoxManage" and "-q", so the verb is at index 2 and the VM at 3. The
    // last unregistervm decides by_uuid, which holds when the VM was given by neither name.
    if (call.size() >= 4 && call[2] == "unregistervm") {
      by_uuid = call[3] != "zoren_0ld0ld0ld0ld0ld0" && call[3] != vm_.names.machine_name;
    }
    if (call.size() >= 3 && call[2] == "startvm") started = true;
  }
  EXPECT_TRUE(by_uuid);
  EXPECT_FALSE(started) << "register only";
}

}  // namespace
