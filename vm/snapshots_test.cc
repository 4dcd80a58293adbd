/*
 * Checks how the VM is checkpointed through VirtualBox snapshots, using a fake that answers
 * commands by their leading words and records each call. Taking one pauses the VM, snapshots it,
 * resumes it, refreshes the state and then deletes the snapshots that are no longer current. The
 * tests compare the recorded calls, the result codes and the printed messages, since order
 * matters: a failed take must stop before the resume, and a failed deletion comes after it. Calls
 * and messages pile up, so tests clear them before the step they measure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/fake_vbox_testutil.h"
#include "vm/vbox_machine.h"

namespace {

// Each snapshot is the child of the one above it, and the star marks the current one. Pruning
// keeps uuid-3 and deletes from the bottom up, uuid-2 and then uuid-1.
const char kThreeSnapshots[] =
    "   Name: zoren_600 (UUID: uuid-1)\n"
    "      Name: zoren_1200 (UUID: uuid-2)\n"
    "         Name: zoren_1800 (UUID: uuid-3) *\n";

class SnapshotsTest : public VmTest {};

TEST_F(SnapshotsTest, TakePausesSnapshotsResumesAndPrunes) {
  vbox_.answer({"snapshot", vm_.machine_ref, "list"}, {kThreeSnapshots});
  // The state is queried after the resume, so the fake has to answer "running" for the VM to end
  // up unpaused.
  vbox_.answer({"showvminfo"}, {"VMState=\"running\"\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.take_snapshot(3600.9), 0);
  std::string err = messages_.take();
  const std::string& r = vm_.machine_ref;
  // The whole sequence is compared, so an extra, missing or reordered call fails. The name comes
  // from 3600.9 seconds cut to 3600.
  EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{
                             {"controlvm", r, "pause"},
                             {"snapshot", r, "take", "zoren_3600"},
                             {"controlvm", r, "resume"},
                             {"showvminfo", r, "--machinereadable"},
                             {"snapshot", r, "list"},
                             {"snapshot", r, "delete", "uuid-2"},
                             {"snapshot", r, "delete", "uuid-1"},
                         }));
  EXPECT_FALSE(vm_.is_paused);
  EXPECT_NE(err.find(" Creating new snapshot for VM.\n"), std::string::npos);
  EXPECT_NE(err.find(" Checkpoint completed.\n"), std::string::npos);
}

TEST_F(SnapshotsTest, SnapshotNamesTruncateTowardZero) {
  struct Case {
    double elapsed;
    const char* name;
  } cases[] = {{3600.9, "zoren_3600"}, {0.99, "zoren_0"}, {86400, "zoren_86400"}};
  for (const Case& c : cases) {
    // With the calls cleared, index 0 is the pause and index 1 the take, whose last argument is
    // the name.
    vbox_.calls.clear();
    messages_.messages.clear();
    vm_.take_snapshot(c.elapsed);
    messages_.take();
    // Stops the test before the index below could go out of range.
    ASSERT_GE(vbox_.calls.size(), 2u);
    EXPECT_EQ(vbox_.calls[1].back(), c.name);
  }
}

TEST_F(SnapshotsTest, FailedTakeLeavesTheVmPaused) {
  vbox_.answer({"snapshot", vm_.machine_ref, "take"}, {"error (0x80BB0005)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.take_snapshot(60), static_cast<int>(0x80BB0005u));
  std::string err = messages_.take();
  EXPECT_TRUE(vm_.is_paused);
  // The failed take returns before the resume, the state query and the pruning. The last call is
  // therefore still a snapshot command.
  EXPECT_TRUE(vbox_.calls_of("showvminfo").empty());
  EXPECT_EQ(vbox_.calls.back()[0], "snapshot");
  // All six are takes, since neither a listing nor a deletion is reached.
  EXPECT_EQ(vbox_.calls_of("snapshot").size(), 6u);  // retried
  EXPECT_NE(err.find("Error in create new snapshot for VM"), std::string::npos);
  EXPECT_EQ(err.find("Checkpoint completed."), std::string::npos);
}

TEST_F(SnapshotsTest, FailedPruneIsReturnedAfterTheVmResumed) {
  vbox_.answer({"snapshot", vm_.machine_ref, "list"}, {kThreeSnapshots});
  vbox_.answer({"snapshot", vm_.machine_ref, "delete"}, {"error (0x80BB0006)\n"});
  messages_.messages.clear();
  // The new snapshot exists by now, but the deletion's code is still returned and the completion
  // message is left out.
  EXPECT_EQ(vm_.take_snapshot(60), static_cast<int>(0x80BB0006u));
  std::string err = messages_.take();
  EXPECT_FALSE(vm_.is_paused);
  // The first failed deletion stops the pruning; deletions are not retried.
  EXPECT_EQ(vbox_.calls.back(), (VBM_ARGS{"snapshot", vm_.machine_ref, "delete", "uuid-2"}));
  EXPECT_NE(err.find("Error in delete stale snapshot for VM"), std::string::npos);
  EXPECT_EQ(err.find("Checkpoint completed."), std::string::npos);
}

// Deleting all includes the current snapshot and puts it first. A VM without snapshots, an empty
// answer and a listing line with no line feed all delete nothing and still return 0.
TEST_F(SnapshotsTest, PruneModes) {
  struct Case {
    const char* listing;
    bool delete_all;
    std::vector<std::string> deleted;
  } cases[] = {
      {kThreeSnapshots, false, {"uuid-2", "uuid-1"}},
      {kThreeSnapshots, true, {"uuid-3", "uuid-2", "uuid-1"}},
      {"This machine does not have any snapshots\n", false, {}},
      {"This machine does not have any snapshots\n", true, {}},
      {"", true, {}},
      {"garbage without line feed (UUID: x)", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    vbox_.calls.clear();
    // Drops the previous case's answers, so that only this case's listing is used.
    vbox_.rules.clear();
    vbox_.answer({"snapshot", vm_.machine_ref, "list"}, {c.listing});
    messages_.messages.clear();
    EXPECT_EQ(vm_.prune_snapshots(c.delete_all), 0);
    messages_.take();
    std::vector<std::string> deleted;
    for (const VBM_ARGS& call : vbox_.calls_of("snapshot")) {
      // Snapshot commands here carry the subcommand at index 2, and for a deletion the UUID at
      // index 3.
      if (call[2] == "delete") deleted.push_back(call[3]);
    }
    EXPECT_EQ(deleted, c.deleted);
  }
}

// Only the message depends on the mode. The result code comes back in both, so a caller can still
// see that the listing failed.
TEST_F(SnapshotsTest, DeletingAllIsSilentOnFailure) {
  vbox_.answer({"snapshot", vm_.machine_ref, "list"}, {"error (0x80BB0001)\n"});
  messages_.messages.clear();
  EXPECT_EQ(vm_.prune_snapshots(true), static_cast<int>(0x80BB0001u));
  std::string silent = messages_.take();
  messages_.messages.clear();
  EXPECT_EQ(vm_.prune_snapshots(false), static_cast<int>(0x80BB0001u));
  std::string reported = messages_.take();
  EXPECT_EQ(silent.find("Error in"), std::string::npos);
  EXPECT_NE(reported.find("Error in enumerate snapshot(s) for VM"), std::string::npos);
  EXPECT_EQ(vbox_.calls.size(), 2u);  // a listing is not retried
}

TEST_F(SnapshotsTest, RevertRestoresTheCurrentSnapshot) {
  messages_.messages.clear();
  EXPECT_EQ(vm_.revert_to_snapshot(), 0);
  std::string err = messages_.take();
  // Restoring is a single command: the VM is neither paused nor queried around it.
  EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{{"snapshot", vm_.machine_ref, "restorecurrent"}}));
  EXPECT_NE(err.find(" Restore from previously saved snapshot.\n"), std::string::npos);
  EXPECT_NE(err.find(" Restore completed.\n"), std::string::npos);
}

}  // namespace
