// Runs the built vmpilot in a temporary slot directory and checks what it
// prints and how it ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "driver/slot_dir_testutil.h"
#include "sim/sim_harness.h"
#include "testsupport/files.h"
#include "testsupport/run_command.h"

namespace {

using ::testing::HasSubstr;

// Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding the part twice
// still counts once.
int count_lines_with(const std::string& text, const std::string& part) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

struct RUN_RESULT {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string messages;  // standard error, and stderr.txt if it wrote one
};

// vmpilot in the simulated VirtualBox's slot directory, without a client
// (standalone).
class VmpilotProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.enter_slot(); }
  void write_file(const std::string& name, const std::string& content) {
    std::ofstream out(sim_.slot_dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // A file that can't be read gives "<missing>", which lets a test compare for absence; an empty
  // file gives an empty string instead.
  std::string read_file(const std::string& name) {
    std::string text;
    return try_read_file(sim_.slot_dir + "/" + name, text) ? text : "<missing>";
  }
  // How many VBoxManage calls had `command` as their first argument.
  int calls_of(const std::string& command) {
    int count = 0;
    // The command sits at index 2 of a recorded call, so shorter records are skipped before that
    // element is read.
    for (const auto& call : sim_.calls()) count += call.size() > 2 && call[2] == command;
    return count;
  }

  // The child does not change directory before execv, so with the variable unset the path is
  // resolved against the test's own current directory.
  static std::string binary() {
    const char* build = getenv("VMPILOT_BUILD_DIR");
    return std::string(build ? build : ".") + "/driver/vmpilot";
  }

  // Forks the program with its standard error on a pipe, reads that pipe to its end, reaps the
  // child and then appends stderr.txt. Standard output goes to /dev/null; run_to_stdout is there
  // for that. If the pipe can't be made, the result keeps its -1 and empty messages.
  RUN_RESULT run(const std::vector<std::string>& args = {}) {
    RUN_RESULT result;
    std::string program = binary();
    // Owns the characters argv points into. It is filled completely before any pointer is taken,
    // because growing the vector later could move the strings and leave argv dangling.
    std::vector<std::string> storage = {program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
      dup2(pipe_fds[1], 2);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output the child
      // copied from the test process, and 127 then shows up as the exit status.
      _exit(127);
    }
    // The parent has to drop its own write end: while it stays open, read would not report end of
    // file and the loop would run into the guard.
    close(pipe_fds[1]);
    // A guard against a hanging child, not a timing assertion.
    const int kGuardMilliseconds = 20000;
    struct pollfd wait_for = {pipe_fds[0], POLLIN, 0};
    char chunk[4096];
    bool hung = true;
    // The guard starts anew with each chunk, so it limits silence rather than total run time. When
    // the last write end closes, poll returns and read gives 0, which is the normal way out; a
    // timeout or poll error leaves hung set.
    while (poll(&wait_for, 1, kGuardMilliseconds) > 0) {
      ssize_t count = read(pipe_fds[0], chunk, sizeof(chunk));
      if (count <= 0) {
        hung = false;
        break;
      }
      result.messages.append(chunk, static_cast<size_t>(count));
    }
    close(pipe_fds[0]);
    if (hung) {
      // The kill has to come before waitpid, which would otherwise block on a child that is still
      // running.
      kill(child, SIGKILL);
      ADD_FAILURE() << "vmpilot did not end";
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    // Read after the child is reaped, so what it wrote is there. This method doesn't remove the
    // file beforehand; a test that runs the program several times in one slot has to do that
    // itself.
    std::string redirected = read_file("stderr.txt");
    if (redirected != "<missing>") result.messages += redirected;
    return result;
  }

  // vmpilot's standard output and exit status (-1: no normal exit).
  int run_to_stdout(const std::vector<std::string>& args, std::string& output) {
    // Arguments are joined by spaces without quoting, so this suits plain options only.
    std::string command = binary();
    for (const std::string& arg : args) command += " " + arg;
    return run_command(command, output);
  }

  SIM_HARNESS sim_;
};

// The duration of 720 s matters to the tests that save a run time of 721 s: one second past it,
// the program ends by itself with 197 and no VM is needed.
const char kJob[] =
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>512</memory_size_mb>\n"
    "  <job_duration>720</job_duration>\n"
    "  <minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
    "</vbox_job>\n";

TEST_F(VmpilotProcessTest, StartsWithBannerOffsetAndCheckpointInterval) {
  write_file("vbox_job.xml", kJob);
  write_file("vbox_checkpoint.txt", "721.000000 300.000000 0 0\n");
  RUN_RESULT run_result = run();
  const std::string& out = run_result.messages;
  std::string banner = find_logged_line(out, "vmpilot (7.5.26103): starting");
  EXPECT_EQ(banner.substr(log_prefix_length(banner)), " vmpilot (7.5.26103): starting") << out;
  std::string offset_line = find_logged_line(out, "Feature: Checkpoint interval offset (");
  ASSERT_NE(offset_line, "") << out;
  // The search starts behind the log prefix, so a parenthesis in the prefix can't be taken for
  // this one. From "(42 seconds)" it leaves "42 seconds)", where digits becomes 2 and the number
  // 42.
  std::string offset_text =
      offset_line.substr(offset_line.find('(', log_prefix_length(offset_line)) + 1);
  size_t digits = offset_text.find_first_not_of("0123456789");
  // These two checks stop the test before substr or stoi can throw: 0 means no number after the
  // parenthesis, npos means nothing follows the number.
  ASSERT_GT(digits, 0u) << offset_line;
  ASSERT_NE(digits, std::string::npos) << offset_line;
  EXPECT_EQ(offset_text.substr(digits), " seconds)") << offset_line;
  int offset = std::stoi(offset_text.substr(0, digits));
  // The exact offset is left open; any whole number of seconds from 0 to 599 passes.
  EXPECT_GE(offset, 0);
  EXPECT_LE(offset, 599);
  std::string interval = find_logged_line(out, "Detected: Minimum checkpoint interval (");
  EXPECT_EQ(interval.substr(log_prefix_length(interval)),
            " Detected: Minimum checkpoint interval (900.000000 seconds)")
      << out;
  // Banner, offset and interval come in this order.
  EXPECT_LT(out.find(banner), out.find(offset_line));
  EXPECT_LT(out.find(offset_line), out.find(interval));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("trickle")));
  std::string version = find_logged_line(out, "Detected: VirtualBox 7.1.4r165100");
  ASSERT_NE(version, "") << out;
  // Together with the next check this pins the VirtualBox version between the offset and the
  // interval.
  EXPECT_LT(out.find(offset_line), out.find(version));
  EXPECT_LT(out.find(version), out.find(interval));
  // Standalone: no client asked for a headless VM.
  EXPECT_NE(find_logged_line(out, "Detected: Headless Mode Disabled"), "") << out;
  EXPECT_EQ(run_result.exit_status, 197);
}

