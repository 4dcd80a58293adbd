#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "vm/fake_vbox_testutil.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_machine.h"

namespace {

class LogsTest : public VmTest {
 protected:
  std::string system_log_path() const { return vm_.user_home_dir + "/VBoxSVC.log"; }
};

// Numbered lines of 10 bytes ("%09d\n") up to `size` bytes.
std::string numbered_lines(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    char line[16];
    snprintf(line, sizeof line, "%09d\n", i);
    text += line;
  }
  text.resize(size);
  return text;
}

TEST_F(LogsTest, ReadersCopyTheSourceAndFallBackToTheCopy) {
  struct Reader {
    const char* name;
    int (VBOX_MACHINE::*read)(std::string&, bool);
    std::string source;
    const char* copy;
    const char* stale;
    const char* missing;
  } readers[] = {
      {"vm log", &VBOX_MACHINE::read_vm_log, vm_log_path(), "VBox.log",
       " WARNING: Stale VirtualBox VM Log used.\n",
       " WARNING: Stale VirtualBox VM Log Not Found.\n"},
      {"system log", &VBOX_MACHINE::read_system_log, system_log_path(), "VBoxSVC.log",
       " WARNING: Stale VirtualBox System Log used.\n",
       " WARNING: Stale VirtualBox System Log Not Found.\n"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    std::string text = "untouched";
    // Neither source nor copy.
    messages_.messages.clear();
    EXPECT_EQ((vm_.*r.read)(text, false), kErrNotFound);
    std::string err = messages_.take();
    EXPECT_EQ(text, "untouched");
    EXPECT_NE(err.find(r.stale), std::string::npos);
    EXPECT_NE(err.find(r.missing), std::string::npos);
    // The source is copied into the slot directory and read.
    write_file(r.source, "first\n");
    messages_.messages.clear();
    EXPECT_EQ((vm_.*r.read)(text, false), 0);
    err = messages_.take();
    EXPECT_EQ(text, "first\n");
    EXPECT_EQ(read_file(r.copy), "first\n");
    EXPECT_EQ(err, "");
    // The source is gone (the VM was removed): the copy stands in.
    ASSERT_EQ(unlink(r.source.c_str()), 0);
    messages_.messages.clear();
    EXPECT_EQ((vm_.*r.read)(text, true), 0);
    err = messages_.take();
    EXPECT_EQ(text, "first\n");
    EXPECT_NE(err.find(r.stale), std::string::npos);
    EXPECT_EQ(err.find(r.missing), std::string::npos);
  }
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The VM log is read every second; a log that stays out of reach (its
// directory a link, the VM gone) gives its warning once, when that begins,
// and again only after the log was back in between.
TEST_F(LogsTest, TheStaleWarningComesWhenTheSourceGoesMissing) {
  struct Reader {
    const char* name;
    int (VBOX_MACHINE::*read)(std::string&, bool);
    std::string source;
    const char* stale;
  } readers[] = {
      {"vm log", &VBOX_MACHINE::read_vm_log, vm_log_path(),
       " WARNING: Stale VirtualBox VM Log used.\n"},
      {"system log", &VBOX_MACHINE::read_system_log, system_log_path(),
       " WARNING: Stale VirtualBox System Log used.\n"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    std::string text;
    auto passes = [&](int count) {
      messages_.messages.clear();
      for (int i = 0; i < count; ++i) (vm_.*r.read)(text, true);
      return count_of(messages_.take(), r.stale);
    };
    write_file(r.source, "first\n");
    EXPECT_EQ(passes(3), 0u);
    ASSERT_EQ(unlink(r.source.c_str()), 0);
    EXPECT_EQ(passes(5), 1u);
    EXPECT_EQ(text, "first\n") << "the copy stands in";
    EXPECT_EQ(passes(5), 0u);
    write_file(r.source, "second\n");
    EXPECT_EQ(passes(2), 0u);
    ASSERT_EQ(unlink(r.source.c_str()), 0);
    EXPECT_EQ(passes(3), 1u);
  }
}

// A log out of reach from the start (its directory a link before the VM
// wrote it) leaves no copy to fall back on: both warnings come once, not on
// every pass, and again only after the log was back in between.
TEST_F(LogsTest, TheMissingWarningComesOnceWhileNoCopyExists) {
  struct Reader {
    const char* name;
    int (VBOX_MACHINE::*read)(std::string&, bool);
    std::string source;
    const char* copy;
    const char* missing;
  } readers[] = {
      {"vm log", &VBOX_MACHINE::read_vm_log, vm_log_path(), "VBox.log",
       " WARNING: Stale VirtualBox VM Log Not Found.\n"},
      {"system log", &VBOX_MACHINE::read_system_log, system_log_path(), "VBoxSVC.log",
       " WARNING: Stale VirtualBox System Log Not Found.\n"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    std::string text;
    auto passes = [&](int count) {
      messages_.messages.clear();
      for (int i = 0; i < count; ++i) EXPECT_EQ((vm_.*r.read)(text, true), kErrNotFound);
      return count_of(messages_.take(), r.missing);
    };
    EXPECT_EQ(passes(5), 1u);
    EXPECT_EQ(passes(5), 0u);
    write_file(r.source, "first\n");
    EXPECT_EQ((vm_.*r.read)(text, true), 0);
    ASSERT_EQ(unlink(r.source.c_str()), 0);
    ASSERT_EQ(unlink(in_slot(r.copy).c_str()), 0);
    EXPECT_EQ(passes(4), 1u);
  }
}

// The state poll reads the VM log every second: an unchanged source is not
// copied again, a source that grew or was replaced is.
TEST_F(LogsTest, CopyIsRefreshedOnlyWhenTheSourceChanged) {
  std::string text;
  write_file(vm_log_path(), "first\n");
  ASSERT_EQ(vm_.read_vm_log(text, false), 0);
  // A copy with other bytes of the same size shows whether it was rewritten.
  write_file("VBox.log", "other\n");
  ASSERT_EQ(vm_.read_vm_log(text, false), 0);
  EXPECT_EQ(text, "other\n");
  // The source grows: copied again.
  write_file(vm_log_path(), "first\nsecond\n");
  ASSERT_EQ(vm_.read_vm_log(text, false), 0);
  EXPECT_EQ(text, "first\nsecond\n");
  // The copy was truncated behind our back: copied again.
  write_file("VBox.log", "");
  ASSERT_EQ(vm_.read_vm_log(text, false), 0);
  EXPECT_EQ(read_file("VBox.log"), "first\nsecond\n");
  // A new log of the same size in place of the old one: copied again.
  ASSERT_EQ(unlink(vm_log_path().c_str()), 0);
  write_file(vm_log_path(), "third\nfourth\n");
  ASSERT_EQ(vm_.read_vm_log(text, false), 0);
  EXPECT_EQ(text, "third\nfourth\n");
}

TEST_F(LogsTest, TailReadsTheLastPartFromALineBoundary) {
  struct Case {
    size_t size;
  } cases[] = {{5000}, {8000}, {8192}, {20000}, {5 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string log = numbered_lines(c.size);
    // A short log that does not start at a line boundary is returned whole.
    if (c.size < 8000) log.erase(0, 3);
    write_file(vm_log_path(), log);
    std::string text;
    EXPECT_EQ(vm_.read_vm_log(text, true), 0);
    std::string expected = log.size() > 8192 ? log.substr(log.size() - 8192) : log;
    if (expected.size() > 7999) expected.erase(0, expected.find('\n') + 1);
    EXPECT_EQ(text, expected);
    EXPECT_LE(text.size(), 8192u);
    std::string whole;
    EXPECT_EQ(vm_.read_vm_log(whole, false), 0);
    EXPECT_EQ(whole.size(), log.size());
  }
}

TEST_F(LogsTest, TraceLogIsReadWithoutACopyAndSilentlyMissing) {
  std::string text = "untouched";
  messages_.messages.clear();
  EXPECT_EQ(vm_.read_trace_log(text, true), kErrNotFound);
  EXPECT_EQ(messages_.take(), "");
  EXPECT_EQ(text, "untouched");
  std::string trace = numbered_lines(20000);
  write_file(kVbmTraceFile, trace);
  EXPECT_EQ(vm_.read_trace_log(text, true), 0);
  EXPECT_EQ(text, trace.substr(20000 - 8190));
  EXPECT_EQ(vm_.read_trace_log(text, false), 0);
  EXPECT_EQ(text, trace);
}

TEST_F(LogsTest, QuietDumpRefreshesTheCopiesAndPrintsNothing) {
  write_file(vm_log_path(), "vm one\n");
  write_file(system_log_path(), "svc one\n");
  std::string ignored;
  vm_.read_vm_log(ignored, true);
  vm_.read_system_log(ignored, true);
  write_file(vm_log_path(), "vm two\n");
  write_file(system_log_path(), "svc two\n");
  messages_.messages.clear();
  vm_.dump_failure_logs(false);
  EXPECT_EQ(messages_.take(), "");
  EXPECT_EQ(read_file("VBox.log"), "vm two\n");
  EXPECT_EQ(read_file("VBoxSVC.log"), "svc two\n");
}

TEST_F(LogsTest, DumpPrintsTheThreeLogsInOrder) {
  write_file(vm_log_path(), "vm text\n");
  write_file(system_log_path(), "svc text\n");
  write_file(kVbmTraceFile, "trace text\n");
  messages_.messages.clear();
  vm_.dump_failure_logs(true);
  EXPECT_EQ(messages_.take(),
            "\n    Hypervisor System Log:\n\nsvc text\n\n    VM Execution Log:\n\nvm text\n\n"
            "    VM Trace Log:\n\ntrace text\n");
}

TEST_F(LogsTest, DumpPrintsAKnownExitStatus) {
  write_file(vm_log_path(), "vm\n");
  write_file(system_log_path(), "svc\n");
  vm_.vm_process_id = processes_.add_vm_process(vm_.names.machine_name);
  processes_.table[vm_.vm_process_id].exit_status = 3 << 8;
  messages_.messages.clear();
  vm_.dump_failure_logs(false);
  // The wait status as the system reports it: exit code 3.
  EXPECT_EQ(messages_.take(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

TEST_F(LogsTest, GuestLinesArePrintedOncePerStamp) {
  vm_.vm_log_tail = "00:01:02.5 VMMDev: Guest Log: hello\n";
  messages_.messages.clear();
  vm_.report_guest_log();
  vm_.report_guest_log();
  std::string twice = messages_.take();
  vm_.vm_log_tail += "00:01:02.6 VMMDev: Guest Log: later\n00:01:03.0 Guest Log: partial";
  messages_.messages.clear();
  vm_.report_guest_log();
  std::string later = messages_.take();
  ASSERT_NE(twice.find(" Guest Log: hello\n"), std::string::npos);
  EXPECT_EQ(twice.find("Guest Log: hello", twice.find("Guest Log: hello") + 1), std::string::npos);
  EXPECT_EQ(later.find("hello"), std::string::npos);
  EXPECT_NE(later.find(" Guest Log: later\n"), std::string::npos);
  EXPECT_EQ(later.find("partial"), std::string::npos);
  EXPECT_EQ(vm_.last_guest_log_time.seconds, 2);
  EXPECT_EQ(vm_.last_guest_log_time.fraction, 6);
}

TEST_F(LogsTest, Classifiers) {
  using CLASSIFIER = bool (VBOX_MACHINE::*)() const;
  struct Case {
    const char* marker;
    CLASSIFIER classifier;
  } cases[] = {
      {"EXIT_OUT_OF_MEMORY", &VBOX_MACHINE::guest_ran_out_of_memory},
      {"VERR_EM_NO_MEMORY", &VBOX_MACHINE::host_memory_exhausted},
      {"VERR_NO_MEMORY", &VBOX_MACHINE::host_memory_exhausted},
      {"VERR_VMX_NO_VMX", &VBOX_MACHINE::hw_virt_unsupported},
      {"VERR_SVM_NO_SVM", &VBOX_MACHINE::hw_virt_unsupported},
      {"VERR_VMX_IN_VMX_ROOT_MODE", &VBOX_MACHINE::hw_virt_held_elsewhere},
      {"VERR_SVM_IN_USE", &VBOX_MACHINE::hw_virt_held_elsewhere},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_MACHINE::hw_virt_disabled_in_bios},
      {"VERR_SVM_DISABLED", &VBOX_MACHINE::hw_virt_disabled_in_bios},
      {"VERR_VMX_MSR_VMXON_DISABLED", &VBOX_MACHINE::hw_virt_disabled_in_bios},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", &VBOX_MACHINE::hw_virt_disabled_in_bios},
  };
  const CLASSIFIER all[] = {
      &VBOX_MACHINE::guest_ran_out_of_memory, &VBOX_MACHINE::host_memory_exhausted,
      &VBOX_MACHINE::hw_virt_unsupported, &VBOX_MACHINE::hw_virt_held_elsewhere,
      &VBOX_MACHINE::hw_virt_disabled_in_bios};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    vm_.vm_log_tail = std::string("00:00:01.0 failed: ") + c.marker + " (rc)\n";
    for (CLASSIFIER classifier : all) {
      EXPECT_EQ((vm_.*classifier)(), classifier == c.classifier) << c.marker;
    }
  }
  vm_.vm_log_tail.clear();
  for (CLASSIFIER classifier : all) EXPECT_FALSE((vm_.*classifier)());
}

TEST(SessionLockTest, OnlyTheLockCode) {
  EXPECT_TRUE(VBOX_MACHINE::is_session_lock_error(static_cast<int>(0x80BB0007u)));
  EXPECT_TRUE(VBOX_MACHINE::is_session_lock_error(-2135228409));
  EXPECT_FALSE(VBOX_MACHINE::is_session_lock_error(static_cast<int>(0x80080005u)));
  EXPECT_FALSE(VBOX_MACHINE::is_session_lock_error(0));
}

// What can stand in the place of the VM's own log below the slot: a FIFO
// (whose open would block), a link to a host file, a link in a directory
// above it. None is read or copied; the earlier copy is used.
TEST_F(LogsTest, TheVmLogIsCopiedOnlyAsARegularFileReachedWithoutLinks) {
  write_file("host_secret", "secret host data\n");
  ASSERT_EQ(mkdir(in_slot("host_logs").c_str(), 0755), 0);
  write_file("host_logs/VBox.log", "secret host data\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(vm_log_path().c_str(), 0644), 0); }},
      {"link to a host file",
       [&] { ASSERT_EQ(symlink("../../host_secret", vm_log_path().c_str()), 0); }},
      {"Logs a link",
       [&] {
         ASSERT_EQ(rmdir(in_slot(vm_.names.machine_name + "/Logs").c_str()), 0);
         ASSERT_EQ(symlink("../host_logs", in_slot(vm_.names.machine_name + "/Logs").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(vm_log_path(), "00:00:00.1 the VM's own line\n");
    std::string text;
    ASSERT_EQ(vm_.read_vm_log(text, true), 0);
    unlink(vm_log_path().c_str());
    c.plant();
    messages_.messages.clear();
    EXPECT_EQ(vm_.read_vm_log(text, true), 0);
    std::string err = messages_.take();
    EXPECT_EQ(text, "00:00:00.1 the VM's own line\n");
    EXPECT_NE(err.find(" WARNING: Stale VirtualBox VM Log used.\n"), std::string::npos) << err;
    EXPECT_EQ(read_file("VBox.log"), "00:00:00.1 the VM's own line\n");
    // Back to a plain Logs directory for the next case.
    std::string logs = in_slot(vm_.names.machine_name + "/Logs");
    unlink(vm_log_path().c_str());
    if (unlink(logs.c_str()) == 0) {
      ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    }
  }
}

// VirtualBox's home is often a link; the service log in it is copied, but
// only when it is a regular file.
TEST_F(LogsTest, TheServiceLogIsFollowedThroughLinksButOnlyARegularFileIsCopied) {
  std::string home = vm_.user_home_dir;
  mkdir(home.c_str(), 0755);
  ASSERT_EQ(rename(home.c_str(), (home + ".real").c_str()), 0);
  ASSERT_EQ(symlink((home + ".real").c_str(), home.c_str()), 0);
  write_file(system_log_path(), "svc line\n");
  std::string text;
  ASSERT_EQ(vm_.read_system_log(text, true), 0);
  EXPECT_EQ(text, "svc line\n");
  ASSERT_EQ(unlink(system_log_path().c_str()), 0);
  ASSERT_EQ(mkfifo(system_log_path().c_str(), 0644), 0);
  messages_.messages.clear();
  EXPECT_EQ(vm_.read_system_log(text, true), 0);
  std::string err = messages_.take();
  EXPECT_EQ(text, "svc line\n");
  EXPECT_NE(err.find(" WARNING: Stale VirtualBox System Log used.\n"), std::string::npos) << err;
  ASSERT_EQ(unlink(home.c_str()), 0);
  ASSERT_EQ(rename((home + ".real").c_str(), home.c_str()), 0);
}

// A NUL byte the guest wrote is an ordinary character: the lines after it
// are read, the markers after it found, and it is printed as "\0".
TEST_F(LogsTest, NulBytesDoNotEndTheLog) {
  const std::string log = std::string("00:00:01.0 VMMDev: Guest Log: before\0after\n", 43) +
                          "00:00:02.0 VMMDev: Guest Log: later line\n"
                          "00:00:03.0 VERR_NO_MEMORY\n";
  write_file(vm_log_path(), log);
  write_file(system_log_path(), std::string("svc\0line\n", 9));
  ASSERT_EQ(vm_.read_vm_log(vm_.vm_log_tail, true), 0);
  EXPECT_EQ(vm_.vm_log_tail, log);
  EXPECT_TRUE(vm_.host_memory_exhausted());
  messages_.messages.clear();
  vm_.report_guest_log();
  vm_.dump_failure_logs(true);
  std::string err = messages_.take();
  EXPECT_NE(err.find(" Guest Log: before\\0after\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Guest Log: later line\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Hypervisor System Log:\n\nsvc\\0line\n"), std::string::npos) << err;
  EXPECT_NE(err.find("00:00:03.0 VERR_NO_MEMORY\n\n    VM Trace Log:"), std::string::npos) << err;
}

// `text` with the time prefix of every message left out.
std::string without_time_prefixes(const std::string& text) {
  static const std::regex kPrefix("(^|\n)\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\(\\d+\\): ");
  return std::regex_replace(text, kPrefix, "$1");
}

// The state poll's way of reading the tail (only when the copy changed,
// guest lines searched only past those looked at before) prints and leaves
// exactly what a full read and search would, whatever the log does: grow by
// lines and by halves of lines, in bursts longer than the tail, with NUL
// bytes and stamps out of order, stay as it is, or be replaced by a new one.
TEST_F(LogsTest, PollingPrintsAndLeavesWhatAFullReadWould) {
  VBOX_MACHINE reference(vm_.context);
  reference.names.machine_name = vm_.names.machine_name;
  std::mt19937 random(20261222);
  std::string log;
  int second = 0;
  auto stamp = [&](int s) {
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", s / 3600, s / 60 % 60, s % 60,
             static_cast<int>(random() % 1000000));
    return std::string(text);
  };
  auto add = [&](const std::string& text) {
    log += text;
    FILE* f = fopen(vm_log_path().c_str(), "a");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  write_file(vm_log_path(), "");
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    switch (random() % 9) {
      case 0:
        break;  // unchanged
      case 1:   // a burst longer than the tail
        for (int i = 0; i < 200; ++i)
          add(stamp(second) + " CPUM: dump line " + std::to_string(i) + "\n");
        break;
      case 2:  // half a guest line now, the rest later
        add(stamp(++second) + " VMMDev: Guest Log: first half");
        break;
      case 3:
        add(std::string(" second half\0with a NUL\n", 24));
        break;
      case 4:  // a stamp earlier than the last one printed
        add(stamp(second > 5 ? second - 5 : 0) + " VMMDev: Guest Log: out of order\n");
        break;
      case 5:
        if (random() % 8 == 0) {  // the VM starts again: a new log
          ASSERT_EQ(rename(vm_log_path().c_str(), (vm_log_path() + ".1").c_str()), 0);
          write_file(vm_log_path(), stamp(0) + " VirtualBox VM log opened\n");
          break;
        }
        [[fallthrough]];
      default:
        add(stamp(++second) + " VMMDev: Guest Log: line " + std::to_string(step) + "\n");
        add(stamp(second) + " PGM: not a guest line\n");
    }
    messages_.messages.clear();
    vm_.poll_vm_log();
    std::string polled = messages_.take();
    messages_.messages.clear();
    ASSERT_EQ(reference.read_vm_log(reference.vm_log_tail, true), 0);
    reference.report_guest_log();
    std::string full = messages_.take();
    // The two were printed at different moments: their times may differ.
    ASSERT_EQ(without_time_prefixes(polled), without_time_prefixes(full));
    ASSERT_EQ(vm_.vm_log_tail, reference.vm_log_tail);
    ASSERT_FALSE(vm_.last_guest_log_time.later_than(reference.last_guest_log_time));
    ASSERT_FALSE(reference.last_guest_log_time.later_than(vm_.last_guest_log_time));
  }
}

// What the poll saves: a copy that did not change is not read again (a
// change that keeps its size and time of change goes unseen); once the
// source grows, the tail is read again and its new guest lines printed.
TEST_F(LogsTest, PollingReadsTheCopyOnlyWhenItChanged) {
  write_file(vm_log_path(), "00:00:01.000000 VMMDev: Guest Log: one\n");
  messages_.messages.clear();
  vm_.poll_vm_log();
  EXPECT_NE(messages_.take().find(" Guest Log: one\n"), std::string::npos);

  // The copy rewritten in place, its size and time kept.
  struct stat before;
  const std::string copy_path = in_slot("VBox.log");
  ASSERT_EQ(stat(copy_path.c_str(), &before), 0);
  FILE* copy = fopen(copy_path.c_str(), "r+");
  ASSERT_NE(copy, nullptr);
  fputs("00:00:09", copy);
  fclose(copy);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, copy_path.c_str(), times, 0), 0);
  messages_.messages.clear();
  vm_.poll_vm_log();
  EXPECT_EQ(messages_.take(), "");
  EXPECT_EQ(vm_.vm_log_tail, "00:00:01.000000 VMMDev: Guest Log: one\n");

  FILE* source = fopen(vm_log_path().c_str(), "a");
  ASSERT_NE(source, nullptr);
  fputs("00:00:02.000000 VMMDev: Guest Log: two\n", source);
  fclose(source);
  messages_.messages.clear();
  vm_.poll_vm_log();
  std::string err = messages_.take();
  // The tail is what VBox.log gained on what was read of it before; the
  // copy took the same bytes after its own.
  EXPECT_EQ(vm_.vm_log_tail, read_file(vm_log_path()));
  EXPECT_EQ(read_file("VBox.log"),
            "00:00:09.000000 VMMDev: Guest Log: one\n00:00:02.000000 VMMDev: Guest Log: two\n");
  EXPECT_NE(vm_.vm_log_tail.find("Guest Log: two\n"), std::string::npos);
  EXPECT_NE(err.find(" Guest Log: two\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(" Guest Log: one\n"), std::string::npos) << err;
}

// What one poll left: what it printed (times left out), the tail, the
// lines it looked at first, and the slot copy.
struct PollResult {
  std::string printed;
  std::string tail;
  std::string new_lines;
  size_t copy_size = 0;  // the copy, by size and hash: it can hold 16 MiB
  size_t copy_hash = 0;
  bool copy_has_secret = false;
};

// A log history is played twice from an empty slot: once through
// poll_vm_log, which keeps VBox.log open and reads only what it gained,
// and once through a fresh read of the copy (read_vm_log of the tail, then
// report_guest_log), as the poll did before it kept the log. After every
// step both print the same, leave the same tail and the same copy.
TEST_F(LogsTest, KeptLogPollMatchesAFreshReadOverLogHistories) {
  const std::string log = vm_log_path();
  auto append = [&](const std::string& text) {
    FILE* f = fopen(log.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  auto guest = [](int second, const std::string& text) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "00:%02d:%02d.000000", second / 60 % 60, second % 60);
    return std::string(stamp) + " VMMDev: Guest Log: " + text + "\n";
  };
  auto burst = [&](int second, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
      text += guest(second, "x") + "00:00:00.0 CPUM: dump " + std::to_string(i) + "\n";
    return text;
  };
  // A time of change of its own, so that a rewrite of the same size shows.
  auto touch = [&](int seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  };
  using Step = std::function<void()>;
  struct History {
    const char* name;
    std::vector<Step> steps;
  } histories[] = {
      {"grows by lines",
       {[&] { write_file(log, guest(1, "one")); }, [&] { append(guest(2, "two")); }, [] {},
        [&] { append(guest(3, "three") + guest(4, "four")); }, [] {}}},
      {"a last line completed later",
       {[&] { write_file(log, guest(1, "one")); },
        [&] { append("00:00:02.000000 VMMDev: Guest Log: half"); }, [] {},
        [&] { append(" and the rest\n"); }, [&] { append(guest(3, "three")); }}},
      {"bursts longer than the tail",
       {[&] { write_file(log, burst(1, 300)); }, [&] { append(burst(2, 400)); },
        [&] { append(guest(3, "after")); }}},
      {"grows past the copy's bound, then on from the cut copy",
       {[&] { write_file(log, numbered_lines(16 << 20) + guest(1, "one")); },
        [&] { append(guest(2, "two")); }, [&] { append(burst(3, 20)); },
        [&] { append(numbered_lines(3 << 20) + guest(4, "four")); },
        [&] { append(guest(5, "five")); }}},
      {"rotated",
       {[&] { write_file(log, guest(1, "one")); }, [&] { append(guest(2, "two")); },
        [&] {
          ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
          write_file(log, guest(1, "again"));
        },
        [&] { append(guest(5, "five")); }}},
      {"replaced by a longer file",
       {[&] { write_file(log, guest(1, "one")); },
        [&] {
          ASSERT_EQ(unlink(log.c_str()), 0);
          write_file(log, guest(1, "one") + guest(7, "seven"));
        },
        [&] { append(guest(8, "eight")); }}},
      {"cut short in place",
       {[&] { write_file(log, guest(1, "one") + guest(2, "two")); },
        [&] { ASSERT_EQ(truncate(log.c_str(), 0), 0); }, [&] { append(guest(9, "nine")); },
        [&] { append(guest(10, "ten")); }}},
      {"rewritten in place, same size",
       {[&] {
          write_file(log, guest(1, "one"));
          touch(100);
        },
        [&] {
          FILE* f = fopen(log.c_str(), "r+");
          ASSERT_NE(f, nullptr);
          fputs(guest(6, "six").c_str(), f);
          fclose(f);
          touch(200);
        },
        [&] { append(guest(7, "seven")); }}},
      {"rewritten in place, then grown",
       {[&] { write_file(log, guest(1, "one")); },
        [&] {
          FILE* f = fopen(log.c_str(), "r+");
          ASSERT_NE(f, nullptr);
          fputs(guest(6, "six").c_str(), f);
          fputs(guest(7, "seven").c_str(), f);
          fclose(f);
        },
        [&] { append(guest(8, "eight")); }}},
      {"a link and a FIFO planted, then a log again",
       {[&] { write_file(log, guest(1, "one")); }, [&] { append(guest(2, "two")); },
        [&] {
          write_file("host_secret", guest(50, "secret"));
          ASSERT_EQ(unlink(log.c_str()), 0);
          ASSERT_EQ(symlink("../../host_secret", log.c_str()), 0);
        },
        [&] {
          ASSERT_EQ(unlink(log.c_str()), 0);
          ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        },
        [&] {
          ASSERT_EQ(unlink(log.c_str()), 0);
          write_file(log, guest(3, "three"));
        },
        [&] { append(guest(4, "four")); }}},
      {"the log directory replaced by a link",
       {[&] { write_file(log, guest(1, "one")); }, [&] { append(guest(2, "two")); },
        [&] {
          std::string logs = in_slot(vm_.names.machine_name + "/Logs");
          write_file("host_logs/VBox.log", guest(2, "two") + guest(60, "outside"));
          ASSERT_EQ(rename(logs.c_str(), in_slot("old_logs").c_str()), 0);
          ASSERT_EQ(symlink("../host_logs", logs.c_str()), 0);
        },
        [&] { append(guest(61, "more outside")); }}},
  };
  auto clear_slot = [&] {
    ASSERT_EQ(system(("cd '" + slot_ + "' && rm -rf '" + vm_.names.machine_name +
                      "' VBox.log VBox.log.part host_secret host_logs old_logs")
                         .c_str()),
              0);
  };
  auto play = [&](const History& h, bool kept) {
    std::vector<PollResult> results;
    clear_slot();
    VBOX_MACHINE vm(vm_.context);
    vm.names.machine_name = vm_.names.machine_name;
    for (const Step& step : h.steps) {
      step();
      PollResult r;
      messages_.messages.clear();
      if (kept) {
        vm.poll_vm_log();
        r.new_lines = vm.vm_log_new_lines();
      } else {
        vm.read_vm_log(vm.vm_log_tail, true);
        vm.report_guest_log();
      }
      r.printed = without_time_prefixes(messages_.take());
      r.tail = vm.vm_log_tail;
      if (exists("VBox.log")) {
        std::string copy = read_file("VBox.log");
        r.copy_size = copy.size();
        r.copy_hash = std::hash<std::string>()(copy);
        r.copy_has_secret = copy.find("secret") != std::string::npos;
      }
      results.push_back(r);
    }
    return results;
  };
  for (const History& h : histories) {
    SCOPED_TRACE(h.name);
    std::vector<PollResult> polled = play(h, true);
    std::vector<PollResult> fresh = play(h, false);
    ASSERT_EQ(polled.size(), fresh.size());
    std::string all_printed;
    for (size_t i = 0; i < polled.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(polled[i].printed, fresh[i].printed);
      EXPECT_EQ(polled[i].tail, fresh[i].tail);
      EXPECT_EQ(polled[i].copy_size, fresh[i].copy_size);
      EXPECT_EQ(polled[i].copy_hash, fresh[i].copy_hash);
      EXPECT_FALSE(polled[i].copy_has_secret);
      // The lines looked at first are complete lines at the tail's end.
      const std::string& lines = polled[i].new_lines;
      EXPECT_TRUE(lines.empty() || lines.back() == '\n') << lines;
      EXPECT_NE(polled[i].tail.find(lines), std::string::npos);
      all_printed += polled[i].printed;
    }
    // Each guest line is printed once, however many passes saw it.
    for (const char* line : {" Guest Log: one\n", " Guest Log: two\n"}) {
      size_t count = 0;
      for (size_t at = all_printed.find(line); at != std::string::npos;
           at = all_printed.find(line, at + 1))
        ++count;
      EXPECT_LE(count, 1u) << line << all_printed;
    }
  }
}

// The poll keeps VBox.log open and, once it holds it, finds new lines
// without opening it again: the lines of each pass are the ones it gained.
TEST_F(LogsTest, KeptLogPollSeesAppendedLinesOnce) {
  write_file(vm_log_path(), "00:00:01.000000 VMMDev: Guest Log: one\n");
  vm_.poll_vm_log();
  messages_.messages.clear();
  ASSERT_GE(vm_.vm_log_poll.source_fd, 0);
  struct stat kept;
  ASSERT_EQ(fstat(vm_.vm_log_poll.source_fd, &kept), 0);
  EXPECT_EQ(vm_.vm_log_new_lines(), "00:00:01.000000 VMMDev: Guest Log: one\n");
  struct Pass {
    const char* appended;
    const char* printed;
    const char* new_lines;
  } passes[] = {
      {"", "", ""},
      {"00:00:02.000000 VMMDev: Guest Log: two\n", " Guest Log: two\n",
       "00:00:02.000000 VMMDev: Guest Log: two\n"},
      {"00:00:03.000000 VMMDev: Guest Log: thr", "", ""},
      {"ee\n00:00:04.000000 PGM: other\n", " Guest Log: three\n",
       "00:00:03.000000 VMMDev: Guest Log: three\n00:00:04.000000 PGM: other\n"},
      {"", "", ""},
  };
  std::string whole = read_file(vm_log_path());
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.appended);
    FILE* f = fopen(vm_log_path().c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(p.appended, f);
    fclose(f);
    whole += p.appended;
    vm_.poll_vm_log();
    std::string err = messages_.take();
    if (p.printed[0] == '\0') {
      EXPECT_EQ(err, "");
    } else {
      // One line, the guest's.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      EXPECT_EQ(err.substr(err.size() - strlen(p.printed)), p.printed) << err;
    }
    EXPECT_EQ(vm_.vm_log_new_lines(), p.new_lines);
    EXPECT_EQ(vm_.vm_log_tail, whole);
    EXPECT_EQ(read_file("VBox.log"), whole);
    // Still the descriptor opened at the first pass.
    struct stat now;
    ASSERT_EQ(fstat(vm_.vm_log_poll.source_fd, &now), 0);
    EXPECT_EQ(now.st_ino, kept.st_ino);
  }
}

}  // namespace
