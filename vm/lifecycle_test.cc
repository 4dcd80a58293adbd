/*
 * Drives one VM object, vm_, through registering, starting, polling, pausing, stopping and the run
 * loop's watch, with VirtualBox, the process table and the clock replaced by fakes. A test queues
 * command answers in vbox_, may add entries to processes_ and write the VM's log, then calls vm_
 * and checks the return code, the recorded commands, the messages and the flags left behind.
 * Messages are cleared just before the call and taken after it, so leftovers from set-up do not
 * count. WatchStateTest builds on LifecycleTest but needs real child processes and steps the clock
 * one second per pass.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/output_parsers.h"
#include "vm/vbox_machine.h"

namespace {

// A simulated clock that calls a hook after every sleep, so a test can make
// things happen while the code under test waits.
struct HOOKED_CLOCK : SIMULATED_CLOCK {
  using SIMULATED_CLOCK::SIMULATED_CLOCK;
  // The simulated time moves first, then the count, then the hook, so a hook sees the clock as the
  // waiting code will see it. The first sleep passes 1, not 0. The test for an empty hook matters
  // because calling an empty std::function throws.
  void sleep(double seconds) override {
    SIMULATED_CLOCK::sleep(seconds);
    ++sleeps;
    if (after_sleep) after_sleep(sleeps);
  }
  // Sleeps since construction or since a test last set it to 0; loops over several cases reset it
  // for each case.
  int sleeps = 0;
  std::function<void(int)> after_sleep;
};

// The same name is spelled out inside state_output and in the not-found answers below, so all of
// them have to change together. Process entries carry it too, which is how a process is told to be
// this VM's.
const char kVmName[] = "zoren_0123456789abcdef";

// Counts overlapping matches, since the search resumes one character after the last hit: "aa" is
// found twice in "aaa". The messages counted here cannot overlap themselves, so for them it is a
// plain count.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A listing of one snapshot, as `snapshot list` prints it.
const char kOneSnapshot[] = "   Name: zoren_600 (UUID: 11111111-aaaa-4000-8000-000000000001) *\n";

// Fixture for tests that call one method of vm_ directly. What it adds to the base is a clock with
// a hook and helpers that build processes, logs and VirtualBox answers for one VM name.
class LifecycleTest : public VmTest {
 protected:
  // The clock is swapped after the base set-up, so the pointer stored here is the one that stands.
  // From then on the waits of vm_ run through hooked_clock_ and take no real time.
  void SetUp() override {
    VmTest::SetUp();
    vm_.context.clock = &hooked_clock_;
  }
  // The VM's process, carrying the arguments VirtualBox gives it.
  int idle_child() { return processes_.add_vm_process(kVmName); }
  // A process that carries another VM's name.
  int stranger() { return processes_.add_vm_process("some_other_vm"); }
  // The VM writes its log, with its process id, when startvm runs.
  void log_pid_on_start(int pid) {
    // The pid is captured by value because the hook runs long after this helper has returned.
    // Writing at startvm, not earlier, means a log with a process id exists just when the VM has
    // been started, as the launch code expects.
    vbox_.on_call = [this, pid](const VBM_ARGS& args) {
      if (args[0] == "startvm") {
        write_file(vm_log_path(), "00:00:00.000120 Process ID: " + std::to_string(pid) + "\n");
      }
    };
  }
  // A machine-readable answer for the job's VM, its settings file in
  // `settings_dir` (default: the slot).
  std::string state_output(const std::string& state, const std::string& settings_dir = "") const {
    // Builds the three lines the tests rely on: the name, the settings file's path and the state.
    // The path decides whether the VM counts as this slot's, so a different settings_dir turns the
    // same answer into a foreign VM.
    return "name=\"zoren_0123456789abcdef\"\nCfgFile=\"" +
           (settings_dir.empty() ? slot_ : settings_dir) +
           "/zoren_0123456789abcdef/zoren_0123456789abcdef.vbox\"\nVMState=\"" + state + "\"\n";
  }
  // Keeps just the first argument of each recorded command, in call order, so a test can compare
  // the sequence of steps without spelling out names and options.
  std::vector<std::string> verbs() const {
    std::vector<std::string> v;
    for (const VBM_ARGS& call : vbox_.calls) v.push_back(call[0]);
    return v;
  }

  HOOKED_CLOCK hooked_clock_{1000.0};
};

// ---- bring_up ----

TEST_F(LifecycleTest, BringUpBranches) {
  // An answer of this kind is the one failure that means the VM is not registered. Other errors
  // leave the question open and have a row of their own.
  const std::string not_found =
      "VBoxManage: error: Could not find a registered machine named "
      "'zoren_0123456789abcdef'\nVBOX_E_OBJECT_NOT_FOUND\n";
  const std::string registered = state_output("poweroff");
  // Each row gives what the first probe answers and what lies on disk, then the return code and
  // the commands that must follow. For a build the list ends at createvm.
  struct Case {
    const char* name;
    std::string probe;
    // Whether the machine's folder holds a .vbox file before the call. With one, an unregistered
    // VM is registered again; without one, its disk is looked up next.
    bool settings_file;
    std::string disk_info;  // output of both showhdinfo queries
    bool register_only;
    int expected;
    std::vector<std::string> expected_verbs;
  } cases[] = {
      {"settings file present: registered again",
       not_found,
       true,
       "",
       false,
       0,
       {"showvminfo", "registervm", "showvminfo", "snapshot", "startvm"}},
      {"nothing left behind: built",
       not_found,
       false,
       "VBOX_E_FILE_ERROR\n",
       false,
       0,
       {"showvminfo", "showhdinfo", "createvm"}},
      {"disk of a stale VM: purged, then built",
       not_found,
       false,
       "In use by VMs: old (UUID: 9999)\n",
       false,
       0,
       {"showvminfo", "showhdinfo", "showhdinfo", "showvminfo", "snapshot", "bandwidthctl",
        "storagectl", "unregistervm", "closemedium", "createvm"}},
      {"already registered",
       registered,
       false,
       "",
       false,
       0,
       {"showvminfo", "showvminfo", "snapshot", "startvm"}},
      // Whether the VM exists is unknown: neither built nor started.
      {"failed probe is no registration",
       "VBoxManage: error: something (0x80004005)\n",
       false,
       "",
       false,
       kErrRegistrationProbeFailed,
       {"showvminfo"}},
      {"register only stops before polling",
       registered,
       false,
       "",
       true,
       kExitRegisteredOnly,
       {"showvminfo"}},
      {"register only after registering",
       not_found,
       true,
       "",
       true,
       kExitRegisteredOnly,
       {"showvminfo", "registervm"}},
      // Another slot's VM (a standalone task's under the old shared name)
      // is neither powered off nor started.
      {"registered from another slot: left alone",
       state_output("running", "/slots/other"),
       false,
       "",
       false,
       kErrVmNotOurs,
       {"showvminfo"}},
      {"registered from a slot of a longer name: left alone",
       state_output("running", slot_ + "1"),
       false,
       "",
       false,
       kErrVmNotOurs,
       {"showvminfo"}},
      {"registered, settings file not named: left alone",
       "name=\"zoren_0123456789abcdef\"\nVMState=\"running\"\n",
       false,
       "",
       false,
       kErrVmNotOurs,
       {"showvminfo"}},
  };
  // One process serves all rows: each row's log names this same id, and rows that fail must leave
  // vm_process_id at its reset value or simply are not checked for it.
  int vm_pid = idle_child();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls, rules, the machine folder and the fields of vm_ are all reset, because the rows share
    // one fixture. A settings file left by the first row, for example, would send the "nothing
    // left behind" row to registervm.
    vbox_.calls.clear();
    vbox_.rules.clear();
    remove_dir_tree(slot_ + "/" + vm_.names.machine_name);
    if (c.settings_file) {
      write_file(vm_.names.machine_name + "/" + vm_.names.machine_name + ".vbox",
                 "<VirtualBox/>\n");
    }
    vm_.names.register_only = c.register_only;
    vm_.vm_process_id = 0;
    vm_.is_live = false;
    // A wrong value on purpose: a successful run must replace it with the machine's name, which is
    // checked after the call.
    vm_.machine_ref = "stale";
    // The first showvminfo is the registration probe, the following ones are state polls.
    // Splitting them lets a row report "not found" first and "poweroff" once the VM has been
    // registered or built.
    vbox_.answer({"showvminfo"}, {c.probe, state_output("poweroff")});
    vbox_.answer({"showhdinfo"}, {c.disk_info});
    log_pid_on_start(vm_pid);
    messages_.messages.clear();
    int rc = vm_.bring_up(false);
    messages_.take();
    EXPECT_EQ(rc, c.expected);
    std::vector<std::string> v = verbs();
    // A build runs many commands; compare up to createvm, then the end.
    auto create = std::find(v.begin(), v.end(), "createvm");
    // For a build, the commands up to and including createvm are compared exactly, hence create +
    // 1 as the end of the range. The last command must still be startvm, so a build that stops
    // halfway does not pass.
    if (create != v.end()) {
      EXPECT_EQ(std::vector<std::string>(v.begin(), create + 1), c.expected_verbs);
      EXPECT_EQ(v.back(), "startvm");
    } else {
      EXPECT_EQ(v, c.expected_verbs);
    }
    if (rc == 0) {
      EXPECT_EQ(vm_.machine_ref, vm_.names.machine_name);
      EXPECT_EQ(vm_.vm_process_id, vm_pid);
      // The argument after startvm is the VM's reference, so this shows that the new machine_ref,
      // not the stale one, reached the command line.
      EXPECT_EQ(vbox_.calls.back()[1], vm_.names.machine_name);
    }
    // The expected path is parsed from the very answer the probe gave, so the row needs no second
    // copy of it. The VM object keeps that path so the foreign VM can be named.
    if (rc == kErrVmNotOurs) {
      std::string path;
      parse_settings_file(c.probe, path);
      EXPECT_EQ(vm_.foreign_settings_file, path);
    }
  }
}

TEST_F(LifecycleTest, BringUpReturnsPurgeFailureWithoutBuilding) {
  vbox_.answer({"showvminfo"}, {"VBOX_E_OBJECT_NOT_FOUND\n"});
  // The first disk query says a stale VM holds the disk, which starts the purge; the second one
  // fails. The purge's error must end bring_up, since building over a disk still in use would
  // leave two VMs tied to it.
  vbox_.answer({"showhdinfo"}, {"In use by VMs: old (UUID: 9999)\n", "error (0x80BB0001)\n"});
  messages_.messages.clear();
  int rc = vm_.bring_up(false);
  messages_.take();
  // VirtualBox codes have the top bit set, so as an int they are negative: 0x80BB0001 becomes
  // -2135228415. The cast in the expectation gives the same value as the int that bring_up
  // returns.
  EXPECT_EQ(rc, static_cast<int>(0x80BB0001u));
  EXPECT_TRUE(vbox_.calls_of("createvm").empty());
  EXPECT_TRUE(vbox_.calls_of("startvm").empty());
}

// A probe that times out has its own code, apart from both the failed probe of the table above and
// the -1001 of a timed-out start. Nothing follows the probe, because it is still unknown whether
// the VM exists.
TEST_F(LifecycleTest, BringUpAnswersAProbeTimeoutWithMinus1000) {
  vbox_.answer({"showvminfo"}, {""}, kErrTimeout);
  messages_.messages.clear();
  EXPECT_EQ(vm_.bring_up(true), -1000);
  messages_.take();
  EXPECT_EQ(verbs(), (std::vector<std::string>{"showvminfo"}));
}

TEST_F(LifecycleTest, BringUpPowersOffALiveVmAndRestoresBeforeStarting) {
  int vm_pid = idle_child();
  // The three answers go to three different steps: the probe finds the VM registered, the poll
  // before starting finds it running, and the poll after controlvm finds it off. The snapshot
  // listing comes after that, so the restore acts on a stopped VM.
  vbox_.answer({"showvminfo"},
               {state_output("poweroff"), state_output("running"), state_output("poweroff")});
  vbox_.answer({"snapshot", vm_.names.machine_name, "list"}, {kOneSnapshot});
  log_pid_on_start(vm_pid);
  messages_.messages.clear();
  EXPECT_EQ(vm_.bring_up(true), 0);
  std::string err = messages_.take();
  EXPECT_EQ(verbs(), (std::vector<std::string>{"showvminfo", "showvminfo", "controlvm",
                                               "showvminfo", "snapshot", "snapshot", "startvm"}));
  // The first snapshot command is the listing, the second the restore.
  EXPECT_EQ(vbox_.calls_of("snapshot")[1],
            (VBM_ARGS{"snapshot", vm_.names.machine_name, "restorecurrent"}));
  EXPECT_NE(err.find("Restore completed."), std::string::npos);
}

// The probe's "poweroff" only proves registration; it is the next poll that shows the VM running.
// power_off would answer kErrKill in this position, while bring_up returns kErrProcessNotExited,
// so callers can tell the two apart.
TEST_F(LifecycleTest, BringUpGivesUpOnALiveVmThatCannotBeStopped) {
  // Still running after the wait and no process id to kill.
  vbox_.answer({"showvminfo"}, {state_output("poweroff"), state_output("running")});
  messages_.messages.clear();
  EXPECT_EQ(vm_.bring_up(false), kErrProcessNotExited);
  messages_.take();
  EXPECT_TRUE(vbox_.calls_of("startvm").empty());
}

TEST_F(LifecycleTest, BringUpReturnsAFailedRestore) {
  vbox_.answer({"showvminfo"}, {state_output("poweroff")});
  // The listing gets its own answer, while the shorter rule below covers the restore. The listing
  // therefore succeeds and the failure comes from restorecurrent alone.
  vbox_.answer({"snapshot", vm_.names.machine_name, "list"}, {kOneSnapshot});
  vbox_.answer({"snapshot"}, {"error (0x80BB0003)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.bring_up(true), static_cast<int>(0x80BB0003u));
  std::string err = messages_.take();
  EXPECT_TRUE(vbox_.calls_of("startvm").empty());
  EXPECT_EQ(vbox_.calls_of("snapshot").size(), 2u);  // the listing, the restore not retried
  EXPECT_EQ(err.find("Restore completed."), std::string::npos);
}

// Whether the VM reverts is VirtualBox's answer, not the saved CPU time;
// a task that had run but finds no snapshot starts over, and says so.
TEST_F(LifecycleTest, BringUpRevertsExactlyWhenVirtualBoxListsASnapshot) {
  const std::string none = "This machine does not have any snapshots\n";
  struct Case {
    const char* name;
    bool registered;
    std::string listing;
    bool task_has_run;
    bool reverts;
    // True where the task has run but there is no snapshot to go back to, so its earlier work is
    // gone. A fresh task without a snapshot has lost nothing.
    bool lost;
  } cases[] = {
      {"snapshot, task with no CPU time", true, kOneSnapshot, false, true, false},
      {"snapshot, task that ran", true, kOneSnapshot, true, true, false},
      {"snapshot gone, task that ran", true, none, true, false, true},
      {"no snapshot, fresh task", true, none, false, false, false},
      {"VM gone and built again, task that ran", false, "", true, false, true},
  };
  const std::string not_found = "VBOX_E_OBJECT_NOT_FOUND\n";
  int vm_pid = idle_child();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.calls.clear();
    vbox_.rules.clear();
    vm_.vm_process_id = 0;
    // The unregistered row answers "not found" and, with the disk query below failing as for a
    // missing file, goes down the build path. The others are found registered and powered off.
    vbox_.answer({"showvminfo"},
                 {c.registered ? state_output("poweroff") : not_found, state_output("poweroff")});
    vbox_.answer({"showhdinfo"}, {"VBOX_E_FILE_ERROR\n"});
    vbox_.answer({"snapshot", vm_.names.machine_name, "list"}, {c.listing});
    log_pid_on_start(vm_pid);
    messages_.messages.clear();
    int rc = vm_.bring_up(c.task_has_run);
    std::string err = messages_.take();
    EXPECT_EQ(rc, 0) << err;
    std::vector<VBM_ARGS> snapshots = vbox_.calls_of("snapshot");
    // A VM just built has no snapshot to ask about.
    EXPECT_EQ(snapshots.size(), (c.registered ? 1u : 0u) + (c.reverts ? 1u : 0u));
    // Index 2 is the subcommand, after "snapshot" and the machine name. The emptiness test comes
    // first because the built VM makes no snapshot call at all.
    bool reverted = !snapshots.empty() && snapshots.back()[2] == "restorecurrent";
    EXPECT_EQ(reverted, c.reverts);
    // The loop does not reset checkpoint_lost. The third row leaves it true and the fourth expects
    // false, so bring_up has to write the flag on each run, not merely set it.
    EXPECT_EQ(vm_.checkpoint_lost, c.lost);
    EXPECT_EQ(count_of(err, "the checkpoint was lost"), c.lost ? 1 : 0) << err;
    EXPECT_EQ(vbox_.calls.back()[0], "startvm");
  }
}

// An unreadable listing is not the same as an empty one. Treating it as "no snapshot" would start
// the task over and give up a checkpoint that may still exist, so the error is returned and
// checkpoint_lost stays false.
TEST_F(LifecycleTest, BringUpReturnsAFailedSnapshotListingWithoutStarting) {
  vbox_.answer({"showvminfo"}, {state_output("poweroff")});
  vbox_.answer({"snapshot", vm_.names.machine_name, "list"},
               {"VBoxManage: error: odd (0x80004005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.bring_up(true), static_cast<int>(0x80004005u));
  messages_.take();
  EXPECT_TRUE(vbox_.calls_of("startvm").empty());
  EXPECT_FALSE(vm_.checkpoint_lost);
}

// ---- launch_vm ----

TEST_F(LifecycleTest, LaunchFindsThePidOnALaterProbe) {
  int vm_pid = idle_child();
  // The log with the process id appears during the third sleep and the probe after it succeeds, so
  // there is no fourth sleep. The hook refers to vm_pid by reference and must not run once the
  // test body has ended.
  hooked_clock_.after_sleep = [&](int sleeps) {
    if (sleeps == 3) {
      write_file(vm_log_path(), "00:00:00.000120 Process ID: " + std::to_string(vm_pid) + "\n");
    }
  };
  messages_.messages.clear();
  EXPECT_EQ(vm_.launch_vm(), 0);
  std::string err = messages_.take();
  EXPECT_EQ(hooked_clock_.sleeps, 3);
  EXPECT_EQ(vm_.vm_process_id, vm_pid);
  EXPECT_EQ(vbox_.calls,
            (std::vector<VBM_ARGS>{{"startvm", vm_.machine_ref, "--type", "headless"}}));
  EXPECT_NE(err.find("Starting VM.\n"), std::string::npos);
  EXPECT_NE(err.find("Successfully started VM. (PID = '" + std::to_string(vm_pid) + "')\n"),
            std::string::npos);
}

// The VM was started; only its process id is missing: not a timed-out start.
TEST_F(LifecycleTest, LaunchGivesUpAfter46Probes) {
  // Without headless mode the start command carries no --type option, which the exact comparison
  // of the calls below checks.
  vm_.names.run_headless = false;
  // The log exists and even holds the words "Process ID:", but no number follows them. Such a line
  // must count as not found, and the search goes on to its limit of 46 sleeps.
  write_file(vm_log_path(), "00:00:00.1 no pid here\nProcess ID: garbage\n");
  messages_.messages.clear();
  EXPECT_EQ(vm_.launch_vm(), kErrProcessIdNotFound);
  std::string err = messages_.take();
  EXPECT_EQ(hooked_clock_.sleeps, 46);
  EXPECT_EQ(vm_.vm_process_id, 0);
  EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{{"startvm", vm_.machine_ref}}));
  EXPECT_NE(err.find("VM failed to start.\n"), std::string::npos);
}

// The start has a time limit; a start still running at it is a start that
// timed out (retried later), not a start whose process id was never found.
TEST_F(LifecycleTest, StartCommandHasATimeLimit) {
  // The run result, not the output, reports the timeout. The code expected below, -1001, must
  // differ from kErrProcessIdNotFound, and no sleep may happen, as there is no started VM to look
  // for.
  vbox_.answer({"startvm"}, {""}, kErrTimeout);
  messages_.messages.clear();
  EXPECT_EQ(vm_.launch_vm(), -1001);
  std::string err = messages_.take();
  ASSERT_EQ(vbox_.time_limits.size(), 1u);
  EXPECT_EQ(vbox_.time_limits[0], 300);
  EXPECT_EQ(hooked_clock_.sleeps, 0);
  EXPECT_NE(err.find("VM failed to start.\n"), std::string::npos);
}

// Ids the log names that are not this VM's process: another process, a
// guest's line, the caller itself. None is taken, reported or touched.
TEST_F(LifecycleTest, LaunchTakesOnlyAnIdWhoseProcessIsThisVm) {
  // The local variable hides the helper of the same name, so the call needs this->.
  const int stranger = this->stranger();
  struct Case {
    const char* name;
    std::string log;
  } cases[] = {
      {"another VM's process", "00:00:00.000120 Process ID: " + std::to_string(stranger) + "\n"},
      {"a guest line",
       "00:00:05.1 VMMDev: Guest Log: Process ID: " + std::to_string(stranger) + "\n"},
      {"this program", "00:00:00.000120 Process ID: " + std::to_string(getpid()) + "\n"},
  };
  // This program is entered in the table as a live process whose arguments lack the VM's name. Its
  // id is thus refused for what the process is, not because the process cannot be found.
  processes_.table[getpid()].arguments = {"vmpilot"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.calls.clear();
    hooked_clock_.sleeps = 0;
    vm_.vm_process_id = 0;
    write_file(vm_log_path(), c.log);
    messages_.messages.clear();
    EXPECT_EQ(vm_.launch_vm(), kErrProcessIdNotFound);
    // With no id taken, lowering the priority must do nothing: the stranger keeps niceness 0 and
    // no priority message appears.
    vm_.lower_priority();
    std::string err = messages_.take();
    EXPECT_EQ(hooked_clock_.sleeps, 46);
    EXPECT_EQ(vm_.vm_process_id, 0);
    EXPECT_EQ(processes_.table[stranger].niceness, 0);
    EXPECT_EQ(err.find("priority"), std::string::npos) << err;
    // At most one, not exactly one: whether each kind of id is reported is left open here. The
    // next test pins it down for another VM's process.
    EXPECT_LE(count_of(err, "is not this VM's; ignored."), 1) << err;
  }
}

TEST_F(LifecycleTest, LaunchReportsARefusedIdOnce) {
  const int stranger = this->stranger();
  write_file(vm_log_path(), "00:00:00.000120 Process ID: " + std::to_string(stranger) + "\n");
  messages_.messages.clear();
  EXPECT_EQ(vm_.launch_vm(), kErrProcessIdNotFound);
  std::string err = messages_.take();
  // The same log line is met again on each probe of the search, so without remembering the refused
  // id the message would come up to 46 times.
  EXPECT_EQ(count_of(err, " Process " + std::to_string(stranger) +
                              " named by the VM log is not this VM's; ignored.\n"),
            1)
      << err;
}

// A failed startvm ends the launch with VirtualBox's own code after a single call. Pause and
// resume behave differently: their failures are retried, as a later test shows.
TEST_F(LifecycleTest, FailedStartIsNotRetriedNorProbed) {
  vbox_.answer({"startvm"}, {"VBoxManage: error: failed (0x80004005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.launch_vm(), static_cast<int>(0x80004005u));
  std::string err = messages_.take();
  EXPECT_EQ(vbox_.calls.size(), 1u);
  EXPECT_EQ(hooked_clock_.sleeps, 0);
  EXPECT_NE(err.find("Error in start VM for VM"), std::string::npos);
  EXPECT_NE(err.find("VM failed to start.\n"), std::string::npos);
}

// ---- refresh_state ----

TEST_F(LifecycleTest, PollSetsFlagsAndReportsChanges) {
  // Each row maps one VMState word to the five flags. States in which VirtualBox is still busy
  // with the VM, such as "stopping" or "saving", count as live; "aborted" and "gurumeditation"
  // count as crashed and not live.
  struct Case {
    const char* state;
    bool live, paused, saving, restoring, crashed;
    bool not_running_message;
  } cases[] = {
      {"running", 1, 0, 0, 0, 0, false},
      {"paused", 1, 1, 0, 0, 0, false},
      {"starting", 1, 0, 0, 0, 0, false},
      {"stopping", 1, 0, 0, 0, 0, false},
      {"saving", 1, 0, 1, 0, 0, false},
      {"restoring", 1, 0, 0, 1, 0, false},
      {"livesnapshotting", 1, 0, 0, 0, 0, false},
      {"deletingsnapshotlive", 1, 0, 0, 0, 0, false},
      {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0, false},
      {"aborted", 0, 0, 0, 0, 1, false},
      {"gurumeditation", 0, 0, 0, 0, 1, false},
      {"poweroff", 0, 0, 0, 0, 0, true},
      {"saved", 0, 0, 0, 0, 0, true},
  };
  // A new VM object starts with "poweroff" as its last state. After that, each row's old state is
  // the state of the row before it, so the order of the table is part of the expectation.
  std::string previous = "poweroff";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    vbox_.rules.clear();
    vbox_.answer({"showvminfo"}, {state_output(c.state)});
    // Every flag starts set, so a flag the state clears shows up.
    vm_.is_live = vm_.is_paused = vm_.is_saving = vm_.is_restoring = vm_.has_crashed = true;
    messages_.messages.clear();
    vm_.refresh_state(true);
    std::string err = messages_.take();
    EXPECT_EQ(vm_.is_live, c.live);
    EXPECT_EQ(vm_.is_paused, c.paused);
    EXPECT_EQ(vm_.is_saving, c.saving);
    EXPECT_EQ(vm_.is_restoring, c.restoring);
    EXPECT_EQ(vm_.has_crashed, c.crashed);
    std::string not_running =
        std::string(" VM is no longer is a running state. It is in '") + c.state + "'.\n";
    EXPECT_EQ(err.find(not_running) != std::string::npos, c.not_running_message);
    std::string change =
        " VM state change detected. (old = '" + previous + "', new = '" + c.state + "')\n";
    // Neighbouring rows differ, so each row here expects a change, beginning with 'poweroff' to
    // 'running'. The case of an unchanged state is covered by the next test.
    EXPECT_EQ(err.find(change) != std::string::npos, previous != c.state) << err;
    EXPECT_EQ(vm_.last_vm_state, c.state);
    previous = c.state;
  }
}

// Two equal polls give one report, because the first one stores "running" as the last state and
// the second compares against it.
TEST_F(LifecycleTest, RepeatedStateIsReportedOnce) {
  vbox_.answer({"showvminfo"}, {state_output("running")});
  messages_.messages.clear();
  vm_.refresh_state(true);
  std::string first = messages_.take();
  messages_.messages.clear();
  vm_.refresh_state(true);
  std::string second = messages_.take();
  EXPECT_NE(first.find("(old = 'poweroff', new = 'running')"), std::string::npos);
  EXPECT_EQ(second.find("state change"), std::string::npos);
}

TEST_F(LifecycleTest, SilentPollReportsNothingAndKeepsTheLastState) {
  vbox_.answer({"showvminfo"}, {state_output("saved")});
  messages_.messages.clear();
  vm_.refresh_state(false);
  std::string err = messages_.take();
  EXPECT_EQ(err.find("state change"), std::string::npos);
  EXPECT_EQ(err.find("no longer is a running state"), std::string::npos);
  // A silent poll must not store the new state. Otherwise the next reporting poll would compare
  // "saved" with "saved" and the change would never be told.
  EXPECT_EQ(vm_.last_vm_state, "poweroff");
  // Polls are untraced.
  EXPECT_FALSE(exists("vbox_trace.txt"));
  EXPECT_FALSE(exists("vbox_replay.txt"));
  EXPECT_EQ(vbox_.calls,
            (std::vector<VBM_ARGS>{{"showvminfo", vm_.machine_ref, "--machinereadable"}}));
}

// The first and last rows carry a well-formed "poweroff" line that would clear both flags if it
// were read. The error code in the output, or the timeout as run result, must outrank it; a value
// without its closing quote is no state either.
TEST_F(LifecycleTest, UnreadablePollKeepsFlagsButRefreshesTheLogTail) {
  write_file(vm_log_path(), "00:00:01.5 VMMDev: Guest Log: hello\n");
  struct Case {
    const char* name;
    std::string output;
    int run_result;
  } cases[] = {
      {"failed command", "VBoxManage: error: (0x80BB0007)\n" + state_output("poweroff"), 0},
      {"no state line", "name=\"zoren_0123456789abcdef\"\n", 0},
      {"cut off value", "VMState=\"powe", 0},
      {"empty output", "", 0},
      {"time limit", state_output("poweroff"), kErrTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.rules.clear();
    vbox_.answer({"showvminfo"}, {c.output}, c.run_result);
    // Both flags start set, so a poll wrongly taken as "poweroff" would show up as a cleared flag.
    vm_.is_live = true;
    vm_.is_paused = true;
    // Emptied for each row, so finding the log line afterwards proves that this poll read the log
    // although its state answer was useless.
    vm_.vm_log_tail.clear();
    messages_.messages.clear();
    vm_.refresh_state(true);
    messages_.take();
    EXPECT_TRUE(vm_.is_live);
    EXPECT_TRUE(vm_.is_paused);
    EXPECT_EQ(vm_.vm_log_tail, "00:00:01.5 VMMDev: Guest Log: hello\n");
    EXPECT_EQ(vm_.last_vm_state, "poweroff");
  }
}

// Guest lines are copied to the messages even by a silent poll, but one line in the log gives one
// message over two polls. That needs a position in the log kept between calls.
TEST_F(LifecycleTest, PollCopiesGuestLogLinesOnce) {
  write_file(vm_log_path(), "00:00:01.5 VMMDev: Guest Log: hello\n00:00:02.0 other\n");
  vbox_.answer({"showvminfo"}, {state_output("running")});
  messages_.messages.clear();
  vm_.refresh_state(false);
  vm_.refresh_state(false);
  std::string err = messages_.take();
  size_t first = err.find(" Guest Log: hello\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find(" Guest Log: hello\n", first + 1), std::string::npos);
  EXPECT_TRUE(exists("VBox.log"));  // the slot copy
}

TEST_F(LifecycleTest, PollNoticesAVanishedVmProcess) {
  int pid = idle_child();
  // Taking the entry out leaves an id with no process behind it, as after the VM process has
  // ended.
  processes_.table.erase(pid);
  vm_.vm_process_id = pid;
  vbox_.answer({"showvminfo"}, {state_output("running")});
  messages_.messages.clear();
  vm_.refresh_state(false);
  std::string err = messages_.take();
  EXPECT_NE(err.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"),
            std::string::npos);
  EXPECT_TRUE(vm_.is_live);  // the flags come from the poll only
}

// ---- pause, resume, priorities ----

TEST_F(LifecycleTest, PauseAndResumeSetTheFlagAndThePriority) {
  int vm_pid = idle_child();
  vm_.vm_process_id = vm_pid;
  messages_.messages.clear();
  // Resume comes before pause because a new process already has niceness 0: pausing first would
  // leave the number as it was and prove nothing about the priority being restored.
  EXPECT_EQ(vm_.unsuspend_vm(), 0);
  EXPECT_FALSE(vm_.is_paused);
  EXPECT_EQ(processes_.table[vm_pid].niceness, 10);
  EXPECT_EQ(vm_.suspend_vm(), 0);
  std::string err = messages_.take();
  EXPECT_TRUE(vm_.is_paused);
  EXPECT_EQ(processes_.table[vm_pid].niceness, 0);
  EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{{"controlvm", vm_.machine_ref, "resume"},
                                                {"controlvm", vm_.machine_ref, "pause"}}));
  EXPECT_NE(err.find(" Lowering VM Process priority.\n"), std::string::npos);
  EXPECT_NE(err.find(" Restoring VM Process priority.\n"), std::string::npos);
}

// Two failing commands make 12 calls in all, so both pause and resume are retried before their
// error is returned. The flag changes on success alone; is_paused is set by hand in between so the
// failed resume has something to leave alone.
TEST_F(LifecycleTest, FailedPauseOrResumeLeavesTheFlagAndIsRetried) {
  vbox_.answer({"controlvm"}, {"VBoxManage: error: (0x80004005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.suspend_vm(), static_cast<int>(0x80004005u));
  EXPECT_FALSE(vm_.is_paused);
  vm_.is_paused = true;
  EXPECT_EQ(vm_.unsuspend_vm(), static_cast<int>(0x80004005u));
  std::string err = messages_.take();
  EXPECT_TRUE(vm_.is_paused);
  EXPECT_EQ(vbox_.calls.size(), 12u);
  // Without a process id no priority is touched.
  EXPECT_EQ(err.find("priority"), std::string::npos);
}

// ---- power_off ----

TEST_F(LifecycleTest, PowerOffOfAVmThatIsNotLiveRunsNothing) {
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  std::string err = messages_.take();
  EXPECT_TRUE(vbox_.calls.empty());
  EXPECT_NE(err.find(" Powering off VM.\n"), std::string::npos);
}

TEST_F(LifecycleTest, PowerOffWaitsForTheVmToStop) {
  vm_.is_live = true;
  // Three polls with a sleep between them make two sleeps. "stopping" and "saving" still count as
  // live, so the wait goes on until "poweroff" clears is_live.
  vbox_.answer({"showvminfo"},
               {state_output("stopping"), state_output("saving"), state_output("poweroff")});
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  std::string err = messages_.take();
  EXPECT_EQ(hooked_clock_.sleeps, 2);
  EXPECT_FALSE(vm_.is_live);
  EXPECT_EQ(vbox_.calls[0], (VBM_ARGS{"controlvm", vm_.machine_ref, "poweroff"}));
  EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos);
}

TEST_F(LifecycleTest, PowerOffKillsAVmThatStaysSaving) {
  int vm_pid = idle_child();
  vm_.vm_process_id = vm_pid;
  vm_.is_live = true;
  vbox_.answer({"showvminfo"}, {state_output("saving")});
  double start = hooked_clock_.now();
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  std::string err = messages_.take();
  double waited = hooked_clock_.now() - start;
  // The wait for the VM to stop is about 300 simulated seconds; the two extra seconds leave room
  // for the step at which the loop notices the limit.
  EXPECT_GE(waited, 300);
  EXPECT_LE(waited, 302);
  // Killing the process does not touch the flag. It comes from the last poll, which still said
  // "saving", so a caller needs a new poll to see the VM as off.
  EXPECT_TRUE(vm_.is_live);
  EXPECT_EQ(processes_.killed, std::vector<int>{vm_pid});
  EXPECT_NE(err.find(" VM did not power off when requested.\n"), std::string::npos);
  EXPECT_NE(err.find(" VM was successfully terminated.\n"), std::string::npos);
}

// When VirtualBox refuses the command there is nothing to wait for, so the process is killed
// without a sleep or a poll, and the kill's success makes the result 0.
TEST_F(LifecycleTest, FailedPowerOffCommandKillsAtOnce) {
  int vm_pid = idle_child();
  vm_.vm_process_id = vm_pid;
  vm_.is_live = true;
  vbox_.answer({"controlvm"}, {"VBoxManage: error: (0x80004005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  messages_.take();
  EXPECT_EQ(hooked_clock_.sleeps, 0);
  EXPECT_EQ(vbox_.calls.size(), 1u);  // not retried, no polls
  EXPECT_EQ(processes_.killed, std::vector<int>{vm_pid});
}

// No process id was ever set, so after the wait there is nothing to kill and kErrKill is returned,
// with the VM still counted as running.
TEST_F(LifecycleTest, PowerOffWithoutAProcessIdToKillFails) {
  vm_.is_live = true;
  vbox_.answer({"showvminfo"}, {state_output("running")});
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), kErrKill);
  std::string err = messages_.take();
  EXPECT_NE(err.find(" VM was NOT successfully terminated.\n"), std::string::npos);
}

// The VM's process ended and its id went to another process: the id no
// longer counts, nothing is killed, and the VM is reported as still running.
TEST_F(LifecycleTest, PowerOffNeverKillsAProcessThatIsNotThisVm) {
  const int stranger = this->stranger();
  vm_.vm_process_id = stranger;
  vm_.is_live = true;
  vbox_.answer({"showvminfo"}, {state_output("running")});
  messages_.messages.clear();
  // Priorities go through the same check of the process as the kill does: the stranger keeps
  // niceness 0 and nothing is said about a priority.
  vm_.lower_priority();
  EXPECT_EQ(vm_.power_off(), kErrKill);
  std::string err = messages_.take();
  EXPECT_TRUE(processes_.killed.empty()) << "killed a stranger";
  EXPECT_EQ(processes_.table[stranger].niceness, 0);
  EXPECT_NE(err.find(" VM was NOT successfully terminated.\n"), std::string::npos);
  EXPECT_EQ(err.find("priority"), std::string::npos);
}

// "aborted" clears is_live, and that is what the wait looks at. The crash is recorded in
// has_crashed but does not turn the power-off into a failure.
TEST_F(LifecycleTest, PowerOffCountsAnAbortedVmAsOff) {
  vm_.is_live = true;
  vbox_.answer({"showvminfo"}, {state_output("aborted")});
  messages_.messages.clear();
  EXPECT_EQ(vm_.power_off(), 0);
  std::string err = messages_.take();
  EXPECT_TRUE(vm_.has_crashed);
  EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos);
}

// ---- CPU time and exit status ----

TEST_F(LifecycleTest, CpuTimeNeverDecreases) {
  int vm_pid = idle_child();
  vm_.vm_process_id = vm_pid;
  processes_.table[vm_pid].cpu_seconds = 12.5;
  EXPECT_DOUBLE_EQ(vm_.sample_cpu_time(), 12.5);
  processes_.table[vm_pid].cpu_seconds = 20;
  EXPECT_DOUBLE_EQ(vm_.sample_cpu_time(), 20);
  // A tree that counts less (a child of the VM process ended) or the
  // process gone: the sample keeps the maximum.
  processes_.table[vm_pid].cpu_seconds = 15;
  EXPECT_DOUBLE_EQ(vm_.sample_cpu_time(), 20);
  processes_.table.erase(vm_pid);
  EXPECT_DOUBLE_EQ(vm_.sample_cpu_time(), 20);
  vm_.vm_process_id = 0;
  EXPECT_DOUBLE_EQ(vm_.sample_cpu_time(), 20);
}

TEST_F(LifecycleTest, ExitStatusOfTheVmProcessWhenTheSystemReportsOne) {
  int child = idle_child();
  // In a wait status the exit code sits in the second byte: 3 << 8 is 768, which WIFEXITED accepts
  // and WEXITSTATUS turns back into 3.
  processes_.table[child].exit_status = 3 << 8;  // exit code 3

  // A process id of 0 must not stand for some other child of this program.
  processes_.table[0].exit_status = 1 << 8;
  // Starts at a value that is no expected result, so the 0 checked below must have been written by
  // the call.
  int status = -1;
  vm_.vm_process_id = 0;
  EXPECT_EQ(vm_.peek_exit_status(status), 0);
  EXPECT_EQ(status, 0);

  vm_.vm_process_id = child;
  // Despite its name, the call collects the status: this first one yields exit code 3, and the
  // same call repeated below finds nothing left and writes 0. A caller has to keep the value it
  // gets.
  EXPECT_EQ(vm_.peek_exit_status(status), 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // Reaped, or still running: nothing to report.
  EXPECT_EQ(vm_.peek_exit_status(status), 0);
  EXPECT_EQ(status, 0);
  vm_.vm_process_id = idle_child();
  EXPECT_EQ(vm_.peek_exit_status(status), 0);
  EXPECT_EQ(status, 0);
}

}  // namespace

// ---- watch_state: the run loop's poll ----

class WatchStateTest : public LifecycleTest {
 protected:
  // A started VM: its process (an idle child) named by its log, which holds
  // `head`; watched, and polled once as the loop's start does.
  void TearDown() override {
    // Runs after skipped tests too, so their child does not outlive them. The check for a positive
    // id matters: kill with 0 signals the whole process group, and with -1 each process it may
    // signal.
    if (pid_ > 0) end_child(pid_);
  }
  // A real child, as a pidfd needs one, listed in the process table as the
  // VM's process.
  pid_t real_vm_child() {
    // The child waits in an endless loop and never returns from here; if it did, it would carry on
    // running the tests as a second copy of this program.
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    // The fake table picks an id of its own, so the entry is moved to the real child's id. Both
    // views must agree on the number: the pidfd refers to the real process, while the check that
    // it is this VM's reads the table.
    int listed = processes_.add_vm_process(kVmName);
    FAKE_PROCESSES::PROCESS process = processes_.table[listed];
    processes_.table.erase(listed);
    processes_.table[pid] = process;
    return pid;
  }
  // Can be called twice for the same child, as when a test ends it and TearDown follows. The
  // killed mark prevents a second signal, which could hit a new process, since an id is free for
  // reuse once waitpid has collected it.
  void end_child(pid_t pid) {
    if (processes_.table[pid].killed) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    processes_.table[pid].killed = true;
  }
  // The order matters: the log must name the process before find_vm_pid looks for it, and the
  // first poll must come after that, so that "running" is the state later changes are compared
  // with. A failed ASSERT leaves this helper, not the test that called it.
  void start(const std::string& head) {
    pid_ = real_vm_child();
    // Each start writes a new log, as VirtualBox does; the copy starts over
    // (a reused inode of the same size and time would pass for the old log).
    unlink(vm_log_path().c_str());
    unlink(in_slot("VBox.log").c_str());
    vm_.vm_log_copy_mark = LOG_COPY_MARK();
    write_file(vm_log_path(), "00:00:00.000120 Process ID: " + std::to_string(pid_) + "\n" + head);
    ASSERT_EQ(vm_.find_vm_pid(), 0);
    vbox_.answer({"showvminfo"}, {state_output("running")});
    vm_.refresh_state(true);
    messages_.messages.clear();
  }
  void append_log(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next pass reads it.
    std::ofstream(vm_log_path(), std::ios::binary | std::ios::app) << text;
  }
  // One pass a second; before pass k, `before(k)`. 'P' for a pass that
  // asked VirtualBox, '.' for one that did not.
  std::string passes(int count, const std::function<void(int)>& before) {
    std::string polled;
    messages_.messages.clear();
    for (int k = 0; k < count; ++k) {
      hooked_clock_.sleep(1);
      before(k);
      // Counted after before(k), so a poll made by the hook would not be taken for one made by the
      // pass. Pause and resume use controlvm and do not count in any case.
      size_t calls = vbox_.calls_of("showvminfo").size();
      vm_.watch_state();
      polled += vbox_.calls_of("showvminfo").size() > calls ? 'P' : '.';
    }
    // Messages of all the passes end up in one string, in order, which lets a test compare what
    // came first.
    err_ = messages_.take();
    return polled;
  }
  pid_t pid_ = 0;
  std::string err_;
};

// State lines as VirtualBox itself logs them, in two forms. A log that starts with them has shown
// that it reports state changes, so watch_state may skip polls; without them each pass asks.
const char kRunningLines[] =
    "00:00:00.2 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n"
    "00:00:00.2 Console: Machine state changed to 'Running'\n";

TEST_F(WatchStateTest, AsksWhenTheLogSaysTheStateChanged) {
  start(kRunningLines);
  // Without a pidfd each pass polls, so the pattern with quiet passes could not come out. The
  // check has to follow start, which is what sets up the watch.
  if (vm_.state_watch.process_fd < 0) GTEST_SKIP() << "no pidfd on this system";
  // The guest line on pass 3 must not cause a poll. On pass 6 the log lines and VirtualBox's
  // answer change together, so the poll of that same pass already sees "paused".
  std::string polled = passes(10, [&](int k) {
    if (k == 3) append_log("00:00:04.0 VMMDev: Guest Log: nothing of the state\n");
    if (k == 6) {
      append_log(
          "00:00:07.0 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
          "00:00:07.0 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
          "00:00:07.0 Console: Machine state changed to 'Paused'\n");
      vbox_.rules.clear();
      vbox_.answer({"showvminfo"}, {state_output("paused")});
    }
  });
  // The start's own lines ask twice, the pause's lines twice: on the pass
  // that reads them and the next.
  EXPECT_EQ(polled, "PP....PP..");
  EXPECT_TRUE(vm_.is_paused) << "the pause is seen in the pass its lines are read";
  // The state's message comes before the guest lines of the same pass.
  size_t change = err_.find("VM state change detected. (old = 'running', new = 'paused')");
  ASSERT_NE(change, std::string::npos) << err_;
  // The guest line came on pass 3, which made no poll, and still precedes the change found on pass
  // 6: quiet passes copy guest lines too. If the line were missing, find would give npos, the
  // largest value, and the check would fail.
  EXPECT_LT(err_.find("Guest Log: nothing of the state"), change);
}

TEST_F(WatchStateTest, OwnCommandsTheProcessEndAndTheSafetyNetAsk) {
  start(kRunningLines);
  if (vm_.state_watch.process_fd < 0) GTEST_SKIP() << "no pidfd on this system";
  int safety = static_cast<int>(kStatePollSafetySeconds);
  // The extra 12 passes leave room for the safety poll and then the end of the process, with one
  // more pass to see the repeat that follows each sign.
  std::string polled = passes(safety + 12, [&](int k) {
    if (k == 3) vm_.suspend_vm();
    if (k == 6) vm_.unsuspend_vm();
    if (k == safety + 10) {
      end_child(pid_);
      vbox_.rules.clear();
      vbox_.answer({"showvminfo"}, {state_output("aborted")});
    }
  });
  // Own commands on passes 3 and 6, the safety net 30 s after the poll of
  // pass 7, the process's end on pass safety + 10.
  std::string expected(safety + 12, '.');
  // With a limit of 30 the polls fall on passes 0, 1, 3, 4, 6, 7, 37, 40 and 41 of 42. Each sign
  // asks twice, on its own pass and the next; the safety poll asks once.
  for (int k : {0, 1, 3, 4, 6, 7, 7 + safety, safety + 10, safety + 11}) expected[k] = 'P';
  EXPECT_EQ(polled, expected);
  EXPECT_TRUE(vm_.has_crashed) << "the end of the process is seen in its pass";
}

// Nothing changes during these passes, yet each one asks, since a change could go unnoticed. No
// skip is needed here: on a system without a pidfd the result is the same.
TEST_F(WatchStateTest, EveryPassAsksWhereNoSignCanBeSeen) {
  struct Case {
    const char* what;
    std::string head;
    // Runs between start and the first pass, to take away one source of signs from a watch that
    // was set up in full.
    std::function<void()> change;
  } cases[] = {
      {"a log without state lines", "00:00:00.2 Guest OS type: 'Linux26'\n", [] {}},
      {"a guest's line is no state line",
       "00:00:00.2 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'\n"
       "00:00:00.3 Guest Log: Console: Machine state changed to 'Running'\n",
       [] {}},
      {"no pidfd", kRunningLines, [this] { watch_vm_process(vm_.state_watch, 0); }},
      {"a log that cannot be read", kRunningLines, [this] { unlink(vm_log_path().c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // start adds a showvminfo answer each time, so the rules of the row before are dropped first.
    vbox_.rules.clear();
    start(c.head);
    c.change();
    EXPECT_EQ(passes(5, [](int) {}), "PPPPP");
    // Ended here because the next start overwrites pid_, after which TearDown could no longer
    // reach this child.
    end_child(pid_);
  }
}

TEST_F(WatchStateTest, ALogCutShortAsksUntilItIsFollowedAgain) {
  start(kRunningLines);
  if (vm_.state_watch.process_fd < 0) GTEST_SKIP() << "no pidfd on this system";
  std::string polled = passes(8, [&](int k) {
    // More than the tail holds arrives between two passes: what it held
    // cannot all be read.
    if (k == 3) append_log(std::string(9000, 'x') + "\n");
  });
  // The long line asks on passes 3 and 4, then the log is followed again and the passes fall
  // quiet. The early state lines need not still be in the tail for that: having seen them once is
  // enough.
  EXPECT_EQ(polled, "PP.PP...");
}