TEST_F(VmpilotProcessTest, MissingJobFileNamesTheResolvedPath) {
  RUN_RESULT run_result = run();
  EXPECT_THAT(run_result.messages, HasSubstr(" can't open job file vbox_job.xml\n"));
  EXPECT_THAT(run_result.messages, HasSubstr(" can't parse job file: -108\n"));
  // An exit status keeps only the low eight bits, so -108 arrives as 148. The other negative codes
  // are masked the same way.
  EXPECT_EQ(run_result.exit_status, kErrFopen & 0xff);
}

TEST_F(VmpilotProcessTest, SoftLinkJobFileNamesTheTarget) {
  // The job file here only points to another path. Nothing is created there, so the open fails on
  // the target and the message has to name it rather than vbox_job.xml.
  write_file("vbox_job.xml", "<soft_link>" + sim_.slot_dir + "/gone/job.xml</soft_link>\n");
  RUN_RESULT run_result = run();
  EXPECT_THAT(run_result.messages,
              HasSubstr(" can't open job file " + sim_.slot_dir + "/gone/job.xml\n"));
  EXPECT_EQ(run_result.exit_status, kErrFopen & 0xff);
}

TEST_F(VmpilotProcessTest, MalformedJobFileEndsWithItsCode) {
  // The root element is never closed, so the file opens but does not parse; -112 arrives as 144.
  write_file("vbox_job.xml", "<vbox_job><os_name>x</os_name>");
  RUN_RESULT run_result = run();
  EXPECT_THAT(run_result.messages, HasSubstr(" can't parse job file: -112\n"));
  EXPECT_EQ(run_result.exit_status, kErrXmlParse & 0xff);
}

