// Test fixture: one whole job, run as real processes. vmpilot runs under
// zoren_testclient in a slot of its own, with the simulated VirtualBox's
// bin directory first on PATH and a VBOX_USER_HOME of its own (SIM_HARNESS).
// Tear-down kills what a scenario left running and removes the directories.
#ifndef VMPILOT_E2E_E2E_TESTUTIL_H_
#define VMPILOT_E2E_E2E_TESTUTIL_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_harness.h"

// How one session of the test client ended, from its transcript.
struct JOB_RESULT {
  int exit_status = -1000;  // "exit status N"; -1000 when it did not exit
  int exit_signal = 0;      // "exit signal N"
  bool killed_on_timeout = false;
  std::string transcript;
  std::string log;  // stderr.txt of the slot
  int client_status = -1;
};

// A job file with the given duration and more elements inside <vbox_job>.
std::string job_xml(double duration, const std::string& extra = "",
                    double checkpoint_interval = 600);

class E2ETest : public ::testing::Test {
 protected:
  E2ETest();
  ~E2ETest() override;

  void SetUp() override;

  // The slot starts with vm_image.vdi; these add files to it.
  void write_slot_file(const std::string& name, const std::string& content) const;
  std::string read_slot_file(const std::string& name) const;  // "<missing>" when absent
  bool slot_file_exists(const std::string& name) const;
  void write_job(const std::string& xml) const { write_slot_file("vbox_job.xml", xml); }
  void write_scenario(const std::string& text);

  // Test client options used by every run (besides --slot, --transcript
  // and --timeout); a scenario adds its own.
  std::vector<std::string> client_options;
  // Environment changes for the session ("PATH" and the like).
  std::vector<std::pair<std::string, std::string>> session_env;
  // The user the session runs as (-1: this process's own).
  uid_t session_uid = static_cast<uid_t>(-1);
  gid_t session_gid = static_cast<gid_t>(-1);

  // Runs one session to its end: vmpilot with `args`, the script `events`.
  JOB_RESULT run_job(const std::vector<std::string>& events = {},
                     const std::vector<std::string>& args = {}, int timeout_seconds = 120);

  // Starts a session without waiting; `wait_session` collects it.
  pid_t start_session(const std::vector<std::string>& events = {},
                      const std::vector<std::string>& args = {}, int timeout_seconds = 120);
  JOB_RESULT wait_session(pid_t client);
  // The pid of vmpilot of the running session (0 until started).
  pid_t vmpilot_pid() const;

  // Polls (real time, 50 ms) until `ready` holds; false after `seconds`.
  static bool wait_until(const std::function<bool()>& ready, double seconds);

  // Number of VBoxManage calls whose arguments hold `words` (blank
  // separated) in this order.
  int count_calls(const std::string& words) const { return sim.count_calls(words); }
  std::vector<std::string> registered_vms() const { return sim.registered_vms(); }
  // A scenario fault whose line holds `words` has matched a call: the
  // simulator counts it before it acts (a hang begins after). A call killed
  // before that leaves the fault to the next one.
  bool fault_counted(const std::string& words) const;
  // The one machine of the job, or "" when none is registered.
  std::string job_vm() const;
  // The execution log of that machine ("" when there is none).
  std::string job_vm_log() const;
  // The VBoxManage processes of this test's simulated VirtualBox that still
  // run (argument vectors joined by blanks).
  std::vector<std::string> running_vboxmanage() const;

  // Slot preparations for restarts. Each leaves the job file given.
  // A first run of `job` that checkpointed and quit: its VM registered and
  // powered off with one snapshot, taken while it ran, and
  // vbox_checkpoint.txt saying `run_seconds` ran (no CPU time). A restart
  // reverts to the snapshot and counts from `run_seconds`: with the
  // interval plus the random offset (at most 599 s) below that, its first
  // checkpoint is due in its first pass. The first run's stderr.txt, marker
  // files and calls are cleared. False (with a failure added) when that did
  // not come about.
  bool prepare_snapshotted_vm(const std::string& job, double run_seconds);
  // The same for a job of `duration` seconds with an interval of 1000 s
  // (which keeps a second checkpoint, and so a quit inside one, away) and
  // 100 s less saved than the duration.
  bool prepare_checkpointed_vm(double duration);
  // A first run whose vmpilot was killed (SIGKILL) with the VM running.
  bool prepare_running_vm(const std::string& job);
  // Removes the marker files of an earlier session.
  void clear_markers() const;

  static std::string build_dir();
  static std::string vmpilot_binary() { return build_dir() + "/driver/vmpilot"; }
  static std::string testclient_binary() { return build_dir() + "/testclient/zoren_testclient"; }

  SIM_HARNESS sim;
  std::string transcript_path;
  std::string slot_dir;  // where the client puts the slot (sim.slot_dir unless changed)

 private:
  std::vector<pid_t> sessions_;
};

// Lines of `text` that contain `part`.
int count_lines_with(const std::string& text, const std::string& part);
// The status of the "exit status N" line; -1000 when there is none.
int transcript_exit_status(const std::string& transcript);

#endif  // VMPILOT_E2E_E2E_TESTUTIL_H_
