// The simulated VM process: start, state, pause, power-off, its log, its
// guest, counters, snapshots and the run-time faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/sim_harness.h"
#include "sim/sim_text.h"

namespace {

using ARGS = std::vector<std::string>;

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The condition is tried before the time check, so it runs at least once even with zero seconds.
// False comes back only after a failed try past the deadline; otherwise it is tried again after 20
// ms.
bool eventually(const std::function<bool()>& condition, double seconds = 5) {
  double until = sim_now() + seconds;
  while (!condition()) {
    if (sim_now() > until) return false;
    usleep(20000);
  }
  return true;
}

// /proc/<pid>/stat state letter, '?' when the process is gone.
char process_state(int pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return '?';
  // The command name sits in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the anchor. In "123 (a b) S 1" it is at index 8 and the state letter at index 10.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Public members: the table of run-time faults checks through them.
class SimVmTest : public ::testing::Test {
 public:
  // The command's output replaces `out`. state() and counter() go through here too, so a test must
  // look at `out` before it calls either of them.
  int vbm(const ARGS& args) { return sim.run_vboxmanage(args, out); }
  std::string slot(const std::string& name) const { return sim.slot_dir + "/" + name; }
  std::string state() {
    vbm({"showvminfo", "zoren_a", "--machinereadable"});
    size_t at = out.find("VMState=\"");
    // The prefix VMState=" is 9 characters long, and the value runs up to the next quote:
    // VMState="paused" gives paused. A missing key gives an empty string, which matches none of
    // the expected states.
    return at == std::string::npos ? "" : out.substr(at + 9, out.find('"', at + 9) - at - 9);
  }
  std::string vm_log() {
    std::string text;
    read_file(sim.vm_log_path("zoren_a"), text);
    return text;
  }
  double counter(const std::string& which) {
    // A refused command and output without a count both give -1. `out` keeps the command's text,
    // so a caller can still check the error code behind the -1.
    if (vbm({"debugvm", "zoren_a", "statistics", "--pattern", "/Devices/*/" + which}) != 0) {
      return -1;
    }
    size_t at = out.find("c=\"");
    // Skips the 3 characters of c=" and lets atof stop at the closing quote. With several counters
    // in the output, the first one is taken.
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 3);
  }
  // A VM with a floppy drive and the shared folder, started.
  void start_vm(const std::string& scenario = "") {
    ASSERT_TRUE(sim.write_scenario(scenario));
    // An image that is already there is kept, so a test can put the host's text on the floppy
    // before it calls start_vm().
    if (!file_exists(slot("floppy.img"))) sim.make_slot_file("floppy.img", 28672);
    make_dirs(slot("shared"));
    ASSERT_EQ(vbm({"createvm", "--name", "zoren_a", "--basefolder", sim.slot_dir, "--ostype",
                   "Linux26", "--register"}),
              0);
    ASSERT_EQ(vbm({"storagectl", "zoren_a", "--name", "Floppy Controller", "--add", "floppy"}), 0);
    ASSERT_EQ(vbm({"storageattach", "zoren_a", "--storagectl", "Floppy Controller", "--port", "0",
                   "--device", "0", "--medium", slot("floppy.img")}),
              0)
        << out;
    ASSERT_EQ(
        vbm({"sharedfolder", "add", "zoren_a", "--name", "shared", "--hostpath", slot("shared")}),
        0);
    ASSERT_EQ(vbm({"startvm", "zoren_a", "--type", "headless"}), 0) << out;
    EXPECT_TRUE(contains(out, "VM \"zoren_a\" has been successfully started.")) << out;
    // The process exists only after startvm, so the pid is read last. The helper returns void
    // because the ASSERT macros need that.
    pid = sim.vm_pid("zoren_a");
    ASSERT_GT(pid, 0);
  }

  SIM_HARNESS sim;
  std::string out;
  // Set by start_vm() alone. A test that runs startvm itself afterwards still holds the pid of the
  // earlier process here.
  int pid = 0;
};

TEST_F(SimVmTest, StartedVmIsADetachedProcessThatLogsItsPid) {
  start_vm();
  EXPECT_EQ(state(), "running");
  EXPECT_NE(getsid(pid), getsid(0)) << "a session of its own";
  std::string status;
  read_file("/proc/" + std::to_string(pid) + "/status", status);
  // The newline ends the number, so a parent pid of 12 does not match a line that says 123.
  EXPECT_FALSE(contains(status, "PPid:\t" + std::to_string(getpid()) + "\n")) << "not our child";
  std::string log = vm_log();
  EXPECT_TRUE(contains(log, " Process ID: " + std::to_string(pid) + "\n")) << log;
  // Its arguments name the machine as real VirtualBox's VM processes do.
  std::string cmdline;
  read_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
  // Arguments in /proc/<pid>/cmdline are separated by NUL bytes. The explicit length is needed
  // because a plain C string would end at the first NUL: 9 + 7 + 9 characters and three NULs make
  // 28.
  std::string comment = std::string("--comment\0zoren_a\0--startvm\0", 28);
  size_t at = cmdline.find(comment);
  ASSERT_NE(at, std::string::npos) << cmdline;
  std::string uuid = cmdline.substr(at + comment.size());
  // What follows --startvm is the machine's UUID, cut at the NUL that ends the argument. It must
  // equal the UUID that showvminfo reports below.
  uuid = uuid.substr(0, uuid.find('\0'));
  EXPECT_EQ(uuid.size(), 36u) << uuid;
  vbm({"showvminfo", "zoren_a", "--machinereadable"});
  EXPECT_TRUE(contains(out, "UUID=\"" + uuid + "\"")) << out;
  // Every line starts with a time stamp.
  size_t pos = 0;
  while (pos < log.size()) {
    int h, m, s, f;
    EXPECT_EQ(sscanf(log.c_str() + pos, "%d:%d:%d.%d ", &h, &m, &s, &f), 4) << log.substr(pos);
    pos = log.find('\n', pos) + 1;
  }
  EXPECT_EQ(vbm({"startvm", "zoren_a"}), 1);
  EXPECT_TRUE(contains(out, "(0x80bb0007)")) << out;
  EXPECT_EQ(vbm({"modifyvm", "zoren_a", "--memory", "512"}), 1) << "locked while it runs";
  EXPECT_EQ(vbm({"modifyvm", "zoren_a", "--cableconnected1", "off"}), 1) << "the cable too";
  EXPECT_TRUE(contains(out, "(0x80bb0007)")) << out;
  // The same cable change that modifyvm was refused goes through controlvm, which works on the
  // running machine.
  EXPECT_EQ(vbm({"controlvm", "zoren_a", "setlinkstate1", "off"}), 0) << out;
}

TEST_F(SimVmTest, PauseResumeAndPowerOffActOnTheProcess) {
  start_vm();
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "pause"}), 0) << out;
  EXPECT_EQ(state(), "paused");
  // 'T' is the kernel's letter for a stopped process, so this checks that the process itself halts
  // and not just the reported state. It is polled because the stop may show a moment after the
  // command returns.
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
  EXPECT_EQ(vbm({"controlvm", "zoren_a", "pause"}), 1);
  EXPECT_TRUE(contains(out, "(0x80bb0002)"));
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "resume"}), 0) << out;
  EXPECT_EQ(state(), "running");
  EXPECT_TRUE(eventually([&] { return process_state(pid) != 'T'; }));
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0) << out;
  EXPECT_EQ(state(), "poweroff");
  EXPECT_TRUE(eventually([&] { return !process_running(pid, ""); }));
  EXPECT_TRUE(contains(vm_log(), "Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"));
  // A powered-off machine is refused with a different message from the one for a second pause
  // above, which carried a result code.
  EXPECT_EQ(vbm({"controlvm", "zoren_a", "pause"}), 1);
  EXPECT_TRUE(contains(out, "is not currently running"));
}

