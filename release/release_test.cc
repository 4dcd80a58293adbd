// Checks the vmpilot executable of this build the way it is shipped: its
// ELF class, the shared libraries it still needs, the two symbols it
// exports, that it starts, and that an install stages vmpilot alone.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The command's standard output (and error, with 2>&1 in `command`) and
// its exit status, -1 when it did not exit normally.
struct COMMAND_RESULT {
  std::string output;
  int status = -1;
};

// Makes the shell take the text as one literal word. A single quote can't stand inside single
// quotes, so it closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

// The status stays -1 when the pipe can't be opened, pclose() fails or a signal ended the shell.
COMMAND_RESULT run_shell(const std::string& command) {
  COMMAND_RESULT result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, count);
  // The output has been read to its end by now; closing the pipe earlier could stop the command
  // with SIGPIPE.
  int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

// readelf of the vmpilot binary; fails the test when readelf cannot run.
std::string readelf(const std::string& options) {
  // LC_ALL=C keeps the English words that the callers search for, and -W keeps long entries on one
  // line. The options go in unquoted, so they must be plain words.
  COMMAND_RESULT result =
      run_shell("LC_ALL=C readelf -W " + options + " " + shell_quoted(VMPILOT_BINARY) + " 2>&1");
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. Callers go on with
  // whatever was printed.
  EXPECT_EQ(result.status, 0) << "readelf " << options << ": " << result.output;
  return result.output;
}

// The NEEDED entries of the dynamic section.
std::vector<std::string> needed_libraries() {
  std::vector<std::string> needed;
  for (const std::string& line : lines_of(readelf("-d"))) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    // A line ending in "[libm.so.6]" yields libm.so.6. Without an opening bracket both searches
    // give npos and the line is skipped.
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      needed.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return needed;
}

// One defined symbol of the dynamic symbol table.
struct DYNAMIC_SYMBOL {
  std::string type;  // FUNC, OBJECT, ...
  std::string bind;  // GLOBAL, WEAK, ...
  long size = 0;
};

// Defined symbols of the dynamic symbol table by name (version suffix cut).
std::vector<std::pair<std::string, DYNAMIC_SYMBOL>> defined_dynamic_symbols() {
  std::vector<std::pair<std::string, DYNAMIC_SYMBOL>> symbols;
  // Columns: Num: Value Size Type Bind Vis Ndx Name
  for (const std::string& line : lines_of(readelf("--dyn-syms"))) {
    std::vector<std::string> words = words_of(line);
    // Symbol rows start with a number and a colon. Rows without a name, such as entry 0, have
    // fewer than eight words and drop out here.
    if (words.size() < 8 || words[0].empty() || words[0].back() != ':') continue;
    // The heading row also has eight words and starts with "Num:", so it is told apart by its
    // "Ndx" column. UND marks symbols that the binary imports.
    if (words[6] == "UND" || words[6] == "Ndx") continue;
    DYNAMIC_SYMBOL symbol;
    // Base 0 reads decimal and 0x sizes alike: 4096 and 0x1000 both give 4096.
    symbol.size = strtol(words[2].c_str(), nullptr, 0);
    symbol.type = words[3];
    symbol.bind = words[4];
    std::string name = words[7];
    // Without an '@' find() gives npos, and substr() keeps the whole name.
    name = name.substr(0, name.find('@'));
    symbols.emplace_back(name, symbol);
  }
  return symbols;
}

// Highest "GLIBC_x.y" that the binary asks for, "" when none.
std::string highest_glibc_version() {
  std::string highest;
  // Versions are compared as numbers, because as text "2.9" would sort above "2.34". Starting at
  // -1 lets the first version found win.
  int highest_major = -1, highest_minor = -1;
  std::string text = readelf("-V");
  for (size_t at = text.find("GLIBC_"); at != std::string::npos; at = text.find("GLIBC_", at + 1)) {
    int major = 0, minor = 0;
    // Names without two numbers, such as GLIBC_PRIVATE, are skipped. A third number is not read,
    // so GLIBC_2.2.5 counts as 2.2.
    if (sscanf(text.c_str() + at, "GLIBC_%d.%d", &major, &minor) != 2) continue;
    if (major > highest_major || (major == highest_major && minor > highest_minor)) {
      highest_major = major;
      highest_minor = minor;
      highest = "GLIBC_" + std::to_string(major) + "." + std::to_string(minor);
    }
  }
  return highest;
}

// readelf prints this line for a program that asks for a dynamic loader, which a fully static one
// does not.
bool has_interpreter() {
  return readelf("-l").find("Requesting program interpreter") != std::string::npos;
}

TEST(ReleaseBinaryTest, ElfClassAndMachineMatchTheBuild) {
  std::string header = readelf("-h");
  // The test's own pointer size stands for the build's, so test and vmpilot must be compiled for
  // the same target.
  if (sizeof(void*) == 4) {
    EXPECT_NE(header.find("ELF32"), std::string::npos) << header;
    EXPECT_NE(header.find("Intel 80386"), std::string::npos) << header;
  } else {
    EXPECT_NE(header.find("ELF64"), std::string::npos) << header;
    EXPECT_NE(header.find("X86-64"), std::string::npos) << header;
  }
}

