/*
 * Checks the readers of VBoxManage output and VirtualBox log text against fixture files and small
 * inline texts. Most tests walk a table that pairs an input with its expected result, and print
 * the input when a check fails. Returned flags and output parameters are checked separately,
 * because several readers promise what the parameter holds after a failure. The guest log tests
 * carry one stamp through successive calls, as repeated polls of a log would. The closing test
 * feeds shortened fixtures to several readers and compares the results with those of the full
 * text.
 */
#include "vm/output_parsers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/fixture.h"
#include "vm/process_id.h"

namespace {

// Names are relative to vm/testdata, so a test gives only the file name.
std::string fixture(const std::string& name) { return read_fixture("vm/testdata/" + name); }

TEST(VmStateTest, ReadsTheStateLineOfAFullListing) {
  std::string state;
  ASSERT_TRUE(parse_vm_state(fixture("showvminfo_running.txt"), state));
  EXPECT_EQ(state, "running");
}

// A value counts only when both the exact, case-sensitive marker and the closing quote are there.
// Otherwise a cut such as "runn" would pass for a state.
TEST(VmStateTest, MissingOrCutOffValuesAreNotStates) {
  const char* cases[] = {
      "",
      "name=\"zoren_x\"\n",
      "VMState=\"runn",  // truncated before the closing quote
      "VMState=",
      "vmstate=\"running\"\n",
  };
  for (const char* output : cases) {
    // The preset text shows that a failed read leaves the caller's string alone.
    std::string state = "unchanged";
    EXPECT_FALSE(parse_vm_state(output, state)) << output;
    EXPECT_EQ(state, "unchanged");
  }
}

TEST(SettingsFileTest, ReadsTheLineOfAFullListing) {
  std::string path;
  ASSERT_TRUE(parse_settings_file(fixture("showvminfo_running.txt"), path));
  EXPECT_EQ(path, "/slots/3/zoren_0123456789abcdef/zoren_0123456789abcdef.vbox");
}

// The marker has to start a line and the closing quote has to be on that same line. A path quoted
// inside a description is therefore passed over, and an empty path counts as none.
TEST(SettingsFileTest, OnlyAWholeLineNamesTheFile) {
  struct CASE {
    const char* output;
    const char* path;  // nullptr: none
  } cases[] = {
      {"name=\"a\"\nCfgFile=\"/s/a/a.vbox\"\n", "/s/a/a.vbox"},
      {"CfgFile=\"/s/a b/a.vbox\"\n", "/s/a b/a.vbox"},
      // A description may hold the text; the real line comes after it.
      {"description=\"see CfgFile=\"/etc/x\"\"\nCfgFile=\"/s/a/a.vbox\"\n", "/s/a/a.vbox"},
      {"description=\"CfgFile=\"/etc/x\"\"\n", nullptr},
      {"CfgFile=\"/s/a/a.vb", nullptr},         // cut off
      {"CfgFile=\"/s/a\nb.vbox\"\n", nullptr},  // no closing quote on its line
      {"CfgFile=\"\"\n", nullptr},
      {"", nullptr},
  };
  for (const CASE& c : cases) {
    std::string path = "unchanged";
    // The expected path doubles as the expected return value: nullptr means the reader must return
    // false, and the string must then still hold its preset text or is not looked at.
    EXPECT_EQ(parse_settings_file(c.output, path), c.path != nullptr) << c.output;
    if (c.path) {
      EXPECT_EQ(path, c.path) << c.output;
    }
  }
}

// An empty state is a successful read, unlike an empty settings path, which is refused. It is the
// flag lookup that then reports the value as unknown.
TEST(VmStateTest, EmptyValueIsAState) {
  std::string state = "x";
  ASSERT_TRUE(parse_vm_state("VMState=\"\"\n", state));
  EXPECT_EQ(state, "");
  EXPECT_FALSE(flags_for_vm_state(state).known);
}

// A paused, saving or restoring machine is also live, so those flags come on top of is_live. The
// two crash states are known but not live. "poweroff" and "saved" are outside the table, so they
// give the same all-false result as a misspelt value.
TEST(VmStateTest, FlagTable) {
  struct Case {
    const char* state;
    bool live, paused, saving, restoring, crashed, known;
  } cases[] = {
      {"running", 1, 0, 0, 0, 0, 1},
      {"paused", 1, 1, 0, 0, 0, 1},
      {"starting", 1, 0, 0, 0, 0, 1},
      {"stopping", 1, 0, 0, 0, 0, 1},
      {"saving", 1, 0, 1, 0, 0, 1},
      {"restoring", 1, 0, 0, 1, 0, 1},
      {"livesnapshotting", 1, 0, 0, 0, 0, 1},
      {"deletingsnapshotlive", 1, 0, 0, 0, 0, 1},
      {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0, 1},
      {"aborted", 0, 0, 0, 0, 1, 1},
      {"gurumeditation", 0, 0, 0, 0, 1, 1},
      {"poweroff", 0, 0, 0, 0, 0, 0},
      {"saved", 0, 0, 0, 0, 0, 0},
      {"Running", 0, 0, 0, 0, 0, 0},  // compared exactly
      {"running ", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VM_STATE_FLAGS flags = flags_for_vm_state(c.state);
    EXPECT_EQ(flags.is_live, c.live) << c.state;
    EXPECT_EQ(flags.is_paused, c.paused) << c.state;
    EXPECT_EQ(flags.is_saving, c.saving) << c.state;
    EXPECT_EQ(flags.is_restoring, c.restoring) << c.state;
    EXPECT_EQ(flags.has_crashed, c.crashed) << c.state;
    EXPECT_EQ(flags.known, c.known) << c.state;
  }
}

TEST(DiskOwnerTest, ReadsTheOwningVmOfAnAttachedDisk) {
  std::string uuid;
  ASSERT_TRUE(parse_disk_owner_uuid(fixture("showhdinfo_attached.txt"), uuid));
  EXPECT_EQ(uuid, "5e6f7a8b-1111-4222-8333-944455556666");
}

// The id ends at whichever comes first: a closing parenthesis, a line feed or the end of the text.
// In "abc\nnext line)" the line feed wins, giving "abc". With two ids in the text the first is
// taken.
TEST(DiskOwnerTest, Cases) {
  struct Case {
    const char* output;
    bool found;
    const char* uuid;
  } cases[] = {
      {"", false, ""},
      {"In use by VMs:  x (UUID: ", false, ""},
      {"In use by VMs:  x (UUID: )\n", false, ""},
      {"In use by VMs:  x (UUID: abc", true, "abc"},  // truncated: rest of the text
      {"In use by VMs:  x (UUID: abc\nnext line)\n", true, "abc"},
      {"(UUID: first) (UUID: second)\n", true, "first"},
  };
  for (const Case& c : cases) {
    std::string uuid;
    EXPECT_EQ(parse_disk_owner_uuid(c.output, uuid), c.found) << c.output;
    // The id is compared only after a successful read; this table does not fix what the string
    // holds after a failure.
    if (c.found) {
      EXPECT_EQ(uuid, c.uuid) << c.output;
    }
  }
  std::string uuid;
  EXPECT_FALSE(parse_disk_owner_uuid(fixture("showhdinfo_loose.txt"), uuid));
}

// Ids come out in reverse order of the listing. Without delete_all the id 22222222 is missing from
// the middle of the result because its line carries the "*"; with delete_all it returns to its
// place between the other two.
TEST(SnapshotListingTest, KeepsTheCurrentOneAndDeletesBottomUp) {
  std::string listing = fixture("snapshot_list_current_middle.txt");
  EXPECT_EQ(snapshots_to_delete(listing, false),
            (std::vector<std::string>{"33333333-cccc-4000-8000-000000000003",
                                      "11111111-aaaa-4000-8000-000000000001"}));
  EXPECT_EQ(snapshots_to_delete(listing, true),
            (std::vector<std::string>{"33333333-cccc-4000-8000-000000000003",
                                      "22222222-bbbb-4000-8000-000000000002",
                                      "11111111-aaaa-4000-8000-000000000001"}));
  EXPECT_EQ(snapshots_to_delete(fixture("snapshot_list_three.txt"), false),
            (std::vector<std::string>{"22222222-bbbb-4000-8000-000000000002",
                                      "11111111-aaaa-4000-8000-000000000001"}));
}

// In the row with the "does not have any snapshots" line between A and B, the walk starts at the
// bottom, takes B, meets that line and stops, so A is never reached.
TEST(SnapshotListingTest, Cases) {
  struct Case {
    const char* listing;
    bool delete_all;
    std::vector<std::string> uuids;
  } cases[] = {
      {"", true, {}},
      {"\n\n\n", true, {}},
      {"This machine does not have any snapshots\n", true, {}},
      {"This machine does not have any snapshots\n", false, {}},
      // Text after the last line feed is not examined.
      {"Name: a (UUID: A)\nName: b (UUID: B)", true, {"A"}},
      // No closing parenthesis: the rest of the line.
      {"Name: a (UUID: A-rest of line\n", true, {"A-rest of line"}},
      // Lines without a UUID and empty UUIDs are passed over.
      {"Name: a\nName: b (UUID: )\nName: c (UUID: C)\n", true, {"C"}},
      // Examined from the bottom: the "no snapshots" line stops the walk.
      {"Name: a (UUID: A)\ndoes not have any snapshots\nName: b (UUID: B)\n", true, {"B"}},
      // The first line is examined like any other.
      {"Name: a (UUID: A)\n", false, {"A"}},
      {"Name: a (UUID: A) *\n", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshots_to_delete(c.listing, c.delete_all), c.uuids) << c.listing;
  }
}

// VirtualBox 7 prints descriptions below a snapshot's line, on one line or
// several; only the snapshot lines count.
TEST(SnapshotListingTest, TellsWhetherVirtualBoxListsASnapshot) {
  std::string described = fixture("snapshot_list_descriptions_7_x.txt");
  EXPECT_TRUE(lists_a_snapshot(described));
  // Just one id comes out of the listing with descriptions, so the description lines add nothing
  // to the deletion list.
  EXPECT_EQ(snapshots_to_delete(described, false),
            (std::vector<std::string>{"11111111-aaaa-4000-8000-000000000001"}));
  EXPECT_TRUE(lists_a_snapshot(fixture("snapshot_list_three.txt")));
  EXPECT_FALSE(lists_a_snapshot(fixture("snapshot_list_none.txt")));
  // Empty text, a bare description and an error message all hold no UUID, so a failed listing
  // command reads the same as a machine without snapshots.
  for (const char* listing : {"", "\n", "Description:\nfirst line\n",
                              "VBoxManage: error: Could not find a registered machine\n"}) {
    EXPECT_FALSE(lists_a_snapshot(listing)) << listing;
  }
}

// The label must start the line and the number must fill the rest, apart from a carriage return:
// "4x" gives 0, not 4. A number too large for an int is held at 2147483647 instead of wrapping to
// a negative count.
TEST(HostInfoTest, ProcessorCount) {
  EXPECT_EQ(parse_processor_count(fixture("hostinfo_4_x.txt")), 2);
  // The driver warning printed before the host facts.
  EXPECT_EQ(parse_processor_count(fixture("hostinfo_vboxdrv_device.txt")), 8);
  struct Case {
    const char* output;
    int count;
  } cases[] = {
      {"", 0},
      {"Processor online count: 3\n", 0},
      {"Processor online count: 3\nProcessor count: 5\n", 5},
      {"Processor count: 12\r\n", 12},
      {"Processor count: 7", 7},
      {"Processor count: x\n", 0},
      {"Processor count: 4x\n", 0},
      {"Processor count: -2\n", 0},
      {"Processor count: 0\n", 0},
      {"Processor count: 99999999999999\n", 2147483647},
      {"Prozessoranzahl: 4\n", 0},
      {"Host: Processor count: 9\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_processor_count(c.output), c.count) << c.output;
}

// One bad counter does not spoil the sum: "abc" adds 0 and the 7 after it still counts. Infinity
// and NaN also add 0, since either would make the whole total useless. A number without its
// closing quote is still counted.
TEST(StatisticsTest, SumsEveryCounter) {
  EXPECT_DOUBLE_EQ(sum_statistics_counters(fixture("statistics_two_adapters.txt")), 150);
  struct Case {
    const char* output;
    double total;
  } cases[] = {
      {"", 0},
      {"<Statistics>\n</Statistics>\n", 0},
      {"c=\"12.5\" c=\"0.5\"", 13},
      {"c=\"abc\" c=\"7\"", 7},            // garbled value counts 0
      {"c=\"nan\" c=\"inf\" c=\"3\"", 3},  // non-finite values count 0
      {"c=\"42", 42},                      // truncated after the number
      {"c=\"", 0},
      {"c=\"1e400\"", 0},  // overflows to infinity
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sum_statistics_counters(c.output), c.total) << c.output;
  }
}

// All four parts are needed, and leading blanks are allowed. The fraction is read as a plain
// integer, so ".7" gives 7. An hour value too large for an int makes the stamp unreadable.
TEST(LogStampTest, Cases) {
  struct Case {
    const char* line;
    bool found;
    LOG_STAMP stamp;
  } cases[] = {
      {"00:00:05.123456 VMMDev: Guest Log: x", true, {0, 0, 5, 123456}},
      {"12:34:56.7 x", true, {12, 34, 56, 7}},
      {"  01:02:03.4", true, {1, 2, 3, 4}},
      {"Guest Log: no stamp", false, {}},
      {"00:00:05 Guest Log: no fraction", false, {}},
      {"00:00", false, {}},
      {"", false, {}},
      {"99999999999:00:00.0", false, {}},
  };
  for (const Case& c : cases) {
    // Starting from nines proves that a failed read sets every field to 0, even when some parts,
    // as in "00:00", could be read.
    LOG_STAMP stamp{9, 9, 9, 9};
    EXPECT_EQ(parse_log_stamp(c.line, stamp), c.found) << c.line;
    EXPECT_EQ(stamp.hours, c.stamp.hours) << c.line;
    EXPECT_EQ(stamp.minutes, c.stamp.minutes) << c.line;
    EXPECT_EQ(stamp.seconds, c.stamp.seconds) << c.line;
    EXPECT_EQ(stamp.fraction, c.stamp.fraction) << c.line;
  }
}

// The first poll moves the mark to 00:01:02.500000. The same text then yields nothing, because an
// equal stamp is not later, while the appended line at 00:01:02.600000 is.
TEST(GuestLogTest, PrintsEachLineOnceAcrossPolls) {
  std::string tail = fixture("vbox_log_sample.txt");
  LOG_STAMP last;
  EXPECT_EQ(new_guest_log_lines(tail, last),
            (std::vector<std::string>{"Guest Log: boot stage one", "Guest Log: job started"}));
  EXPECT_EQ(last.minutes, 1);
  EXPECT_EQ(last.seconds, 2);
  EXPECT_EQ(last.fraction, 500000);
  EXPECT_TRUE(new_guest_log_lines(tail, last).empty());
  tail += "00:01:02.600000 VMMDev: Guest Log: later\n";
  EXPECT_EQ(new_guest_log_lines(tail, last), (std::vector<std::string>{"Guest Log: later"}));
}

TEST(GuestLogTest, IncompleteAndUnstampedLines) {
  LOG_STAMP last;
  // The last line has no line feed yet: not before a later poll.
  std::string tail = "00:00:01.1 Guest Log: a\n00:00:02.2 Guest Log: b";
  // The mark stops at 1.1 because the unfinished line is left out entirely. Once its line feed
  // arrives, 2.2 is later than the mark, so "b" is printed and "a" is not repeated.
  EXPECT_EQ(new_guest_log_lines(tail, last), (std::vector<std::string>{"Guest Log: a"}));
  tail += "\n";
  EXPECT_EQ(new_guest_log_lines(tail, last), (std::vector<std::string>{"Guest Log: b"}));
  // Unstamped lines are never printed, and do not move the mark.
  LOG_STAMP fresh;
  EXPECT_TRUE(new_guest_log_lines("Guest Log: loose\nxx Guest Log: y\n", fresh).empty());
  // No stamp later than zero means the mark has not moved.
  EXPECT_FALSE(fresh.later_than(LOG_STAMP()));
  // After a VM restart stamps start again from zero: printed once past the mark.
  LOG_STAMP mark{0, 1, 0, 0};
  EXPECT_EQ(new_guest_log_lines("00:00:30.0 Guest Log: early\n00:01:00.1 Guest Log: past\n", mark),
            (std::vector<std::string>{"Guest Log: past"}));
}

TEST(TailRuleTest, CutsToALineBoundaryOnlyWhenLong) {
  std::string shorter(5000, 'x');
  std::string copy = shorter;
  cut_to_line_boundary(copy);
  EXPECT_EQ(copy, shorter);

  // A text of exactly 7999 characters is kept whole although it holds a line feed at index 10, so
  // the limit itself is not yet too long.
  std::string exactly(7999, 'y');
  exactly[10] = '\n';
  copy = exactly;
  cut_to_line_boundary(copy);
  EXPECT_EQ(copy, exactly);

  // The 13 bytes of the first line plus 7990 make 8003, which is over the limit, so exactly that
  // first line goes.
  std::string longer = "partial line\n" + std::string(7990, 'z');
  copy = longer;
  cut_to_line_boundary(copy);
  EXPECT_EQ(copy, std::string(7990, 'z'));

  // Without a line feed there is no boundary to cut to, and even a full 8192 bytes stay as they
  // are.
  std::string no_feed(8192, 'w');
  copy = no_feed;
  cut_to_line_boundary(copy);
  EXPECT_EQ(copy, no_feed);
}

// One match is enough, wherever it stands in the list, and case matters.
TEST(ContainsAnyTest, FindsAnyNeedle) {
  EXPECT_TRUE(
      contains_any("a VERR_SVM_IN_USE b", {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"}));
  EXPECT_FALSE(contains_any("", {"X"}));
  EXPECT_FALSE(contains_any("verr_svm_in_use", {"VERR_SVM_IN_USE"}));
}

}  // namespace

namespace {

// Every cut of every fixture, as a truncated VBoxManage output or log would
// be: the readers never fail on it and only ever return what a complete
// text holds.
TEST(TruncatedOutputTest, EveryPrefixOfEveryFixtureReadsSafely) {
  const char* names[] = {"showvminfo_running.txt",      "snapshot_list_three.txt",
                         "snapshot_list_none.txt",      "showhdinfo_attached.txt",
                         "statistics_two_adapters.txt", "vbox_log_sample.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string full = fixture(name);
    // The complete text sets the reference: whatever a shortened text yields is checked against
    // these ids and the owner read below.
    const std::vector<std::string> all_uuids = snapshots_to_delete(full, true);
    std::string full_owner;
    parse_disk_owner_uuid(full, full_owner);
    // The bounds include both the empty text and the uncut one.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      const std::string part = full.substr(0, cut);
      std::string state;
      if (parse_vm_state(part, state)) {
        EXPECT_EQ(state, "running");
      }
      std::string owner;
      if (parse_disk_owner_uuid(part, owner)) {
        EXPECT_EQ(owner.find_first_of(")\n"), std::string::npos);
        // An owner id may be cut short, because that reader accepts the end of the text as its
        // end. It must then be a leading piece of the full id, which rfind at position 0 tests.
        EXPECT_EQ(full_owner.rfind(owner, 0), 0u);
      }
      // Snapshot ids must match in full, since only lines that end in a line feed are read.
      for (const std::string& uuid : snapshots_to_delete(part, true)) {
        EXPECT_NE(std::find(all_uuids.begin(), all_uuids.end(), uuid), all_uuids.end());
      }
      double total = sum_statistics_counters(part);
      EXPECT_GE(total, 0);
      // A cut inside a number drops its last digits, so the sum may fall short of the fixture's
      // 150 but must not pass it.
      EXPECT_LE(total, 150);
      int pid = 0;
      if (parse_process_id(part, pid)) {
        // An id that is found must consist of leading digits of 4242.
        EXPECT_EQ(std::string("4242").rfind(std::to_string(pid), 0), 0u);
      }
      // A fresh mark for each cut lets every stamped line count again, yet no more than the two
      // guest lines of the full log may appear.
      LOG_STAMP last;
      EXPECT_LE(new_guest_log_lines(part, last).size(), 2u);
    }
  }
}

}  // namespace