// The text of `log` from `from` on, and the offset of its end.
std::string log_news(const std::string& log, size_t& from) {
  // The start is held to the log's size because substr throws beyond it. With `from` at 60, a log
  // of 100 characters yields the last 40 and moves `from` to 100; a log of 30 then yields nothing
  // and moves it to 30.
  std::string news = log.substr(from < log.size() ? from : log.size());
  from = log.size();
  return news;
}

TEST_F(SimVmTest, CommandsWriteVirtualBoxsStateLines) {
  start_vm("starting_seconds 0.3\n");
  size_t seen = 0;
  std::string news = log_news(vm_log(), seen);
  EXPECT_TRUE(contains(news, " Console: Machine state changed to 'Starting'\n")) << news;
  EXPECT_TRUE(eventually([&] { return contains(vm_log(), "to 'Running'\n"); }));
  EXPECT_TRUE(eventually([&] { return state() == "running"; }));
  // Throws away the start-up lines, so that the first step below sees just what its own command
  // wrote.
  log_news(vm_log(), seen);
  struct Step {
    ARGS command;
    const char* state;
    const char* last_line;
  } steps[] = {
      {{"controlvm", "zoren_a", "pause"}, "paused", "Console: Machine state changed to 'Paused'"},
      {{"controlvm", "zoren_a", "resume"},
       "running",
       "Console: Machine state changed to 'Running'"},
      {{"snapshot", "zoren_a", "take", "other"},
       "running",
       "Console: Machine state changed to 'Running'"},
      {{"controlvm", "zoren_a", "savestate"},
       "saved",
       "Changing the VM state from 'DESTROYING' to 'TERMINATED'"},
  };
  // The steps run in order on one machine: resume needs the pause before it, and savestate comes
  // last because it ends the run.
  for (const Step& step : steps) {
    ASSERT_EQ(vbm(step.command), 0) << out;
    // Resume and snapshot both expect the 'Running' line, which start-up wrote as well. Searching
    // just the new text keeps an earlier copy from satisfying a later step. There is no polling,
    // so the line must be in the log by the time the command returns.
    std::string news = log_news(vm_log(), seen);
    EXPECT_TRUE(contains(news, std::string(" ") + step.last_line + "\n")) << news;
    EXPECT_EQ(state(), step.state);
  }
  // The savestate row checks the final 'TERMINATED' line, so the 'Saved' line is looked for
  // separately here.
  EXPECT_TRUE(contains(vm_log(), "Console: Machine state changed to 'Saved'\n"));
}