// Refused before anything is built, as a malformed job file is: no
// modifyvm --memory '' retried in vain, and no VM left behind.
TEST_F(VmpilotProcessTest, JobWithoutMemorySizeEndsBeforeTheBuild) {
  // This XML is well formed, yet a missing memory size ends with the same code as a syntax error;
  // the log line naming memory_size_mb tells the two apart.
  write_file("vbox_job.xml", "<vbox_job>\n  <os_name>Linux26</os_name>\n</vbox_job>\n");
  RUN_RESULT run_result = run();
  EXPECT_EQ(run_result.exit_status, kErrXmlParse & 0xff);
  std::string log = read_file("stderr.txt");
  EXPECT_THAT(log, HasSubstr(" parse_job_file(): no memory_size_mb: "));
  EXPECT_THAT(log, HasSubstr(" can't parse job file: -112\n"));
  EXPECT_THAT(log, HasSubstr(" Job ended: job file unusable (unexpected XML tag or syntax); "
                             "exit status -112 (the client sees 144); "));
  EXPECT_EQ(calls_of("createvm") + calls_of("modifyvm"), 0);
  EXPECT_TRUE(sim_.registered_vms().empty());
}

TEST_F(VmpilotProcessTest, TrickleOptionIsAnnounced) {
  write_file("vbox_job.xml", kJob);
  // The finished run time makes the program end soon after start-up, by when the option has been
  // announced.
  write_file("vbox_checkpoint.txt", "721.000000 300.000000 0 0\n");
  RUN_RESULT run_result = run({"--trickle", "3600"});
  EXPECT_THAT(run_result.messages,
              HasSubstr(" Feature: Enabling trickle-ups (Interval: 3600.000000)\n"));
}

TEST_F(VmpilotProcessTest, SavedRunTimePastTheDurationExits197WithoutTouchingTheVm) {
  write_file("vbox_job.xml", kJob);
  write_file("vbox_checkpoint.txt", "721.000000 300.000000 0 0\n");
  RUN_RESULT run_result = run();
  EXPECT_EQ(run_result.exit_status, 197);
  EXPECT_EQ(calls_of("createvm") + calls_of("showvminfo") + calls_of("startvm"), 0);
  EXPECT_TRUE(sim_.registered_vms().empty());
  // Neither marker may exist: this end goes through neither a finish nor a temporary exit, and
  // shows only in the status.
  EXPECT_EQ(read_file("zoren_finish_called"), "<missing>");
  EXPECT_EQ(read_file("zoren_temporary_exit"), "<missing>");
}

TEST_F(VmpilotProcessTest, IncompatibleVirtualBoxIsRetriedLater) {
  write_file("vbox_job.xml", kJob);
  // Fatal on failure, since without the scenario the simulator would not report the old version
  // and the run would test something else.
  ASSERT_TRUE(sim_.write_scenario("version 4.3.0r1\n"));
  RUN_RESULT run_result = run();
  EXPECT_EQ(run_result.exit_status, 0);
  // The exit status is 0 here, so this marker is what shows a retry: the delay in seconds, the
  // reason, then the word notice.
  EXPECT_EQ(read_file("zoren_temporary_exit"),
            "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n");
  EXPECT_THAT(run_result.messages, ::testing::Not(HasSubstr("Minimum checkpoint interval")));
  // The slot lock is released on the way out.
  EXPECT_EQ(read_file("zoren_lockfile"), "<missing>");
}

// Reported into stderr.txt by the started API, and ended as a finish the
// client sees.
TEST_F(VmpilotProcessTest, OptionWithoutValueFinishesWithAnError) {
  write_file("vbox_job.xml", kJob);
  // The option is the last argument, so nothing follows it to serve as its value. -178 arrives as
  // 78.
  RUN_RESULT run_result = run({"--vmimage"});
  EXPECT_THAT(read_file("stderr.txt"),
              HasSubstr(" Option --vmimage needs a value; none was given.\n"));
  EXPECT_THAT(run_result.messages, HasSubstr("called zoren_finish(-178)"));
  EXPECT_EQ(run_result.exit_status, kErrInvalidParameter & 0xff);
  // The end comes before the banner, and VBoxManage has not even been asked for its version.
  EXPECT_THAT(run_result.messages, ::testing::Not(HasSubstr("starting")));
  EXPECT_EQ(calls_of("--version"), 0);
}

