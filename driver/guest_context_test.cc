#include "driver/guest_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "codes/error_codes.h"
#include "driver/slot_dir_testutil.h"
#include "floppyio/floppyio.h"

namespace {

class SharedDirectoryTest : public SlotDirTest {
 protected:
  void SetUp() override {
    SlotDirTest::SetUp();
    JOB_DESCRIPTION job = vm_.job;
    job.enable_shared_directory = true;
    vm_.take_job(job);
  }
  std::string prepare() {
    testing::internal::CaptureStderr();
    prepare_shared_directory(vm_);
    return testing::internal::GetCapturedStderr();
  }
  VBOX_MACHINE vm_;
};

TEST_F(SharedDirectoryTest, CreatesTheDirectoryAndCopiesEachFileOnce) {
  write_file("input.dat", "payload");
  ASSERT_EQ(chmod("input.dat", 0750), 0);
  write_file("second", "2");
  vm_.job.copy_to_shared = {"input.dat", "second"};
  std::string log = prepare();
  struct stat info;
  ASSERT_EQ(lstat("shared", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(read_file("shared/input.dat"), "payload");
  ASSERT_EQ(stat("shared/input.dat", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_NE(find_logged_line(log, "successfully copied 'input.dat' to the shared directory."), "")
      << log;
  EXPECT_NE(find_logged_line(log, "successfully copied 'second' to the shared directory."), "");
  // A restart keeps what the guest changed and prints nothing for it.
  write_file("shared/input.dat", "changed by the guest");
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(read_file("shared/input.dat"), "changed by the guest");
}

TEST_F(SharedDirectoryTest, MissingSourceFailsForThatFileOnly) {
  write_file("present", "p");
  vm_.job.copy_to_shared = {"absent", "present"};
  std::string log = prepare();
  EXPECT_NE(find_logged_line(log, "failed to copy 'absent' to the shared directory."), "") << log;
  EXPECT_EQ(read_file("shared/present"), "p");
}

TEST_F(SharedDirectoryTest, GuestLinksAreNeverWrittenThrough) {
  write_file("input.dat", "payload");
  write_file("host_file", "host data");
  ASSERT_EQ(mkdir("shared", 0755), 0);
  vm_.job.copy_to_shared = {"input.dat"};
  // A dangling link counts as existing: nothing is created at its target.
  ASSERT_EQ(symlink("../created_by_link", "shared/input.dat"), 0);
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(read_file("created_by_link"), "<missing>");
  // A link to a host file leaves that file alone.
  ASSERT_EQ(unlink("shared/input.dat"), 0);
  ASSERT_EQ(symlink("../host_file", "shared/input.dat"), 0);
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(read_file("host_file"), "host data");
}

TEST_F(SharedDirectoryTest, NewFileCopyRefusesAnExistingEntry) {
  write_file("input.dat", "payload");
  // The link dangles, so an open that followed it would create "target"; the check after the call
  // shows that it did not.
  ASSERT_EQ(symlink("target", "planted"), 0);
  EXPECT_EQ(copy_to_new_file("input.dat", "planted"), kErrFopen);
  EXPECT_EQ(read_file("target"), "<missing>");
  write_file("existing", "keep");
  EXPECT_EQ(copy_to_new_file("input.dat", "existing"), kErrFopen);
  EXPECT_EQ(read_file("existing"), "keep");
  EXPECT_EQ(copy_to_new_file("input.dat", "fresh"), 0);
  EXPECT_EQ(read_file("fresh"), "payload");
}

// Whatever stands in the place of "shared" is reported and left unused:
// nothing is copied into (or through) it, and the VM gets no shared folder.
TEST_F(SharedDirectoryTest, AnythingButADirectoryInItsPlaceIsNotUsed) {
  write_file("input.dat", "payload");
  ASSERT_EQ(mkdir("host_dir", 0755), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"plain file", [this] { write_file("shared", "not a directory"); }},
      {"link to a directory", [] { ASSERT_EQ(symlink("host_dir", "shared"), 0); }},
      {"dangling link", [] { ASSERT_EQ(symlink("never_created", "shared"), 0); }},
      {"FIFO", [] { ASSERT_EQ(mkfifo("shared", 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    JOB_DESCRIPTION job = vm_.job;
    job.enable_shared_directory = true;
    vm_.take_job(job);
    vm_.job.copy_to_shared = {"input.dat"};
    std::string log = prepare();
    EXPECT_NE(find_logged_line(log, "'shared' exists but is not a directory."), "") << log;
    EXPECT_EQ(log.find("copy"), std::string::npos) << log;
    EXPECT_FALSE(vm_.effective_shared_directory);
    EXPECT_TRUE(vm_.job.enable_shared_directory);
    EXPECT_EQ(read_file("host_dir/input.dat"), "<missing>");
    EXPECT_EQ(read_file("never_created"), "<missing>");
    ASSERT_EQ(unlink("shared"), 0);
  }
}

TEST_F(SharedDirectoryTest, DisabledMeansNoDirectoryAndNoCopies) {
  JOB_DESCRIPTION job = vm_.job;
  job.enable_shared_directory = false;
  vm_.take_job(job);
  write_file("input.dat", "payload");
  vm_.job.copy_to_shared = {"input.dat"};
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(access("shared", F_OK), -1);
}

// The user name is left unset and still gets its line, with nothing after the equals sign. The
// credits show both forms of %.17g: 0.1 with all its digits, and 1e20 with an exponent because it
// has more than 17 digits before the point.
TEST(KeyValueContextTest, SixLinesInOrderWithExactCredits) {
  TASK_INIT_DATA init_data;
  strcpy(init_data.authenticator, "abc123");
  init_data.userid = 42;
  init_data.hostid = -7;
  init_data.user_total_credit = 0.1;
  init_data.host_total_credit = 1e20;
  EXPECT_EQ(key_value_context(init_data),
            "ZOREN_USERNAME=\n"
            "ZOREN_AUTHENTICATOR=abc123\n"
            "ZOREN_USERID=42\n"
            "ZOREN_HOSTID=-7\n"
            "ZOREN_USER_TOTAL_CREDIT=0.10000000000000001\n"
            "ZOREN_HOST_TOTAL_CREDIT=1e+20\n");
}

class FloppyContextTest : public SlotDirTest {
 protected:
  void SetUp() override {
    SlotDirTest::SetUp();
    vm_.job.enable_floppyio = true;
    vm_.floppy = std::make_unique<FloppyIO>("vm_floppy_0.img", 0);
  }
  // The host's text area of the image, up to its first NUL.
  std::string floppy_text() {
    vm_.floppy.reset();
    std::string image = read_file("vm_floppy_0.img");
    return image.substr(0, image.find('\0'));
  }
  std::string push() {
    testing::internal::CaptureStderr();
    push_guest_context(init_data_, vm_);
    return testing::internal::GetCapturedStderr();
  }
  VBOX_MACHINE vm_;
  TASK_INIT_DATA init_data_;
};

TEST_F(FloppyContextTest, InitDataFileGoesInWhole) {
  const std::string xml = "<app_init_data>\n<slot>0</slot>\n</app_init_data>\n";
  write_file("init_data.xml", xml);
  EXPECT_EQ(push(), "");
  EXPECT_EQ(floppy_text(), xml);
}

TEST_F(FloppyContextTest, KeyValueFormReplacesTheFile) {
  write_file("init_data.xml", "<app_init_data/>\n");
  vm_.job.enable_kelm_dataformat = true;
  strcpy(init_data_.user_name, "ana");
  init_data_.userid = 5;
  push();
  std::string text = floppy_text();
  EXPECT_EQ(text, key_value_context(init_data_));
  EXPECT_EQ(text.rfind("ZOREN_USERNAME=ana\n", 0), 0u) << text;
}

TEST_F(FloppyContextTest, UnreadableInitDataIsReportedAndNothingWritten) {
  // No init_data.xml was written into the slot, so the load fails.
  std::string log = push();
  EXPECT_NE(find_logged_line(log, "can't write init_data.xml to floppy abstration device"), "")
      << log;
  EXPECT_EQ(floppy_text(), "");
}

TEST_F(FloppyContextTest, FloppyOffReadsAndWritesNothing) {
  vm_.job.enable_floppyio = false;
  vm_.job.enable_kelm_dataformat = true;
  EXPECT_EQ(push(), "");
  EXPECT_EQ(floppy_text(), "");
}

}  // namespace