// A change that the scenario brings about by itself: the test issues no command after the start
// and waits for the log line and then the state.
struct OWN_CHANGE {
  const char* scenario;
  const char* line;  // the change's last state line
  const char* state;
};

class SimVmOwnChangeTest : public SimVmTest, public ::testing::WithParamInterface<OWN_CHANGE> {};

TEST_P(SimVmOwnChangeTest, WritesItsStateLines) {
  const OWN_CHANGE& c = GetParam();
  start_vm(c.scenario);
  // The space before and the newline after pin the end of the log line. That tells the two
  // snapshot rows apart, since the one with a version line expects a full stop after 'RUNNING_LS'.
  EXPECT_TRUE(eventually([&] { return contains(vm_log(), std::string(" ") + c.line + "\n"); }))
      << vm_log();
  EXPECT_TRUE(eventually([&] { return state() == c.state; })) << state();
}

// The last two rows share their outside_snapshot setting and differ in the version line, which
// changes both the log line's ending and the state's name (onlinesnapshotting or
// livesnapshotting).
INSTANTIATE_TEST_SUITE_P(
    Changes, SimVmOwnChangeTest,
    ::testing::Values(
        OWN_CHANGE{"poweroff_after 0.2\n",
                   "Changing the VM state from 'DESTROYING' to 'TERMINATED'", "poweroff"},
        OWN_CHANGE{"outside_save 0.2\n", "Console: Machine state changed to 'Saved'", "saved"},
        OWN_CHANGE{"guru_after 0.2\n", "Console: Machine state changed to 'Stuck'",
                   "gurumeditation"},
        OWN_CHANGE{"outside_snapshot 0.2 30\n",
                   "Changing the VM state from 'RUNNING' to 'RUNNING_LS'", "onlinesnapshotting"},
        OWN_CHANGE{"version 4.3.12r93733\noutside_snapshot 0.2 30\n",
                   "Changing the VM state from 'RUNNING' to 'RUNNING_LS'.", "livesnapshotting"}));

