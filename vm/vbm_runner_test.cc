/*
 * Checks the running of commands at three depths: the text functions by themselves, the retries of
 * vbm_command over a scripted runner on a simulated clock, and real child processes made from
 * shell scripts or the simulator. The slot fixture changes the working directory and PATH first,
 * because the trace files and the scripts' own notes are found by relative names and VBoxManage by
 * its bare name. Scripted runs record when they happened, so the gaps between them are the waits
 * the retry policy asked for. Real runs are judged by their result, their output and the files the
 * child left behind.
 */
#include "vm/vbm_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codes/error_codes.h"
#include "sim/sim_harness.h"
#include "sys/clock.h"
#include "sys/stop_request.h"
#include "testsupport/files.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/working_dir.h"
#include "vm/bounded_output.h"
#include "vm/vbox_machine.h"

namespace {

// The search goes on one character after each hit, so overlapping hits would count too: "aa" is
// found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A temporary slot directory that is the working directory for the test,
// with a bin/ directory first on PATH for stand-in VBoxManage scripts.
class SlotDirTest : public ::testing::Test {
 protected:
  // The check for an empty dir_ comes first because bin_ would otherwise be the system's "/bin",
  // and the scripts would be written there.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    ASSERT_TRUE(working_dir_.enter(dir_));
    // The old PATH stays behind bin_ because the scripts call programs such as sleep, head and tr.
    path_.set(bin_ + ":" + path_.previous().value_or("/usr/bin:/bin"));
  }
  // The directory is left before it is removed, so the process does not stay in a deleted one.
  // Both are EXPECT, so a failure to leave does not skip the removal.
  void TearDown() override {
    EXPECT_TRUE(working_dir_.leave());
    EXPECT_TRUE(temp_.remove());
  }
  // Installs a VBoxManage shell script with the given body.
  void write_vboxmanage(const std::string& body) {
    std::string path = bin_ + "/VBoxManage";
    // The stream is a temporary that closes at the end of this statement. That matters, as Linux
    // refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
  }

  // What the VM code prints.
  KEPT_MESSAGES messages_;
  TEMP_DIR temp_{"vbm_runner_test"};
  // Initialized from temp_, so it has to be declared after it.
  const std::string dir_ = temp_.path;
  WORKING_DIR_SCOPE working_dir_;
  std::string bin_;
  SCOPED_ENV path_{"PATH"};
};

// A scripted process runner: answers each run with the next output of a
// list (the last one repeats) and records the argument vectors and the time
// of every run on `clock`.
struct SCRIPTED_RUNNER : PROCESS_RUNNER {
  // Must be set before the first run, which reads it without a check.
  CLOCK* clock = nullptr;
  std::vector<std::string> outputs;
  // What each run returns, meaning whether the command could be run. Result codes such as
  // 0x80bb0007 go into the outputs as text instead.
  int result = 0;
  std::vector<VBM_ARGS> calls;
  std::vector<double> times;
  int run(const VBM_ARGS& argv, int, bool (*)(), std::string& output, int& error_number) override {
    calls.push_back(argv);
    times.push_back(clock->now());
    // The number of calls so far picks the answer: with outputs {"a", "b"}, three runs get "a",
    // "b", "b". Clearing calls therefore starts the list over. wait_status is never touched and
    // stays 0, so an output without a code counts as a clean exit. The error number 2 is ENOENT,
    // as for a program that was not found.
    size_t i = calls.size() - 1;
    output = outputs.empty() ? "" : outputs[i < outputs.size() ? i : outputs.size() - 1];
    error_number = result == kErrFopen ? 2 : 0;
    return result;
  }
};

// Runs every command through a SCRIPTED_RUNNER on a simulated clock.
class ScriptedRunnerTest : public SlotDirTest {
 protected:
  void SetUp() override {
    SlotDirTest::SetUp();
    runner_.clock = &clock_;
    vm_.context.clock = &clock_;
    vm_.context.runner = &runner_;
    vm_.context.messages = &messages_;
  }
  // Gives one value fewer than there were runs, and none for a single run. Runs at 1000, 1001,
  // 1003, 1007, 1015 and 1031 give 1, 2, 4, 8, 16.
  std::vector<double> waits() const {
    std::vector<double> w;
    for (size_t i = 1; i < runner_.times.size(); ++i)
      w.push_back(runner_.times[i] - runner_.times[i - 1]);
    return w;
  }