// Every end of the start-up writes its closing line into stderr.txt.
TEST_F(VmpilotProcessTest, StartUpEndsWriteTheirClosingLine) {
  // One row per way to end: the files and arguments to set up, then the status and closing line to
  // expect. Fields left nullptr mean the file is absent, which differs from an empty one.
  struct CASE {
    const char* name;
    const char* job;         // nullptr: no job file
    const char* checkpoint;  // vbox_checkpoint.txt, nullptr: none
    const char* scenario;    // simulator scenario, nullptr: none
    std::vector<std::string> args;
    int exit_status;
    const char* closing_line;
  };
  const CASE cases[] = {
      {"already complete",
       kJob,
       "721.000000 300.000000 0 0\n",
       nullptr,
       {},
       197,
       " Job ended: job already complete (run time 721 s is past the job duration of 720 s); "
       "exit status 197; run time 721 s; CPU time 300 s; 0 checkpoints\n"},
      {"no job file",
       nullptr,
       nullptr,
       nullptr,
       {},
       kErrFopen & 0xff,
       " Job ended: job file unusable (fopen() failed); exit status -108 (the client sees 148); "},
      {"malformed job file",
       "<vbox_job><os_name>x</os_name>",
       nullptr,
       nullptr,
       {},
       kErrXmlParse & 0xff,
       " Job ended: job file unusable (unexpected XML tag or syntax); exit status -112 (the client "
       "sees 144); "},
      {"option without value",
       kJob,
       nullptr,
       nullptr,
       {"--vmimage"},
       kErrInvalidParameter & 0xff,
       " Job ended: command line unusable; exit status -178 (the client sees 78); "},
      {"incompatible version",
       kJob,
       nullptr,
       "version 4.3.0r1\n",
       {},
       0,
       " Job ended: incompatible VirtualBox version (4.3.0r1); restart in 86400 s; exit status "
       "0; "},
  };
  for (const CASE& c : cases) {
    // All cases share one slot, so leftovers are removed first. The 721 s checkpoint of the first
    // case would otherwise still be there for the later ones that use the same job. In the first
    // round there may be nothing to remove, so the results are ignored.
    unlink((sim_.slot_dir + "/stderr.txt").c_str());
    unlink((sim_.slot_dir + "/vbox_job.xml").c_str());
    unlink((sim_.slot_dir + "/vbox_checkpoint.txt").c_str());
    if (c.job) write_file("vbox_job.xml", c.job);
    if (c.checkpoint) write_file("vbox_checkpoint.txt", c.checkpoint);
    // Written in every round, empty if the case has none, so that a scenario from an earlier case
    // doesn't carry over.
    ASSERT_TRUE(sim_.write_scenario(c.scenario ? c.scenario : ""));
    RUN_RESULT run_result = run(c.args);
    EXPECT_EQ(run_result.exit_status, c.exit_status) << c.name;
    std::string log = read_file("stderr.txt");
    // Exactly one: a missing closing line fails, and so does an end that is reported twice.
    EXPECT_EQ(count_lines_with(log, "Job ended: "), 1) << c.name << "\n" << log;
    // A substring match, because several expected lines stop at "; " and leave the rest of the
    // line open.
    EXPECT_THAT(log, HasSubstr(c.closing_line)) << c.name;
  }
}

// For a person at a terminal: printed before anything starts, so the slot
// is left as it was; anywhere but alone they are ignored as before.
TEST_F(VmpilotProcessTest, HelpAndVersionTouchNothing) {
  struct CASE {
    std::vector<std::string> args;
    const char* output;
  };
  const CASE cases[] = {
      {{"--help"}, "Usage: vmpilot [--trickle SECONDS]"},
      {{"--version"}, "vmpilot 7.5.26103\n"},
  };
  for (const CASE& c : cases) {
    std::string output;
    int status = run_to_stdout(c.args, output);
    EXPECT_EQ(status, 0) << c.args[0];
    // rfind with position 0 can match only at the very start, so this is a prefix test; the help
    // text may go on after its usage line.
    EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
    EXPECT_EQ(read_file("stderr.txt"), "<missing>") << c.args[0];
    EXPECT_EQ(read_file("zoren_lockfile"), "<missing>");
    EXPECT_TRUE(sim_.calls().empty());
  }
  // The job is written only now, so the runs above also show that the two options work without a
  // job file.
  write_file("vbox_job.xml", kJob);
  write_file("vbox_checkpoint.txt", "721.000000 300.000000 0 0\n");
  // With other arguments beside it, --version no longer prints and exits: the run starts normally,
  // logs its banner and ends with 197 for the saved 721 s.
  RUN_RESULT not_alone = run({"--trickle", "5", "--version"});
  EXPECT_EQ(not_alone.exit_status, 197);
  EXPECT_THAT(read_file("stderr.txt"), HasSubstr("vmpilot (7.5.26103): starting"));
}

}  // namespace