TEST_F(SimVmTest, ALogWithoutStateLinesAndACrashThatWritesNone) {
  start_vm("vm_log_states none\ncrash_after 0.5\n");
  // Pausing and resuming make state changes that would normally be logged, so the missing lines
  // checked below mean something.
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "pause"}), 0) << out;
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "resume"}), 0) << out;
  EXPECT_TRUE(eventually([&] { return state() == "aborted"; }));
  std::string log = vm_log();
  EXPECT_FALSE(contains(log, "Changing the VM state")) << log;
  EXPECT_FALSE(contains(log, "Console: Machine state")) << log;
  // Guards the two checks above, which an empty or unreadable log would also pass.
  EXPECT_TRUE(contains(log, "Process ID: ")) << "the rest of the log is there";
}

TEST_F(SimVmTest, AKilledVmProcessLeavesTheMachineAborted) {
  start_vm();
  // SIGKILL cannot be caught, so the process has no chance to record its own end; the aborted
  // state has to be worked out from its absence.
  kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return state() == "aborted"; }));
  ASSERT_EQ(vbm({"startvm", "zoren_a"}), 0) << "an aborted machine starts again";
  EXPECT_TRUE(file_exists(sim.vm_log_path("zoren_a") + ".1")) << "the old log is kept";
}