  // Clock and runner are declared before vm_, whose context points to them, so they are destroyed
  // after it.
  SIMULATED_CLOCK clock_{1000.0};
  SCRIPTED_RUNNER runner_;
  VBOX_MACHINE vm_;
};

// The long number shows the saturation: its ninth digit takes the value past 32 bits, and
// 0xFFFFFFFF comes out instead of the low digits. With two numbers and no Details line, the first
// one wins. A number without "0x" is not taken for a code.
TEST(VbmResultCode, ReadsTheCodeVBoxManagePrints) {
  struct Case {
    const char* output;
    unsigned expected;
  } cases[] = {
      {"", 0},
      {"Oracle VM VirtualBox 4.3.12\n", 0},
      {"VBoxManage: error: failed\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
       "(0x80bb0001), component Machine\n",
       0x80BB0001u},
      {"error (0x80BB0007)", 0x80BB0007u},
      {"first (0x80080005) then (0x80bb0007)", 0x80080005u},
      {"cut off at the end (0x80bb00", 0x80BB00u},
      {"digits stop at garbage (0x12zz)", 0x12u},
      {"no digits (0x)", 0},
      {"too long (0x123456789)", 0xFFFFFFFFu},
      {"RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
      {"code (0x80bb0007) and RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
      {"Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error", 0xC1F30200u},
      {"Code NS_ERROR_SOCKET_FAIL (0x80004005)", 0xC1F30200u},
      {"parenthesis but no hex (80bb0007)", 0},
  };
  for (const Case& c : cases) {
    // Codes with the top bit set are negative as an int; 0x80BB0007 is -2135228409, the form the
    // logs and the trace show.
    EXPECT_EQ(vbm_result_code(c.output), static_cast<int>(c.expected)) << c.output;
  }
  // The length is given because a string built from the literal alone would end at the zero byte.
  // The code behind that byte must still be found.
  std::string with_nul("x\0(0x10)", 8);
  EXPECT_EQ(vbm_result_code(with_nul), 0x10);
}

// A quote inside single quotes cannot be escaped there, so "it's" closes the quotes after "it",
// adds \' and opens them again for "s". An empty text needs '' or the argument would vanish from
// the line.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"showvminfo", "showvminfo"},
      {"--machinereadable", "--machinereadable"},
      {"/slot/dir/vm_image.vdi", "/slot/dir/vm_image.vdi"},
      {",tcp,127.0.0.1,8080,,80", ",tcp,127.0.0.1,8080,,80"},
      {"", "''"},
      {"Hard Disk Controller", "'Hard Disk Controller'"},
      {"it's", "'it'\\''s'"},
      {"$(touch x)", "'$(touch x)'"},
      {"a;b", "'a;b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

// The quoted line, run by a real shell, gives back exactly the arguments.
TEST_F(SlotDirTest, QuotedCommandReplaysAsTheSameArguments) {
  // printf repeats its format for each remaining argument, so every one comes back in its own
  // brackets, the empty one as "[]". The "\\n" reaches printf as a backslash and an n, which
  // printf itself turns into a line end.
  VBM_ARGS args = {"printf",
                   "[%s]\\n",
                   "plain",
                   "two words",
                   "",
                   "it's \"quoted\"",
                   "$(touch pwned)",
                   "`touch pwned`",
                   "a;touch pwned",
                   "tab\there",
                   "new\nline",
                   "back\\slash",
                   "*",
                   "~"};
  std::string line = shell_quote_command(args);
  FILE* p = popen(line.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  std::string expected;
  // Starts at 2, after the program name and the format.
  for (size_t i = 2; i < args.size(); ++i) expected += "[" + args[i] + "]\n";
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// The lock is retried although retry_failures is off. Six attempts have five waits between them, 1
// + 2 + 4 + 8 + 16 = 31 seconds, which takes the clock from 1000 to 1031.
TEST_F(ScriptedRunnerTest, SessionLockIsRetriedWithDoublingWaitsAndOneNote) {
  runner_.outputs = {"VBoxManage: error: locked (0x80bb0007)\n"};
  VBM_ARGS command = {"controlvm", "vm", "pause"};
  std::string output;
  messages_.messages.clear();
  int rc = vm_.vbm_command(command, output, "pause VM", {.retry_failures = false});
  std::string log = messages_.take();

  EXPECT_EQ(rc, kVbmSessionLocked);
  EXPECT_EQ(runner_.calls.size(), 6u);
  EXPECT_EQ(waits(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_DOUBLE_EQ(clock_.now(), 1031.0);
  const char* notes =
      "\nNotes:\n\n"
      "Another VirtualBox management application has locked the session for\n"
      "this VM. ZOREN cannot properly monitor this VM\n"
      "and so this job will be aborted.\n\n";
  // The output is that of one attempt with the notes behind it: neither the earlier attempts nor
  // their notes pile up.
  EXPECT_EQ(output, std::string("VBoxManage: error: locked (0x80bb0007)\n") + notes);
  EXPECT_EQ(count_of(log, "Another VirtualBox management"), 1);
  EXPECT_NE(log.find(" Error in pause VM for VM: -2135228409\nCommand:\nVBoxManage -q controlvm vm "
                     "pause\nOutput:\nVBoxManage: error: locked (0x80bb0007)\n\nNotes:"),
            std::string::npos)
      << log;
  // vbm_command puts the program and -q in front of the caller's own vector, so a vector that has
  // been run should not be passed in again.
  EXPECT_EQ(command, (VBM_ARGS{"VBoxManage", "-q", "controlvm", "vm", "pause"}));
  for (const VBM_ARGS& call : runner_.calls) EXPECT_EQ(call, command);
}

TEST_F(ScriptedRunnerTest, ServiceErrorNotesAndWaits) {
  runner_.outputs = {"(0x80080005)"};
  VBM_ARGS command = {"list", "hostinfo"};
  std::string output;
  messages_.messages.clear();
  int rc = vm_.vbm_command(command, output, "host info", {.trace = false});
  messages_.take();
  EXPECT_EQ(rc, kVbmServiceUnreachable);
  EXPECT_EQ(waits(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(count_of(output,
                     "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                     "be reinstalled.\n\n"),
            1);
}

// The callback has no state of its own, so it writes to this list, which has to be emptied before
// each case.
std::vector<std::string> lost_items;
void note_service_lost(const char* item) { lost_items.push_back(item); }

// The unreachable service's forms are retried whatever the options say;
// when the retries run out the context hears of it, and vmpilot ends there.
TEST_F(ScriptedRunnerTest, UnreachableServiceIsRetriedThenReported) {
  const std::string factory =
      "VBoxManage: error: Failed to create the VirtualBox object!\n"
      "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
      "registered (extended info not available)\n"
      "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
      "start.\n";
  const std::string socket =
      "VBoxManage: error: Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error "
      "(extended info not available)\n";
  // The last case shows that 0x80004005 alone is not retried, so the six attempts of the third
  // case can only come from the name NS_ERROR_SOCKET_FAIL. When the third try answers, the two
  // failures before it are forgotten: the result is 0 and nothing is reported lost.
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    int rc;
    size_t attempts;
    bool lost;
  } cases[] = {
      {"factory not registered", {factory}, kVbmFactoryNotRegistered, 6, true},
      {"IPC socket", {socket}, kVbmSocketFail, 6, true},
      {"IPC socket by its name",
       {"Code NS_ERROR_SOCKET_FAIL (0x80004005)"},
       kVbmSocketFail,
       6,
       true},
      {"COM server", {"(0x80080005)"}, kVbmServiceUnreachable, 6, true},
      {"answers on the third try", {factory, socket, "7.1.4r165100\n"}, 0, 3, false},
      {"another failure", {"(0x80004005)"}, static_cast<int>(0x80004005u), 1, false},
  };
  vm_.context.service_lost = note_service_lost;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.outputs = c.outputs;
    // Also rewinds the script. With old calls left in, the case that answers on its third try
    // would get its last output, the success, at once.
    runner_.calls.clear();
    runner_.times.clear();
    lost_items.clear();
    VBM_ARGS command = {"--version"};
    std::string output;
    messages_.messages.clear();
    int rc = vm_.vbm_command(command, output, "version check", {.retry_failures = false});
    messages_.take();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(runner_.calls.size(), c.attempts);
    EXPECT_EQ(lost_items,
              c.lost ? std::vector<std::string>{"version check"} : std::vector<std::string>{});
  }
}

// The RPC_S_SERVER_UNAVAILABLE cases also carry the number of a session lock. A single attempt
// with retries off shows that the name decides and that this code is not among those always
// retried.
TEST_F(ScriptedRunnerTest, OtherCodesRetryOnlyWhenAsked) {
  struct Case {
    std::string output;
    bool retry;
    size_t attempts;
    int rc;
  } cases[] = {
      {"(0x80bb0001)", false, 1, static_cast<int>(0x80BB0001u)},
      {"(0x80bb0001)", true, 6, static_cast<int>(0x80BB0001u)},
      {"RPC_S_SERVER_UNAVAILABLE (0x80bb0007)", false, 1, kVbmServiceUnavailable},
      {"RPC_S_SERVER_UNAVAILABLE (0x80bb0007)", true, 6, kVbmServiceUnavailable},
      {"VBoxManage: error: no code at all", true, 1, 0},
  };
  for (const Case& c : cases) {
    // A fresh runner for each case starts with no calls. It lives for one round only, so vm_ is
    // pointed back at runner_ after the loop.
    SCRIPTED_RUNNER runner;
    runner.clock = &clock_;
    runner.outputs = {c.output};
    vm_.context.runner = &runner;
    double start = clock_.now();
    VBM_ARGS command = {"modifyvm", "vm", "--usb", "off"};
    std::string output;
    EXPECT_EQ(vm_.vbm_command(command, output, "modifyusb",
                              {.report_errors = false, .retry_failures = c.retry, .trace = false}),
              c.rc);
    EXPECT_EQ(runner.calls.size(), c.attempts) << c.output;
    // Waits double only for locks and an unreachable service, so six attempts here take five
    // seconds and one attempt takes none.
    EXPECT_DOUBLE_EQ(clock_.now() - start, c.attempts - 1.0) << "every wait is one second";
  }
  vm_.context.runner = &runner_;
}

TEST_F(ScriptedRunnerTest, MixedCodesGiveMixedWaitsAndSucceedLate) {
  // Traced attempt by attempt: the first failure waits 1, the two locks double that to 2 and 4,
  // the plain failure keeps 4, and the service error doubles it to 8. The sixth attempt, the last
  // one there is, succeeds.
  runner_.outputs = {"(0x80bb0001)", "(0x80bb0007)", "(0x80bb0007)",
                     "(0x80bb0001)", "(0x80080005)", "done"};
  VBM_ARGS command = {"snapshot", "vm", "take", "zoren_10"};
  std::string output;
  int rc = vm_.vbm_command(command, output, "create new snapshot",
                           {.timeout_seconds = 0, .trace = false});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(output, "done");
  // Doubling happens on the lock and service attempts after the first one.
  EXPECT_EQ(waits(), (std::vector<double>{1, 2, 4, 4, 8}));
}

TEST_F(ScriptedRunnerTest, TracesEveryAttemptAndKeepsAppending) {
  runner_.outputs = {"first (0x80bb0001)", "second (0x80bb0001)", "ok\n"};
  VBM_ARGS command = {"storagectl", "zoren_x", "--name", "Hard Disk Controller", "--add", "sata"};
  std::string output;
  EXPECT_EQ(vm_.vbm_command(command, output, "add storage controller (fixed disk)", {}), 0);
  const std::string line =
      "VBoxManage -q storagectl zoren_x --name 'Hard Disk Controller' --add sata\n";
  // Each attempt adds its own line, so running the file as a script repeats the retries too.
  EXPECT_EQ(read_file("vbox_replay.txt"), line + line + line);
  std::string trace = read_file("vbox_trace.txt");
  EXPECT_EQ(count_of(trace, "\nCommand: " + line), 3);
  // -2135228415 is 0x80BB0001 as a signed number. The record adds a line end after the output,
  // which is why "ok\n" is followed by an empty line below.
  EXPECT_NE(trace.find("\nExit Code: -2135228415\nOutput:\nfirst (0x80bb0001)\n"),
            std::string::npos);
  EXPECT_NE(trace.find("\nExit Code: 0\nOutput:\nok\n\n"), std::string::npos);

  VBM_ARGS poll = {"showvminfo", "zoren_x", "--machinereadable"};
  vm_.vbm_command(poll, output, "VM state",
                  {.report_errors = false, .retry_failures = false, .trace = false});
  EXPECT_EQ(read_file("vbox_replay.txt"), line + line + line) << "untraced calls leave no line";
}

TEST_F(ScriptedRunnerTest, TraceFilesThatCannotBeOpenedAreSkipped) {
  // A directory of that name makes opening the file fail even for root, whom file permissions
  // would not stop.
  ASSERT_EQ(mkdir("vbox_trace.txt", 0755), 0);
  runner_.outputs = {"ok"};
  VBM_ARGS command = {"--version"};
  std::string output;
  EXPECT_EQ(vm_.vbm_command(command, output, "version check", {}), 0);
  EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q --version\n");
}

// Here the runner itself fails, so there is no text to read a code from. The start failure is
// logged for each of the six attempts, while the error report with the result -108 follows from
// the call as a whole.
TEST_F(ScriptedRunnerTest, StartFailureIsReportedAndRetriedLikeOthers) {
  runner_.result = kErrFopen;
  VBM_ARGS command = {"--version"};
  std::string output = "stale";
  messages_.messages.clear();
  int rc = vm_.vbm_command(command, output, "version check", {.trace = false});
  std::string log = messages_.take();
  EXPECT_EQ(rc, kErrFopen);
  EXPECT_EQ(runner_.calls.size(), 6u);
  // The caller's old text must not survive a command that never started.
  EXPECT_EQ(output, "");
  EXPECT_EQ(count_of(log, " vbm_popen popen failed! errno = 2\n"), 6);
  EXPECT_NE(log.find(" Error in version check for VM: -108\n"), std::string::npos);
}

TEST_F(ScriptedRunnerTest, SilentWithoutReportErrors) {
  runner_.outputs = {"(0x80bb0007)"};
  VBM_ARGS command = {"showvminfo", "vm"};
  std::string output;
  messages_.messages.clear();
  vm_.vbm_command(command, output, "registration detection",
                  {.report_errors = false, .retry_failures = false, .trace = false});
  EXPECT_EQ(messages_.take(), "");
  EXPECT_EQ(output, "(0x80bb0007)") << "notes reach the output only with the report";
}

// Real processes: a stand-in VBoxManage script on PATH.

TEST_F(SlotDirTest, EveryValueReachesVBoxManageAsOneArgument) {
  // Brackets around each argument make its borders visible, so a split, joined or dropped argument
  // would change the output.
  write_vboxmanage("for a in \"$@\"; do printf '<%s>' \"$a\"; done\n");
  VBOX_MACHINE vm;
  VBM_ARGS command = {"createvm",
                      "--name",
                      "zoren_x",
                      "--ostype",
                      "Linux\"; touch pwned; echo \"",
                      "$(touch pwned)",
                      "`touch pwned`",
                      "a;touch pwned",
                      "two  blanks",
                      "",
                      "it's"};
  std::string output;
  ASSERT_EQ(vm.vbm_command(command, output, "create", {}), 0);
  EXPECT_EQ(output,
            "<-q><createvm><--name><zoren_x><--ostype><Linux\"; touch pwned; echo \">"
            "<$(touch pwned)><`touch pwned`><a;touch pwned><two  blanks><><it's>");
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // The replay file is a script that runs the same arguments again.
  ASSERT_EQ(std::system("sh vbox_replay.txt > replayed.txt"), 0);
  // The replay line is quoted for the shell, so the script sees the same arguments, the -q
  // included.
  EXPECT_EQ(read_file("replayed.txt"), output);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(SlotDirTest, OutputAndErrorsArriveInOrder) {
  // Both streams share one pipe, and the shell writes each echo before it starts the next, so the
  // order is that of the script. Its exit status 1 plays no part in the result, because a printed
  // code comes first.
  write_vboxmanage("echo one\necho two >&2\necho three\nprintf 'error (0x80bb0001)' >&2\nexit 1\n");
  VBOX_MACHINE vm;
  std::string output;
  EXPECT_EQ(vm.vbm_popen({"VBoxManage"}, output, 45), static_cast<int>(0x80BB0001u));
  EXPECT_EQ(output, "one\ntwo\nthree\nerror (0x80bb0001)");
}

TEST_F(SlotDirTest, OddProgramsGiveCodesNotCrashes) {
  // The half line is killed by a signal, yet its result is 0x80BB00: a code cut off before its ")"
  // is read to the end of the text and outranks the signal. The garbage holds a zero byte, hence
  // the explicit length of 10. cat ends at once because standard input is /dev/null; on an open
  // input it would hang until the limit.
  struct Case {
    const char* body;
    std::string output;
    int rc;
  } cases[] = {
      {"exit 0\n", "", 0},
      // A failure status or a signal without a printed code is a failure.
      {"exit 7\n", "", kErrCommandFailed},
      {"echo crashed; kill -9 $$\n", "crashed\n", kErrSignal},
      {"printf 'half a line (0x80bb00'; kill -9 $$\n", "half a line (0x80bb00", 0x80BB00},
      {"printf '\\001\\377\\000garbage'\n", std::string("\001\377\000garbage", 10), 0},
      {"cat\necho after-eof\n", "after-eof\n", 0},
  };
  VBOX_MACHINE vm;
  for (const Case& c : cases) {
    write_vboxmanage(c.body);
    std::string output = "stale";
    EXPECT_EQ(vm.vbm_popen({"VBoxManage", "-q"}, output, 10), c.rc) << c.body;
    EXPECT_EQ(output, c.output) << c.body;
  }
}

// 20 MB between the first and the last line: what is kept holds both and
// stays within the bound.
TEST_F(SlotDirTest, EndlessOutputIsKeptToItsHeadAndTail) {
  write_vboxmanage(
      "echo 'VMState=\"running\"'\nhead -c 20000000 /dev/zero | tr '\\000' x\n"
      "echo\necho 'error: gone (0x80bb0007)'\n");
  VBOX_MACHINE vm;
  std::string output;
  EXPECT_EQ(vm.vbm_popen({"VBoxManage"}, output, 45), static_cast<int>(0x80BB0007u));
  // The 100 bytes leave room for the line that says how much was left out.
  EXPECT_LT(output.size(), kCommandOutputLimit + 100);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(output.rfind("VMState=\"running\"\n", 0), 0u);
  EXPECT_NE(output.find(" bytes left out ...]\n"), std::string::npos);
  // The expected last line is 25 characters long with its line end. The code was read from this
  // kept tail.
  EXPECT_EQ(output.substr(output.size() - 25), "error: gone (0x80bb0007)\n");
}

// How a command without a printed code ended is its result and is reported;
// an answer the caller names is accepted, for a failure status only.
TEST_F(SlotDirTest, CodelessFailuresAreReportedWithHowTheCommandEnded) {
  // The accepted text turns exit status 1 into 0 and silences the report. It does nothing for the
  // command killed by signal 9, nor for the one that printed 0x80004005, although both outputs
  // contain it.
  struct CASE {
    const char* body;
    const char* accepted;
    int rc;
    const char* report;  // nullptr: no report
  } cases[] = {
      {"echo 'This machine does not have any snapshots'\nexit 1\n", "does not have any snapshots",
       0, nullptr},
      {"echo 'This machine does not have any snapshots'\nexit 1\n", nullptr, kErrCommandFailed,
       "VBoxManage exited with status 1 without printing a result code."},
      {"echo 'does not have any snapshots'\nkill -9 $$\n", "does not have any snapshots",
       kErrSignal, "VBoxManage was ended by signal 9 (Killed) without printing a result code."},
      {"echo 'half (0x80004005)'\nexit 1\n", "half", static_cast<int>(0x80004005u),
       "Error in list for VM: -2147467259"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.body);
    write_vboxmanage(c.body);
    VBOX_MACHINE vm;
    vm.context.messages = &messages_;
    std::vector<std::string> command{"snapshot", "x", "list"};
    std::string output;
    messages_.messages.clear();
    EXPECT_EQ(vm.vbm_command(command, output, "list",
                             {.retry_failures = false, .accepted_answer = c.accepted}),
              c.rc);
    std::string err = messages_.take();
    if (c.report) {
      EXPECT_NE(err.find(c.report), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // The trace record says how each traced run ended.
  std::ifstream trace("vbox_trace.txt");
  // The cases share one working directory, so this file holds the records of all of them.
  std::stringstream text;
  text << trace.rdbuf();
  EXPECT_NE(text.str().find("Exit Code: -125\n"), std::string::npos);
  EXPECT_NE(text.str().find("ended by signal 9"), std::string::npos);
}

// Atomic because one thread sets it while the runner's loop reads it in another. The runner takes
// a plain function pointer, which cannot capture anything, so the flag lives outside the test.
std::atomic<bool> stop_now{false};
bool stop_check() { return stop_now.load(); }

// A stop of the job that comes while a command runs cuts it, also one
// without a time limit, and it is not tried again; the commands that run
// after the stop (those of the job's end) run to their end.
TEST_F(SlotDirTest, StopWhileACommandRunsCutsIt) {
  // The script notes each start in a file, because the output alone would not show a second
  // attempt.
  write_vboxmanage("echo started >> calls.txt\nsleep 30\necho late\n");
  stop_now = false;
  // The 300 ms give the command time to start; a stop that held before the start would let it run
  // on. The runner looks at least every 250 ms, so the cut comes well before the 30 seconds are
  // over.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_now = true;
  });
  // The runner is handed the context's stop check: nothing else tells it.
  SPAWN_PROCESS_RUNNER runner;
  VM_CONTEXT context;
  context.runner = &runner;
  context.stop_requested = stop_check;
  context.messages = &messages_;
  VBOX_MACHINE vm(context);
  std::vector<std::string> command{"snapshot", "x", "take", "y"};
  std::string output;
  messages_.messages.clear();
  EXPECT_EQ(vm.vbm_command(command, output, "take", {.timeout_seconds = 0}), kErrTimeout);
  messages_.take();
  // The thread has to be joined before it goes out of scope, as destroying a running one ends the
  // program.
  stopper.join();
  EXPECT_EQ(output, "");
  std::ifstream calls("calls.txt");
  std::stringstream text;
  text << calls.rdbuf();
  EXPECT_EQ(text.str(), "started\n") << "a cut command was tried again";

  // Stopping already: the command runs to its end.
  write_vboxmanage("sleep 0.5\necho done\n");
  command = {"controlvm", "x", "poweroff"};
  // stop_now is still true here. The sleep of 0.5 seconds is longer than the interval between two
  // stop checks, so a runner that still asked would cut this command.
  EXPECT_EQ(vm.vbm_command(command, output, "poweroff", {.retry_failures = false}), 0);
  EXPECT_EQ(output, "done\n");
}

TEST_F(SlotDirTest, MissingVBoxManageIsAStartFailure) {
  // PATH now holds just the empty bin directory, so a VBoxManage installed on the machine is not
  // found either.
  setenv("PATH", bin_.c_str(), 1);
  VBOX_MACHINE vm;
  vm.context.messages = &messages_;
  std::string output;
  messages_.messages.clear();
  int rc = vm.vbm_popen({"VBoxManage", "-q", "--version"}, output, 45);
  std::string log = messages_.take();
  EXPECT_EQ(rc, kErrFopen);
  EXPECT_EQ(output, "");
  EXPECT_NE(log.find(" vbm_popen popen failed! errno = 2\n"), std::string::npos) << log;
}

TEST_F(SlotDirTest, NoDescriptorOfTheCallerReachesVBoxManage) {
  int fd = open(".", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // A copy made by dup2 is never close-on-exec, so this descriptor would reach the child if the
  // runner did not shut it out. 57 is far from the low numbers that are handed out first.
  ASSERT_EQ(dup2(fd, 57), 57);
  close(fd);
  // The script looks at the shell's own descriptors. The closing echo also gives it exit status 0;
  // a loop ending in a failed test would exit with 1 and count as a failed command.
  write_vboxmanage(
      "for f in 3 4 5 6 7 8 9 57; do [ -e /proc/$$/fd/$f ] && echo leaked $f; done\necho end\n");
  VBOX_MACHINE vm;
  std::string output;
  EXPECT_EQ(vm.vbm_popen({"VBoxManage"}, output, 45), 0);
  EXPECT_EQ(output, "end\n");
  close(57);
}

TEST_F(SlotDirTest, HungCommandIsKilledWithEverythingItStarted) {
  // The background sleep writes its number to a file, so the test can look for it after the
  // command has been killed.
  write_vboxmanage("sleep 300 &\necho $! > child.pid\necho started\nsleep 300\n");
  VBOX_MACHINE vm;
  std::string output;
  auto start = std::chrono::steady_clock::now();
  int rc = vm.vbm_popen({"VBoxManage", "-q", "showvminfo"}, output, 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(rc, kErrTimeout);
  EXPECT_EQ(output, "started\n");
  EXPECT_LT(took, 10.0);
  pid_t child = atoi(read_file("child.pid").c_str());
  // A missing number reads as 0, and kill with 0 would signal the test's own process group.
  ASSERT_GT(child, 0);
  // The orphaned sleep was in the command's process group: gone, or a zombie
  // waiting for init.
  bool gone = false;
  // A killed process takes a moment to go, so this looks up to 100 times, 10 ms apart, about one
  // second in all.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    // The state letter follows the program name in parentheses. The last ")" is searched for
    // because the name may contain one itself.
    size_t paren = stat.rfind(')');
    gone = stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  if (!gone) kill(child, SIGKILL);
}

TEST_F(SlotDirTest, CommandThatClosesItsOutputIsStillHeldToItsLimit) {
  // Closing both streams gives the reader its end of file while the process lives on. The second
  // exec turns the shell itself into sleep, so the runner's direct child is what keeps running.
  write_vboxmanage("echo bye\nexec >&- 2>&-\nexec sleep 300\n");
  VBOX_MACHINE vm;
  std::string output;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vm.vbm_popen({"VBoxManage", "-q", "list", "vms"}, output, 1), kErrTimeout);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(output, "bye\n");
  EXPECT_LT(took, 10.0);
}

TEST_F(SlotDirTest, CommandThatLeavesABackgroundProcessReturnsWhenItEnds) {
  // Something started in the background keeps the output pipe open; the
  // command is complete once VBoxManage itself has ended.
  write_vboxmanage("sleep 30 &\necho $! > child.pid\necho launched\n");
  VBOX_MACHINE vm;
  std::string output;
  auto start = std::chrono::steady_clock::now();
  // Without a time limit, only the exit of the script can end this wait in time: the pipe stays
  // open for 30 seconds.
  EXPECT_EQ(vm.vbm_popen({"VBoxManage", "startvm"}, output, 0), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(output, "launched\n");
  EXPECT_LT(took, 10.0);
  pid_t child = atoi(read_file("child.pid").c_str());
  // A command that ends by itself does not have its group killed, so the test has to end the sleep
  // it left behind.
  if (child > 0) kill(child, SIGKILL);
}

TEST_F(SlotDirTest, RetriesRealRunsWithoutWaitingOnASimulatedClock) {
  write_vboxmanage("echo run >> runs.txt\necho 'locked (0x80bb0007)'\n");
  SIMULATED_CLOCK clock;
  // The clock's starting value is left to its default, so the waits are measured as a difference.
  double start = clock.now();
  VBOX_MACHINE vm;
  vm.context.clock = &clock;
  VBM_ARGS command = {"controlvm", "zoren_x", "pause"};
  std::string output;
  int rc = vm.vbm_command(command, output, "pause VM",
                          {.report_errors = false, .retry_failures = false});
  EXPECT_EQ(rc, kVbmSessionLocked);
  // The script counts its own runs, which shows that six real processes were started although the
  // 31 seconds of waiting were simulated.
  EXPECT_EQ(count_of(read_file("runs.txt"), "run\n"), 6);
  EXPECT_DOUBLE_EQ(clock.now() - start, 31.0);
  EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "\nExit Code: -2135228409\n"), 6);
}

// Against the simulated VirtualBox: what reaches VBoxManage, retries and
// the time limit.
TEST(RunnerWithSimulator, RetriesReachVBoxManageAsTheSameArguments) {
  SIM_HARNESS sim;
  sim.enter_slot();
  // The fault has to last through all six attempts; one that ended sooner would let a retry
  // succeed.
  ASSERT_TRUE(sim.write_scenario("fault fail code=0x80bb0007 times=0 controlvm\n"));
  SIMULATED_CLOCK clock;
  VBOX_MACHINE vm;
  vm.context.clock = &clock;
  // The blank in the VM name would split it in two if a shell took part. It must arrive whole, and
  // quoted in the replay file.
  VBM_ARGS command = {"controlvm", "zoren_x y", "pause"};
  std::string output;
  int rc = vm.vbm_command(command, output, "pause VM",
                          {.report_errors = false, .retry_failures = false});
  EXPECT_EQ(rc, kVbmSessionLocked);
  auto calls = sim.calls();
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls) {
    EXPECT_EQ(call, (VBM_ARGS{"VBoxManage", "-q", "controlvm", "zoren_x y", "pause"}));
  }
  EXPECT_EQ(count_of(read_file("vbox_replay.txt"), "VBoxManage -q controlvm 'zoren_x y' pause\n"),
            6);
}

TEST(RunnerWithSimulator, HungQueryIsCutOffAtItsLimit) {
  SIM_HARNESS sim;
  sim.enter_slot();
  ASSERT_TRUE(sim.write_scenario("fault hang seconds=60 showvminfo\n"));
  VBOX_MACHINE vm;
  VBM_ARGS command = {"showvminfo", "zoren_x", "--machinereadable"};
  std::string output;
  auto start = std::chrono::steady_clock::now();
  // The limit of 1 second is far below the hang of 60, so a result within 10 seconds can only come
  // from the cut.
  int rc = vm.vbm_command(
      command, output, "VM state",
      {.report_errors = false, .retry_failures = false, .timeout_seconds = 1, .trace = false});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(rc, kErrTimeout);
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(sim.calls().size(), 1u) << "a time-out is not retried without retry_failures";
  // The simulator is usable again at once: the hung call held no lock.
  command = {"--version"};
  EXPECT_EQ(vm.vbm_command(command, output, "version check", {.trace = false}), 0);
  EXPECT_EQ(output, "7.1.4r165100\n");
}

}  // namespace
