// What can stand at the names of the files vmpilot itself keeps in the
// slot (its records, markers, traces, the trickle-up file and queue and
// their temporaries): FIFOs and links to host files. vmpilot must neither
// hang on them, nor write through them, nor read a host file and send it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>

#include "e2e/e2e_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A trickle-up queue as vmpilot writes it: the host file's text would be
// sent to the client if the queue's name led there and were read.
const char kHostText[] = "6 16\nsecretsecret host data\n";

enum PLANT_KIND { kFifo, kLink };

struct SLOT_PLANT {
  const char* test_name;
  const char* file;  // the name in the slot
  PLANT_KIND kind;
  // vmpilot writes the name during the job: afterwards it is its own
  // regular file (or gone), no longer what was planted.
  bool replaced;
};

void PrintTo(const SLOT_PLANT& plant, std::ostream* out) { *out << plant.test_name; }

class HostileSlotFilesTest : public E2ETest, public ::testing::WithParamInterface<SLOT_PLANT> {
 protected:
  std::string read_host_file(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Neither a link nor a FIFO stands at the slot's `name`.
  bool holds_no_plant(const std::string& name) const {
    struct stat info;
    if (lstat((slot_dir + "/" + name).c_str(), &info) != 0) return true;
    return S_ISREG(info.st_mode);
  }
};

// Planted before the job starts. The job sends a trickle-up every 2 s
// while the client leaves the first notice untaken for 5 s, so that later
// ones go through the queue file and its temporary; it ends after 6 s and
// writes "output" (the data format asks for it), its traces and the
// finish marker.
TEST_P(HostileSlotFilesTest, NeitherBlocksNorGoesThrough) {
  const SLOT_PLANT& plant = GetParam();
  std::string host = sim.root + "/host_file";
  std::ofstream(host, std::ios::binary) << kHostText;
  std::string path = slot_dir + "/" + plant.file;
  if (plant.kind == kFifo) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  } else {
    ASSERT_EQ(symlink(host.c_str(), path.c_str()), 0);
  }
  write_job(job_xml(6, "  <enable_kelm_dataformat/>\n"));
  JOB_RESULT result =
      run_job({"0 hold trickle_up_out", "5 drain trickle_up_out"}, {"--trickle", "2"}, 90);
  EXPECT_FALSE(result.killed_on_timeout) << result.log;
  EXPECT_EQ(result.exit_status, 0) << result.transcript << result.log;
  EXPECT_THAT(result.transcript, HasSubstr("zoren_finish_called present"));
  EXPECT_THAT(result.transcript, HasSubstr("zoren_lockfile released"));
  EXPECT_EQ(read_host_file(host), kHostText) << "written through " << plant.file;
  EXPECT_THAT(result.transcript, Not(HasSubstr("secret host data")));
  EXPECT_THAT(result.log, Not(HasSubstr("secret host data")));
  // The job's own files came about all the same.
  EXPECT_THAT(result.transcript, HasSubstr("<cpu_time>2.000000</cpu_time>"));
  EXPECT_EQ(read_slot_file("output"), "Work Unit completed!\n");
  EXPECT_THAT(read_slot_file("vbox_trace.txt"), HasSubstr("Command: VBoxManage -q showvminfo"));
  EXPECT_THAT(read_slot_file("vbox_replay.txt"), HasSubstr("VBoxManage -q unregistervm"));
  if (plant.replaced) {
    EXPECT_TRUE(holds_no_plant(plant.file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileSlotFilesTest,
    ::testing::Values(SLOT_PLANT{"FifoAtTheQueue", "zoren_trickle_up_queue", kFifo, true},
                      SLOT_PLANT{"FifoAtTheEndRecord", "vbox_job_end.txt", kFifo, true},
                      SLOT_PLANT{"FifoAtTheCheckpoint", "vbox_checkpoint.txt", kFifo, false},
                      SLOT_PLANT{"LinkAtTheTrickleFile", "trickle_up.xml", kLink, true},
                      SLOT_PLANT{"LinkAtTheFinishMarker", "zoren_finish_called", kLink, true},
                      SLOT_PLANT{"LinkAtTheTrace", "vbox_trace.txt", kLink, true},
                      SLOT_PLANT{"LinkAtTheReplay", "vbox_replay.txt", kLink, true},
                      SLOT_PLANT{"LinkAtTheQueue", "zoren_trickle_up_queue", kLink, true},
                      SLOT_PLANT{"LinkAtTheQueueTemporary", "zoren_trickle_up_queue.tmp", kLink,
                                 true},
                      SLOT_PLANT{"LinkAtTheOutput", "output", kLink, true}),
    [](const ::testing::TestParamInfo<SLOT_PLANT>& info) { return info.param.test_name; });

}  // namespace