TEST_F(SimVmTest, GuestDropsFilesWritesLogLinesAndReadsTheFloppy) {
  // The host's text, as the floppy channel writes it, before the VM starts.
  sim.make_slot_file("floppy.img", 28672);
  int fd = open(slot("floppy.img").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The text goes to offset 0 without its terminating NUL (16 bytes). The 1 at offset 28670, next
  // to last in the image, marks it as waiting for the guest.
  const char text[] = "key=value\nslot=3";
  const char one = 1;
  ASSERT_EQ(pwrite(fd, text, sizeof text - 1, 0), static_cast<ssize_t>(sizeof text - 1));
  ASSERT_EQ(pwrite(fd, &one, 1, 28670), 1);
  close(fd);
  start_vm(
      "guest 0.1 log hello from the guest\n"
      "guest 0.2 floppy\n"
      "guest 0.3 floppy_reply pong\n"
      "guest 0.4 file trickle_1.xml <msg>hi</msg>\\n\n"
      "guest 0.5 link evil /etc/passwd\n"
      "vm_log 0.6 VERR_VMX_NO_VMX\n"
      "guest 0.7 file done.txt\n");
  // done.txt has the latest time in the scenario, so its appearance is the signal that the earlier
  // entries can be checked.
  ASSERT_TRUE(eventually([&] { return file_exists(slot("shared/done.txt")); }));
  std::string dropped;
  read_file(slot("shared/trickle_1.xml"), dropped);
  // The scenario holds a backslash and an n, as its own lines end at a real newline; the dropped
  // file gets the newline character.
  EXPECT_EQ(dropped, "<msg>hi</msg>\n");
  char target[64] = {};
  // readlink looks at the link itself without following it. It adds no NUL, so the zeroed buffer
  // and the size less one keep `target` terminated.
  EXPECT_GT(readlink(slot("shared/evil").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/passwd");
  std::string log = vm_log();
  EXPECT_TRUE(contains(log, " Guest Log: hello from the guest\n")) << log;
  // The newline in the host's text is logged as a backslash and an n, which keeps the message on
  // one log line.
  EXPECT_TRUE(contains(log, " Guest Log: floppy: key=value\\nslot=3\n")) << log;
  EXPECT_TRUE(contains(log, " VERR_VMX_NO_VMX\n")) << log;
  EXPECT_LT(log.find("hello from the guest"), log.find("VERR_VMX_NO_VMX")) << "in time order";
  std::string image;
  read_file(slot("floppy.img"), image);
  ASSERT_EQ(image.size(), 28672u);
  EXPECT_EQ(image[28670], 0) << "the guest acknowledged the host's text";
  EXPECT_EQ(image[28671], 1);
  // The reply starts at 14335, half of 28670, with its NUL included in the comparison. The 1 in
  // the image's last byte marks it as waiting for the host.
  EXPECT_EQ(image.substr(14335, 5), std::string("pong\0", 5));
}

TEST_F(SimVmTest, CountersGrowOnlyWhileRunningWithTheCableIn) {
  start_vm("net_rate 100000 50000\n");
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "setlinkstate1", "on"}), 0) << out;
  double rx0 = counter("ReceiveBytes");
  usleep(200000);
  double rx1 = counter("ReceiveBytes");
  // At 100000 a second, 0.2 s brings about 20000, so a margin of 10000 leaves room for timing
  // while still proving growth.
  EXPECT_GT(rx1, rx0 + 10000) << "grows while connected";
  EXPECT_GT(counter("TransmitBytes"), 0);

  ASSERT_EQ(vbm({"controlvm", "zoren_a", "setlinkstate1", "off"}), 0) << out;
  // Read after the cable is out, so that what arrived between the last reading and the
  // disconnection does not count.
  double rx2 = counter("ReceiveBytes");
  usleep(200000);
  EXPECT_EQ(counter("ReceiveBytes"), rx2) << "still while disconnected";

  // The cable goes back in before the pause; otherwise the counter would stand still because of
  // the cable and the pause would prove nothing.
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "setlinkstate1", "on"}), 0);
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "pause"}), 0);
  double rx3 = counter("ReceiveBytes");
  usleep(200000);
  EXPECT_EQ(counter("ReceiveBytes"), rx3) << "still while paused";

  ASSERT_EQ(vbm({"debugvm", "zoren_a", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}), 0);
  EXPECT_TRUE(contains(out, "name=\"/Devices/E1000#0/ReceiveBytes\"")) << out;
  EXPECT_FALSE(contains(out, "TransmitBytes")) << "the pattern selects";
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
  // counter() turns the refused command into -1, and its error text is still in `out` for the next
  // check.
  EXPECT_EQ(counter("ReceiveBytes"), -1) << "no statistics without a running VM";
  EXPECT_TRUE(contains(out, "(0x80bb0002)")) << out;
}

TEST_F(SimVmTest, CpuCapAndBurn) {
  start_vm("cpu_burn 0.5\n");
  EXPECT_EQ(vbm({"controlvm", "zoren_a", "cpuexecutioncap", "0"}), 1);
  EXPECT_TRUE(contains(out, "(0x80070057)"));
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "cpuexecutioncap", "50"}), 0) << out;
  vbm({"showvminfo", "zoren_a", "--machinereadable"});
  // The newline keeps a value such as 500 from passing as 50.
  EXPECT_TRUE(contains(out, "cpuexecutioncap=50\n"));
  // The process really uses CPU time.
  auto cpu_ticks = [&] {
    std::string stat;
    read_file("/proc/" + std::to_string(pid) + "/stat", stat);
    // Splitting starts after the command name, so f[0] is the state, field 3 of the stat line.
    // f[11] and f[12] are then fields 14 and 15, the user and system CPU time in clock ticks.
    std::vector<std::string> f = split_words(stat.substr(stat.rfind(')') + 2));
    return f.size() > 12 ? atol(f[11].c_str()) + atol(f[12].c_str()) : -1L;
  };
  long before = cpu_ticks();
  // At the common 100 ticks a second, more than 5 ticks is just over 50 ms of CPU time, which an
  // idle process would not gather.
  EXPECT_TRUE(eventually([&] { return cpu_ticks() > before + 5; }, 5));
}

