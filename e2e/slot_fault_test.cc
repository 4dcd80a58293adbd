// The slot directory's file system failing under a running job: the disk
// filling up while checkpoints are written, and the slot turning read-only.
// vbox_checkpoint.txt must stay readable and never fall behind the last
// checkpoint that was written whole.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;

// Run time saved in vbox_checkpoint.txt; -1 when it does not hold all four
// values.
double saved_run_time(const std::string& text) {
  double run = 0, cpu = 0;
  int port = 0, desktop = 0;
  return sscanf(text.c_str(), "%lf %lf %d %d", &run, &cpu, &port, &desktop) == 4 ? run : -1;
}

class SlotFaultTest : public E2ETest {
 protected:
  // The VM's name, learnt from a register-only run in this slot.
  std::string learn_vm_name() {
    write_job(job_xml(600));
    JOB_RESULT result = run_job({}, {"--register_only"});
    size_t at = result.log.find("Create VM. (");
    if (at == std::string::npos) return "";
    at += 12;
    std::string name = result.log.substr(at, result.log.find(',', at) - at);
    // The register-only run finished; its record of that end goes too, so
    // that the slot holds a fresh task again.
    for (const char* file :
         {"stderr.txt", "vbox_trace.txt", "vbox_replay.txt", "VBox.log", "vbox_job_end.txt"}) {
      unlink((slot_dir + "/" + file).c_str());
    }
    clear_markers();
    return name;
  }
};

// Unmounts the small file system however the test ends.
struct MOUNT_GUARD {
  std::string path;
  bool mounted = false;
  ~MOUNT_GUARD() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
};

TEST_F(SlotFaultTest, FullDiskKeepsTheLastWholeCheckpoint) {
  MOUNT_GUARD guard{sim.root + "/small"};
  ASSERT_EQ(mkdir(guard.path.c_str(), 0755), 0);
  if (mount("tmpfs", guard.path.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
  }
  guard.mounted = true;
  slot_dir = guard.path + "/slot";
  ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
  write_slot_file("vm_image.vdi", std::string(4096, '\0'));
  // The simulated VM's own files stay on the big disk, so that only
  // vmpilot meets the full one.
  std::string vm_name = learn_vm_name();
  ASSERT_NE(vm_name, "");
  // Bound into the slot rather than linked: vmpilot follows no link to the
  // VM's log below the slot.
  std::string vm_folder = sim.root + "/vm_folder";
  ASSERT_EQ(mkdir(vm_folder.c_str(), 0755), 0);
  MOUNT_GUARD bound{slot_dir + "/" + vm_name};
  ASSERT_EQ(mkdir(bound.path.c_str(), 0755), 0);
  ASSERT_EQ(mount(vm_folder.c_str(), bound.path.c_str(), nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  bound.mounted = true;
  write_slot_file("vm_image.vdi", std::string(4096, '\0'));

  client_options = {"--init", "checkpoint_period=1"};
  ASSERT_TRUE(prepare_snapshotted_vm(job_xml(614, "", 1), 600));
  pid_t session = start_session({}, {}, 120);
  ASSERT_TRUE(
      wait_until([&] { return saved_run_time(read_slot_file("vbox_checkpoint.txt")) >= 602; }, 30));
  // Fill the disk.
  std::string filler = guard.path + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  double before = saved_run_time(read_slot_file("vbox_checkpoint.txt"));
  int snapshots_before = count_calls("snapshot take");
  for (int i = 0; i < 40; ++i) {
    std::string text = read_slot_file("vbox_checkpoint.txt");
    EXPECT_GE(saved_run_time(text), before) << "checkpoint file lost: '" << text << "'";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(count_calls("snapshot take"), snapshots_before + 1) << "checkpoints went on";
  unlink(filler.c_str());
  JOB_RESULT result = wait_session(session);
  EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
  EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
  double after = saved_run_time(read_slot_file("vbox_checkpoint.txt"));
  EXPECT_GT(after, before) << "checkpoints written again once there was room";
  EXPECT_TRUE(registered_vms().empty());
}

// As an unprivileged user, so that the permissions hold.
TEST_F(SlotFaultTest, ReadOnlySlotKeepsTheCheckpointAndTheJobEnds) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to run the job as nobody";
  for (const std::string& dir : {sim.root, slot_dir, sim.vbox_home}) {
    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  chmod(sim.root.c_str(), 0755);
  transcript_path = sim.vbox_home + "/transcript.txt";
  client_options = {"--init", "checkpoint_period=1"};
  ASSERT_EQ(chown((slot_dir + "/vm_image.vdi").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  session_uid = nobody->pw_uid;
  session_gid = nobody->pw_gid;
  ASSERT_TRUE(prepare_snapshotted_vm(job_xml(608, "", 1), 600));
  for (const char* file : {"vbox_job.xml", "vbox_checkpoint.txt", "vm_image.vdi"}) {
    ASSERT_EQ(chown((slot_dir + "/" + file).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  pid_t session = start_session({}, {}, 120);
  ASSERT_TRUE(
      wait_until([&] { return saved_run_time(read_slot_file("vbox_checkpoint.txt")) >= 602; }, 30));
  // The checkpoint file itself and the slot directory become read-only.
  chmod((slot_dir + "/vbox_checkpoint.txt").c_str(), 0444);
  chmod(slot_dir.c_str(), 0555);
  double before = saved_run_time(read_slot_file("vbox_checkpoint.txt"));
  JOB_RESULT result = wait_session(session);
  chmod(slot_dir.c_str(), 0755);
  EXPECT_FALSE(result.killed_on_timeout) << result.log;
  // The job goes on and finishes; the marker file and the lock file's
  // removal fail with the directory, the lock itself ends with the process.
  EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
  EXPECT_THAT(result.log, HasSubstr("Could not save vbox_checkpoint.txt"));
  EXPECT_THAT(result.log, HasSubstr("called zoren_finish(0)"));
  double after = saved_run_time(read_slot_file("vbox_checkpoint.txt"));
  EXPECT_EQ(after, before) << read_slot_file("vbox_checkpoint.txt");
  EXPECT_TRUE(registered_vms().empty());
}

}  // namespace
