/*
 * Runs the VM removal and the purge of a leftover VM against a fake VBoxManage that records
 * commands and gives canned answers. The tests set job flags, file names and hypervisor version on
 * vm_, queue answers in vbox_, and compare the recorded commands, the result and the state left in
 * vm_. Command order matters as much as content, since media are closed after the VM that used
 * them is unregistered. messages_ holds what was reported, and clock_ measures the final pause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/vbox_machine.h"

namespace {

class TeardownTest : public VmTest {
 protected:
  std::string slot_file(const std::string& name) const { return slot_ + "/" + name; }
};

// Walks the branches of unregister_vm: the version decides on bandwidthctl, the flags on the
// second storagectl and on which media are closed. ISO and disk image exclude each other.
TEST_F(TeardownTest, UnregisterRunsEveryRemovalInOrderForEachConfiguration) {
  struct Case {
    const char* name;
    // The comparison with 4.2.0 is strict: 4.2.0 itself gets no bandwidthctl, 4.2.1 does.
    const char* version;
    // cache counts only together with iso, because unregister_vm looks at it inside the ISO
    // branch.
    bool floppy, iso, cache, delete_media;
    std::vector<std::string> verbs;  // first argument and medium kind of each call
  } cases[] = {
      {"plain disk, media deleted",
       "5.2.44",
       false,
       false,
       false,
       true,
       {"snapshot list", "bandwidthctl", "storagectl", "unregistervm", "closemedium disk"}},
      {"old VirtualBox has no bandwidth group",
       "4.2.0",
       false,
       false,
       false,
       false,
       {"snapshot list", "storagectl", "unregistervm", "closemedium disk"}},
      {"ISO with cache disk never touches the disk image",
       "4.2.1",
       false,
       true,
       true,
       true,
       {"snapshot list", "bandwidthctl", "storagectl", "unregistervm", "closemedium dvd",
        "closemedium disk"}},
      {"ISO without cache disk",
       "5.2.44",
       false,
       true,
       false,
       false,
       {"snapshot list", "bandwidthctl", "storagectl", "unregistervm", "closemedium dvd"}},
      {"floppy",
       "5.2.44",
       true,
       false,
       false,
       true,
       {"snapshot list", "bandwidthctl", "storagectl", "storagectl", "unregistervm",
        "closemedium disk", "closemedium floppy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbox_.calls.clear();
    vm_.hypervisor_version = c.version;
    vm_.job.enable_floppyio = c.floppy;
    vm_.job.enable_isocontextualization = c.iso;
    vm_.job.enable_cache_disk = c.cache;
    vm_.names.context_iso_file = "vm_isocontext.iso";
    vm_.names.cache_disk_file = "vm_cache.vdi";
    vm_.names.floppy_image_file = "floppy_0.img";
    EXPECT_EQ(vm_.unregister_vm(c.delete_media), 0);
    std::vector<std::string> verbs;
    for (const VBM_ARGS& call : vbox_.calls) {
      if (call[0] == "snapshot") {
        verbs.push_back(call[0] + " " + call[2]);
      } else if (call[0] == "closemedium") {
        verbs.push_back(call[0] + " " + call[1]);
      } else {
        verbs.push_back(call[0]);
      }
    }
    EXPECT_EQ(verbs, c.verbs);
    for (const VBM_ARGS& call : vbox_.calls_of("closemedium")) {
      // close_medium puts --delete last or leaves it out, so the equality checks both directions.
      // unregistervm is not looked at here because it carries --delete whatever delete_media says.
      EXPECT_EQ(call.back() == "--delete", c.delete_media);
      // The cache disk is closed as kind disk too, so the verb list cannot tell it from the disk
      // image; only the path can.
      if (c.iso) {
        EXPECT_NE(call[2], slot_file("vm_image.vdi"));
      }
    }
  }
}

// Checks the full argument lists that the verb table shortens. The commands appear without the
// VBoxManage -q that vbm_command puts in front, and the bandwidthctl line relies on the fixture's
// version being newer than 4.2.0.
TEST_F(TeardownTest, UnregisterCommandsAreExact) {
  vm_.job.enable_floppyio = true;
  vm_.names.floppy_image_file = "floppy_0.img";
  vm_.unregister_vm(true);
  const std::string& r = vm_.machine_ref;
  EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{
                             {"snapshot", r, "list"},
                             {"bandwidthctl", r, "remove", r + "_net"},
                             {"storagectl", r, "--name", "Hard Disk Controller", "--remove"},
                             {"storagectl", r, "--name", "Floppy Controller", "--remove"},
                             {"unregistervm", r, "--delete"},
                             {"closemedium", "disk", slot_file("vm_image.vdi"), "--delete"},
                             {"closemedium", "floppy", slot_file("floppy_0.img"), "--delete"},
                         }));
}

TEST_F(TeardownTest, UnregisterIsBestEffortAndSilent) {
  // Every removal fails with a code: all are still attempted, none reported,
  // none retried, and the result is still 0.
  vbox_.answer({}, {"VBoxManage: error: failed (0x80004005)\n"});
  messages_.messages.clear();
  // vbm_command takes 0x80004005 for neither a locked session nor an unreachable service, so with
  // retry_failures off a removal runs just once.
  EXPECT_EQ(vm_.unregister_vm(false), 0);
  std::string err = messages_.take();
  // list, bandwidthctl, storagectl, unregistervm, closemedium: once each.
  EXPECT_EQ(vbox_.calls.size(), 5u);
  EXPECT_EQ(err.find("Error in"), std::string::npos);
  EXPECT_NE(err.find("Deregistering VM."), std::string::npos);
  EXPECT_NE(err.find("Removing VM from VirtualBox."), std::string::npos);
}

// The purge goes from the disk to its owner's UUID, from there to the owner's settings file, and
// only then to unregister_vm with delete_media false.
TEST_F(TeardownTest, PurgeRemovesTheVmThatOwnsTheDiskByItsUuid) {
  vbox_.answer(
      {"showhdinfo"},
      {"Location: x\nIn use by VMs:  zoren_old (UUID: 5e6f7a8b-1111-4222-8333-944455556666)\n"});
  // A CfgFile below the slot directory is what lets check_vm_is_ours accept the owner.
  vbox_.answer({"showvminfo"},
               {"name=\"zoren_old\"\nCfgFile=\"" + slot_file("zoren_old/zoren_old.vbox") +
                "\"\nVMState=\"poweroff\"\n"});
  vm_.job.enable_isocontextualization = false;
  EXPECT_EQ(vm_.purge_stale_vm(), 0);
  const std::string uuid = "5e6f7a8b-1111-4222-8333-944455556666";
  // The purge leaves machine_ref on the old VM's UUID, because unregister_vm builds its commands
  // from that member.
  EXPECT_EQ(vm_.machine_ref, uuid);
  ASSERT_GE(vbox_.calls.size(), 3u);
  EXPECT_EQ(vbox_.calls[0], (VBM_ARGS{"showhdinfo", slot_file("vm_image.vdi")}));
  EXPECT_EQ(vbox_.calls[1], (VBM_ARGS{"showvminfo", uuid, "--machinereadable"}));
  EXPECT_EQ(vbox_.calls_of("unregistervm"),
            (std::vector<VBM_ARGS>{{"unregistervm", uuid, "--delete"}}));
  // The media are released, the image files kept.
  EXPECT_EQ(vbox_.calls_of("closemedium"),
            (std::vector<VBM_ARGS>{{"closemedium", "disk", slot_file("vm_image.vdi")}}));
}

// A VM outside the slot that has the slot's disk attached is not this
// job's to remove: the purge stops there, and so does the build.
TEST_F(TeardownTest, PurgeLeavesAnOwnerOutsideTheSlotAlone) {
  vbox_.answer({"showhdinfo"}, {"In use by VMs:  theirs (UUID: 77)\n"});
  vbox_.answer({"showvminfo"},
               {"name=\"theirs\"\nCfgFile=\"/home/user/VirtualBox VMs/theirs/theirs.vbox\"\n"});
  // purge_stale_vm carries on after kErrNotFound, but returns this code before it changes
  // machine_ref or removes anything.
  EXPECT_EQ(vm_.purge_stale_vm(), kErrVmNotOurs);
  EXPECT_EQ(vm_.foreign_settings_file, "/home/user/VirtualBox VMs/theirs/theirs.vbox");
  EXPECT_TRUE(vbox_.calls_of("unregistervm").empty());
  EXPECT_TRUE(vbox_.calls_of("closemedium").empty());
  // unregister_vm starts with prune_snapshots, so the lack of a snapshot call shows it was not
  // entered.
  EXPECT_TRUE(vbox_.calls_of("snapshot").empty());
}

// Without an "In use by VMs" line there is no owner to parse, and purge_stale_vm closes the media
// itself. Unlike unregister_vm, it releases the disk image even when the ISO flag is on.
TEST_F(TeardownTest, PurgeOfALooseDiskReleasesMediaWithoutDeleting) {
  vbox_.answer({"showhdinfo"}, {"UUID: abc\nLocation: x\n"});
  vm_.job.enable_isocontextualization = true;
  vm_.job.enable_cache_disk = true;
  vm_.job.enable_floppyio = true;
  vm_.names.context_iso_file = "vm_isocontext.iso";
  vm_.names.cache_disk_file = "vm_cache.vdi";
  vm_.names.floppy_image_file = "floppy_0.img";
  EXPECT_EQ(vm_.purge_stale_vm(), 0);
  EXPECT_EQ(vm_.machine_ref, vm_.names.machine_name);
  EXPECT_EQ(vbox_.calls, (std::vector<VBM_ARGS>{
                             {"showhdinfo", slot_file("vm_image.vdi")},
                             {"closemedium", "disk", slot_file("vm_image.vdi")},
                             {"closemedium", "floppy", slot_file("floppy_0.img")},
                             {"closemedium", "dvd", slot_file("vm_isocontext.iso")},
                             {"closemedium", "disk", slot_file("vm_cache.vdi")},
                         }));
}

// The loose-disk branch passes retry = true for the ISO and the cache disk alone, hence 1 + 6 + 6
// = 13 closemedium calls when they keep failing.
TEST_F(TeardownTest, PurgeRetriesOnlyTheIsoAndCacheReleases) {
  vbox_.answer({"showhdinfo"}, {"UUID: abc\n"});
  vbox_.answer({"closemedium"}, {"error (0x80BB000C)\n"});
  vm_.job.enable_isocontextualization = true;
  vm_.job.enable_cache_disk = true;
  vm_.names.context_iso_file = "vm_isocontext.iso";
  vm_.names.cache_disk_file = "vm_cache.vdi";
  EXPECT_EQ(vm_.purge_stale_vm(), 0);
  // disk once; dvd and cache disk 6 attempts each.
  EXPECT_EQ(vbox_.calls_of("closemedium").size(), 1u + 6u + 6u);
}

// The failed query returns before the owner is parsed, so a disk that cannot be queried counts
// neither as loose nor as owned.
TEST_F(TeardownTest, FailedDiskQueryIsReturnedAndNothingIsRemoved) {
  vbox_.answer({"showhdinfo"}, {"VBoxManage: error: Could not find file (0x80BB0001)\n"});
  messages_.messages.clear();
  int rc = vm_.purge_stale_vm();
  std::string err = messages_.take();
  EXPECT_EQ(rc, static_cast<int>(0x80BB0001u));
  EXPECT_EQ(vbox_.calls_of("closemedium").size(), 0u);
  EXPECT_EQ(vbox_.calls_of("unregistervm").size(), 0u);
  EXPECT_NE(err.find("Error in get HDD info for VM"), std::string::npos);
  EXPECT_EQ(vm_.machine_ref, vm_.names.machine_name);
}

// With no cut_short given, tear_down goes through the whole removal and then sleeps the full 5
// seconds in one go.
TEST_F(TeardownTest, TearDownPowersOffRemovesWithMediaAndWaits) {
  vm_.is_live = true;
  vbox_.answer({"showvminfo"}, {"VMState=\"poweroff\"\n"});
  double start = clock_.now();
  vm_.tear_down();
  ASSERT_FALSE(vbox_.calls.empty());
  EXPECT_EQ(vbox_.calls[0], (VBM_ARGS{"controlvm", vm_.machine_ref, "poweroff"}));
  EXPECT_EQ(vbox_.calls_of("unregistervm").size(), 1u);
  EXPECT_EQ(vbox_.calls_of("closemedium").back().back(), "--delete");
  EXPECT_GE(clock_.now() - start, 5.0);
}

}  // namespace