TEST_F(SimVmTest, SnapshotsListDeleteAndRestore) {
  start_vm();
  ASSERT_EQ(vbm({"snapshot", "zoren_a", "list"}), 1);
  EXPECT_EQ(out, "This machine does not have any snapshots\n");
  std::vector<std::string> uuids;
  for (const char* name : {"zoren_600", "zoren_1200", "zoren_1800"}) {
    ASSERT_EQ(vbm({"snapshot", "zoren_a", "take", name}), 0) << out;
    size_t at = out.find("UUID: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The UUID is 36 characters long and follows the 6 characters of "UUID: ". It is kept for the
    // exact listings and the deletions below.
    uuids.push_back(out.substr(at + 6, 36));
  }
  ASSERT_EQ(vbm({"snapshot", "zoren_a", "list"}), 0);
  // Each snapshot is the child of the one taken before it and is indented 3 spaces deeper (3, 6,
  // 9). The star marks the current one.
  EXPECT_EQ(out, "   Name: zoren_600 (UUID: " + uuids[0] +
                     ")\n"
                     "      Name: zoren_1200 (UUID: " +
                     uuids[1] +
                     ")\n"
                     "         Name: zoren_1800 (UUID: " +
                     uuids[2] + ") *\n");
  EXPECT_EQ(vbm({"snapshot", "zoren_a", "delete", "nope"}), 1);
  EXPECT_TRUE(contains(out, "VBOX_E_OBJECT_NOT_FOUND"));
  // The middle snapshot goes first and then the root, both by UUID. The last one must survive as
  // the new root, with indent 3, its own UUID and the star.
  ASSERT_EQ(vbm({"snapshot", "zoren_a", "delete", uuids[1]}), 0) << out;
  ASSERT_EQ(vbm({"snapshot", "zoren_a", "delete", uuids[0]}), 0) << out;
  ASSERT_EQ(vbm({"snapshot", "zoren_a", "list"}), 0);
  EXPECT_EQ(out, "   Name: zoren_1800 (UUID: " + uuids[2] + ") *\n");

  EXPECT_EQ(vbm({"snapshot", "zoren_a", "restorecurrent"}), 1) << "not while running";
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
  ASSERT_EQ(vbm({"snapshot", "zoren_a", "restorecurrent"}), 0) << out;
  EXPECT_EQ(state(), "saved") << "an online snapshot restores a saved machine";
  ASSERT_EQ(vbm({"startvm", "zoren_a", "--type", "headless"}), 0) << out;
  EXPECT_EQ(state(), "running");
  ASSERT_EQ(vbm({"controlvm", "zoren_a", "poweroff"}), 0);
  ASSERT_EQ(vbm({"unregistervm", "zoren_a", "--delete"}), 0) << out;
  EXPECT_TRUE(sim.registered_vms().empty());
  // The machine's folder lies in slot_dir because createvm was given that as base folder, and
  // --delete removes it.
  EXPECT_FALSE(file_exists(slot("zoren_a")));
}

TEST_F(SimVmTest, ScriptedRunTimeFaults) {
  struct Case {
    const char* scenario;
    // The lambdas capture nothing, so the fixture is passed in and they reach its members through
    // `t`.
    std::function<void(SimVmTest&)> check;
  } cases[] = {
      {"starting_seconds 0.4\n",
       [](SimVmTest& t) {
         EXPECT_EQ(t.state(), "starting");
         EXPECT_TRUE(eventually([&] { return t.state() == "running"; }));
       }},
      {"no_pid_line\n",
       [](SimVmTest& t) {
         // Gives the process time to write its log, so that the missing line is not just a late
         // one.
         usleep(100000);
         EXPECT_FALSE(contains(t.vm_log(), "Process ID:"));
       }},
      {"crash_after 0.2\n",
       [](SimVmTest& t) {
         EXPECT_TRUE(eventually([&] { return t.state() == "aborted"; }));
         EXPECT_FALSE(process_running(t.pid, ""));
       }},
      {"poweroff_after 0.2\n",
       [](SimVmTest& t) { EXPECT_TRUE(eventually([&] { return t.state() == "poweroff"; })); }},
      {"guru_after 0.2\n",
       [](SimVmTest& t) {
         EXPECT_TRUE(eventually([&] { return t.state() == "gurumeditation"; }));
         // Unlike a crash, this state leaves the process alive; the clean-up before the next case
         // ends it.
         EXPECT_TRUE(process_running(t.pid, ""));
       }},
      {"no_poweroff\n",
       [](SimVmTest& t) {
         // The command reports success although the machine runs on. Killing the process then
         // shows that its death is still noticed.
         EXPECT_EQ(t.vbm({"controlvm", "zoren_a", "poweroff"}), 0);
         EXPECT_EQ(t.state(), "running");
         kill(t.pid, SIGKILL);
         EXPECT_TRUE(eventually([&] { return t.state() == "aborted"; }));
       }},
      {"stays_saving\n",
       [](SimVmTest& t) {
         EXPECT_EQ(t.vbm({"controlvm", "zoren_a", "poweroff"}), 0);
         EXPECT_EQ(t.state(), "saving");
         // The second look 100 ms later shows that the state stays and was not just passed
         // through.
         usleep(100000);
         EXPECT_EQ(t.state(), "saving");
         EXPECT_TRUE(process_running(t.pid, ""));
       }},
      {"fault fail code=0x80bb0003 snapshot take\nfault fail snapshot delete\n",
       [](SimVmTest& t) {
         // The first take meets the fault and leaves no snapshot, while the second succeeds
         // because the fault is used up. The delete rule names no code and gives 0x80004005; its
         // failure leaves the count at 1.
         EXPECT_EQ(t.vbm({"snapshot", "zoren_a", "take", "zoren_1"}), 1);
         EXPECT_TRUE(contains(t.out, "(0x80bb0003)")) << t.out;
         EXPECT_EQ(t.sim.snapshot_count("zoren_a"), 0);
         EXPECT_EQ(t.vbm({"snapshot", "zoren_a", "take", "zoren_2"}), 0);
         EXPECT_EQ(t.vbm({"snapshot", "zoren_a", "delete", "zoren_2"}), 1);
         EXPECT_TRUE(contains(t.out, "(0x80004005)")) << t.out;
         EXPECT_EQ(t.sim.snapshot_count("zoren_a"), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each case in a fresh simulator.
    sim.kill_vm_processes();
    remove_tree(sim.vbox_home);
    remove_tree(sim.slot_dir);
    make_dirs(sim.vbox_home);
    make_dirs(sim.slot_dir);
    start_vm(c.scenario);
    c.check(*this);
  }
}

TEST_F(SimVmTest, FailedStartWritesItsMarkersIntoTheLog) {
  // start_vm() asserts that the start succeeds, so this test creates its machine by hand. The text
  // after the colon in the fault rule is the marker expected in the log.
  ASSERT_TRUE(
      sim.write_scenario("fault fail code=0x80004005 startvm : VERR_VMX_MSR_LOCKED_OR_DISABLED\n"));
  ASSERT_EQ(vbm({"createvm", "--name", "zoren_a", "--basefolder", sim.slot_dir, "--register"}), 0);
  EXPECT_EQ(vbm({"startvm", "zoren_a", "--type", "headless"}), 1);
  // The VM process died: VBoxManage names its exit code, then the result code.
  EXPECT_TRUE(contains(out, "has terminated unexpectedly during startup with exit code 1 (0x1)"))
      << out;
  EXPECT_TRUE(contains(out, "Details: code NS_ERROR_FAILURE (0x80004005)")) << out;
  EXPECT_LT(out.find("(0x1)"), out.find("(0x80004005)")) << out;
  std::string log = vm_log();
  EXPECT_TRUE(contains(log, " VERR_VMX_MSR_LOCKED_OR_DISABLED\n")) << log;
  EXPECT_FALSE(contains(log, "Process ID:"));
  // A process that dies during start-up leaves the machine powered off, not aborted as after a
  // crash while running.
  EXPECT_EQ(state(), "poweroff");
  EXPECT_EQ(vbm({"startvm", "zoren_a", "--type", "headless"}), 0) << "the fault fired once";
}

}  // namespace