TEST(ReleaseBinaryTest, ExportsTheSignalHandlerAndTheFailedFileName) {
  // Checks inside the loop run just for symbols that are found; these flags make a missing symbol
  // fail as well.
  bool handler = false, failed_file = false;
  for (const auto& [name, symbol] : defined_dynamic_symbols()) {
    if (name == "zoren_catch_signal") {
      handler = true;
      EXPECT_EQ(symbol.type, "FUNC");
      EXPECT_EQ(symbol.bind, "GLOBAL");
    } else if (name == "zoren_failed_file") {
      failed_file = true;
      EXPECT_EQ(symbol.type, "OBJECT");
      EXPECT_EQ(symbol.bind, "GLOBAL");
      // Changing the size of this buffer in vmpilot needs the same change here.
      EXPECT_EQ(symbol.size, 4096);
    }
  }
  EXPECT_TRUE(handler) << readelf("--dyn-syms");
  EXPECT_TRUE(failed_file) << readelf("--dyn-syms");
}

TEST(ReleaseBinaryTest, NeedsNoRuntimeThatAVolunteerMayLack) {
  if (!VMPILOT_STATIC_RUNTIME && !VMPILOT_FULLY_STATIC) {
    GTEST_SKIP() << "not a release build (VMPILOT_STATIC_RUNTIME or VMPILOT_FULLY_STATIC)";
  }
  std::vector<std::string> needed = needed_libraries();
  std::string glibc = highest_glibc_version();
  // Printed before the checks, so the log shows the figures of a passing build too. With a static
  // runtime the glibc version is reported but not limited.
  printf("vmpilot needs: %zu shared libraries, highest glibc symbol version %s\n", needed.size(),
         glibc.empty() ? "none" : glibc.c_str());
  if (VMPILOT_FULLY_STATIC) {
    for (const std::string& library : needed) ADD_FAILURE() << "needs " << library;
    EXPECT_FALSE(has_interpreter()) << readelf("-l");
    EXPECT_EQ(glibc, "");
    return;
  }
  // Just the C library, its math part and the 32-bit and 64-bit loaders may remain; a dependency
  // on libstdc++.so.6, for example, fails the test.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux.so.2",
                                         "ld-linux-x86-64.so.2"};
  for (const std::string& library : needed) {
    EXPECT_TRUE(allowed.count(library)) << "needs " << library;
  }
}

// Gives each test its own scratch directory. The two aliases below reuse it under separate suite
// names.
class ScratchDirTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no path is ever built from an empty
  // directory name.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  TEMP_DIR scratch_{"vmpilot-release"};
  // Copied from scratch_, which must therefore stay declared before it.
  const std::string dir = scratch_.path;
};

using ReleaseRunTest = ScratchDirTest;

TEST_F(ReleaseRunTest, StartsAndReportsTheMissingJobFile) {
  // The program runs inside this directory, and both home variables point into the scratch
  // directory too, away from the user's own VirtualBox settings.
  std::string slot = dir + "/slot";
  std::string home = dir + "/home";
  fs::create_directories(slot);
  fs::create_directories(home);
  // The simulated VirtualBox stands in for VBoxManage, so that the start-up
  // gets as far as the job file.
  COMMAND_RESULT result =
      run_shell("cd " + shell_quoted(slot) +
                " && env PATH=" + shell_quoted(std::string(SIM_BIN_DIR) + ":/usr/bin:/bin") +
                " HOME=" + shell_quoted(home) + " VBOX_USER_HOME=" + shell_quoted(home + "/vbox") +
                " " + shell_quoted(VMPILOT_BINARY) + " </dev/null 2>&1");
  std::string messages = result.output;
  // Messages may arrive on the pipe or in this file in the working directory, so both are joined
  // before the search.
  std::string redirected = slot + "/stderr.txt";
  if (FILE* file = fopen(redirected.c_str(), "r")) {
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof(chunk), file)) > 0) messages.append(chunk, count);
    fclose(file);
  }
  EXPECT_NE(messages.find(" vmpilot (7.5.26103): starting\n"), std::string::npos) << messages;
  EXPECT_NE(messages.find(" can't open job file vbox_job.xml\n"), std::string::npos) << messages;
  // An exit status keeps the low eight bits, so -108 arrives as 256 - 108 = 148.
  EXPECT_EQ(result.status, -108 & 0xff) << messages;
}

using ReleaseInstallTest = ScratchDirTest;

TEST_F(ReleaseInstallTest, StagedInstallHoldsVmpilotAlone) {
  // DESTDIR is put in front of the prefix, so the files land in stage/opt/vmpilot and not in the
  // real /opt.
  std::string stage = dir + "/stage";
  COMMAND_RESULT result =
      run_shell("DESTDIR=" + shell_quoted(stage) + " " + shell_quoted(CMAKE_COMMAND) +
                " --install " + shell_quoted(VMPILOT_BUILD_DIR) + " --prefix /opt/vmpilot 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;

  std::vector<std::string> installed;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(stage)) {
    // Directories are left out, so the list holds whatever else was installed, with paths relative
    // to the stage.
    if (!entry.is_directory()) installed.push_back(fs::relative(entry.path(), stage).string());
  }
  EXPECT_EQ(installed, std::vector<std::string>{"opt/vmpilot/bin/vmpilot"}) << result.output;

  std::string copy = stage + "/opt/vmpilot/bin/vmpilot";
  EXPECT_EQ(access(copy.c_str(), X_OK), 0);
  std::error_code error;
  // Compares sizes, not contents.
  EXPECT_EQ(fs::file_size(copy, error), fs::file_size(VMPILOT_BINARY, error));
}

}  // namespace
