/*
 * Runs small job files through make_command_plan against the simulated VBoxManage and compares the
 * resulting phases, shell lines, ports and end text with what is expected. The helpers build a
 * baseline host, wrap a job body in its root element and replace the machine name by "VM", so that
 * commands can be compared literally. Two tables drive the parameterized tests, one for hardware
 * acceleration and one for the phase in which a plan stops. The other tests cover quoting,
 * placeholders, repeatability, and what planning does to PATH and the working directory.
 */
#include "tools/command_plan.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "testsupport/scoped_env.h"
#include "testsupport/working_dir.h"
#include "tools/check_testutil.h"
#include "vm/vbm_runner.h"

namespace {

// The baseline that tests copy and then change field by field. "vmx" among the features is what
// lets an Ubuntu_64 job build; the rows of kHosts with neither "vmx" nor "svm" show it failing.
// The extension pack stays off, so a test that expects a remote desktop has to turn it on.
PLAN_HOST modern_host() {
  PLAN_HOST host;
  host.init_data.major_version = 7;
  host.init_data.minor_version = 24;
  host.init_data.ncpus = 2;
  strcpy(host.init_data.host_info.p_features, "fpu vmx sse2");
  strcpy(host.init_data.result_name, "plan_test_0");
  // PlainDiskJobBuildsStartsCheckpointsAndRemoves expects this same text back as
  // plan.hypervisor_version, so the two must change together.
  host.vbox_version = "5.2.44r139111";
  return host;
}

// A return of 0 says only that a plan was made, not that the job got through its phases; callers
// still have to look at plan.result. The check is an EXPECT because GoogleTest's ASSERT macros
// can't be used in a function that returns a value.
COMMAND_PLAN plan_for(const std::string& body, const PLAN_HOST& host) {
  COMMAND_PLAN plan;
  EXPECT_EQ(make_command_plan("<vbox_job>\n" + body + "</vbox_job>\n", host, test_sim_dir(), plan),
            0);
  return plan;
}

// Returns a pointer into plan.phases, so it is good only while the plan lives and its phases are
// unchanged. It is null when no phase has the name, which callers rule out with ASSERT_NE before
// they dereference it.
const PLAN_PHASE* phase(const COMMAND_PLAN& plan, const std::string& name) {
  for (const PLAN_PHASE& p : plan.phases) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Keeps the order of the plan, so comparing the result with a list checks the sequence of the
// phases as well as their presence.
std::vector<std::string> phase_names(const COMMAND_PLAN& plan) {
  std::vector<std::string> names;
  for (const PLAN_PHASE& p : plan.phases) names.push_back(p.name);
  return names;
}

// Every command of the plan with the machine name replaced by "VM".
std::vector<std::string> commands_of(const PLAN_PHASE& p) {
  std::vector<std::string> out;
  // The line is taken by value because the replacement below edits it; the plan itself keeps its
  // real machine names.
  for (std::string line : p.commands) {
    // The machine name is "zoren_" and 16 hexadecimal digits.
    for (size_t at = line.find("zoren_"); at != std::string::npos;
         at = line.find("zoren_", at + 1)) {
      // Skips the six characters of "zoren_", then moves to the first character that is not a
      // hexadecimal digit. An underscore ends the run, which is how the name of the bandwidth
      // group becomes "VM_net".
      size_t end = at + 6;
      while (end < line.size() && isxdigit(static_cast<unsigned char>(line[end]))) ++end;
      // 22 is the 6 characters of the prefix plus 16 digits. A snapshot name such as "zoren_1800"
      // is only 10 characters long and stays as it is, which the checkpoint test relies on.
      if (end - at == 22) line.replace(at, end - at, "VM");
    }
    out.push_back(line);
  }
  return out;
}

// Compares whole lines after the machine name has been replaced, so the wanted text has to say
// "VM".
bool has_line(const PLAN_PHASE& p, const std::string& wanted) {
  for (const std::string& line : commands_of(p)) {
    if (line == wanted) return true;
  }
  return false;
}

bool mentions(const COMMAND_PLAN& plan, const std::string& part) {
  for (const PLAN_PHASE& p : plan.phases) {
    for (const std::string& line : p.commands) {
      if (line.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(CommandPlanTest, PlainDiskJobBuildsStartsCheckpointsAndRemoves) {
  COMMAND_PLAN plan = plan_for(
      "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
      "<minimum_checkpoint_interval>1800</minimum_checkpoint_interval>\n",
      modern_host());
  ASSERT_EQ(plan.result, 0) << plan.log;
  EXPECT_EQ(plan.hypervisor_version, "5.2.44r139111");
  std::vector<std::string> names = {"detect",        "build and start", "online",
                                    "byte counters", "checkpoint",      "remove"};
  EXPECT_EQ(phase_names(plan), names);
  const PLAN_PHASE* build = phase(plan, "build and start");
  ASSERT_NE(build, nullptr);
  // The entire phase is compared, so an added, missing or reordered command fails the test. The
  // job asks for no network, and its adapter is expected with the cable disconnected. showvminfo
  // appears twice: before createvm and again just before startvm.
  std::vector<std::string> expected = {
      "VBoxManage -q showvminfo VM --machinereadable",
      "VBoxManage -q showhdinfo \"$SLOT\"/vm_image.vdi",
      "VBoxManage -q createvm --name VM --basefolder \"$SLOT\" --ostype Linux26 --register",
      "VBoxManage -q modifyvm VM --description plan_test_0",
      "VBoxManage -q modifyvm VM --cpus 2",
      "VBoxManage -q modifyvm VM --memory 512",
      "VBoxManage -q modifyvm VM --acpi on --ioapic on",
      "VBoxManage -q modifyvm VM --boot1 disk --boot2 dvd --boot3 none --boot4 none",
      "VBoxManage -q modifyvm VM --nic1 nat --natdnsproxy1 on --cableconnected1 off",
      "VBoxManage -q modifyvm VM --usb off",
      "VBoxManage -q modifyvm VM --uart1 off --uart2 off",
      "VBoxManage -q modifyvm VM --lpt1 off --lpt2 off",
      "VBoxManage -q modifyvm VM --audio none",
      "VBoxManage -q modifyvm VM --clipboard disabled",
      "VBoxManage -q modifyvm VM --draganddrop disabled",
      "VBoxManage -q storagectl VM --name 'Hard Disk Controller' --add ide --controller PIIX4 "
      "--hostiocache off",
      "VBoxManage -q storageattach VM --storagectl 'Hard Disk Controller' --port 0 --device 0 "
      "--type hdd --setuuid '' --medium \"$SLOT\"/vm_image.vdi",
      "VBoxManage -q bandwidthctl VM add VM_net --type network --limit 1024G",
      "VBoxManage -q showvminfo VM --machinereadable",
      "VBoxManage -q startvm VM --type headless",
  };
  EXPECT_EQ(commands_of(*build), expected);
  const PLAN_PHASE* checkpoint = phase(plan, "checkpoint");
  ASSERT_NE(checkpoint, nullptr);
  // Looks for one line and not the full list, so the phase may hold other commands around the
  // snapshot. The digits of the name are the same as the job's minimum_checkpoint_interval, 1800.
  EXPECT_TRUE(has_line(*checkpoint, "VBoxManage -q snapshot VM take zoren_1800"))
      << testing::PrintToString(commands_of(*checkpoint));
  const PLAN_PHASE* remove = phase(plan, "remove");
  ASSERT_NE(remove, nullptr);
  // Both lines are needed for the removal: one unregisters the machine, the other closes the disk
  // image in the slot.
  EXPECT_TRUE(has_line(*remove, "VBoxManage -q unregistervm VM --delete"));
  EXPECT_TRUE(has_line(*remove, "VBoxManage -q closemedium disk \"$SLOT\"/vm_image.vdi --delete"));
}

TEST(CommandPlanTest, NetworkFloppyDesktopAndIsoJob) {
  PLAN_HOST host = modern_host();
  // Without the extension pack the remote desktop would stay off and plan.desktop_port would be 0,
  // as RemoteDesktopNeedsTheExtensionPack shows.
  host.extension_pack = true;
  COMMAND_PLAN plan = plan_for(
      "<os_name>Ubuntu_64</os_name><memory_size_mb>2048</memory_size_mb>\n"
      "<enable_network/><enable_floppyio/><enable_remotedesktop/>\n"
      "<enable_isocontextualization/><enable_cache_disk/><enable_shared_directory/>\n"
      "<pf_guest_port>80</pf_guest_port>\n"
      "<port_forward><host_port>2222</host_port><guest_port>22</guest_port>"
      "<is_remote>1</is_remote></port_forward>\n",
      host);
  ASSERT_EQ(plan.result, 0) << plan.log;
  ASSERT_NE(plan.web_port, 0);
  ASSERT_NE(plan.desktop_port, 0);
  const PLAN_PHASE* build = phase(plan, "build and start");
  ASSERT_NE(build, nullptr);
  // Only the relative order of these lines is required; other commands may stand between them. The
  // three SATA ports of the controller go to the context ISO (0), the cache disk (1) and the guest
  // additions (2). The forward marked is_remote has an empty host address, while the one from
  // pf_guest_port is bound to 127.0.0.1.
  std::vector<std::string> in_order = {
      "VBoxManage -q storagectl VM --name 'Hard Disk Controller' --add sata --controller "
      "IntelAHCI --hostiocache off --portcount 3",
      "VBoxManage -q storagectl VM --name 'Floppy Controller' --add floppy",
      "VBoxManage -q storageattach VM --storagectl 'Hard Disk Controller' --port 0 --device 0 "
      "--type dvddrive --medium \"$SLOT\"/vm_isocontext.iso",
      "VBoxManage -q storageattach VM --storagectl 'Hard Disk Controller' --port 2 --device 0 "
      "--type dvddrive --medium \"$GUEST_ADDITIONS_ISO\"",
      "VBoxManage -q storageattach VM --storagectl 'Hard Disk Controller' --port 1 --device 0 "
      "--type hdd --setuuid '' --medium \"$SLOT\"/vm_cache.vdi",
      "VBoxManage -q storageattach VM --storagectl 'Floppy Controller' --port 0 --device 0 "
      "--medium \"$SLOT\"/vm_floppy_0.img",
      "VBoxManage -q modifyvm VM --natpf1 ,tcp,,2222,,22",
      // The ports chosen free differ from run to run: placeholders stand for them.
      "VBoxManage -q modifyvm VM --natpf1 ,tcp,127.0.0.1,\"$PORT1\",,80",
      "VBoxManage -q modifyvm VM --vrde on --vrdeextpack default --vrdeauthlibrary default "
      "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport \"$PORT2\"",
      "VBoxManage -q sharedfolder add VM --name shared --hostpath \"$SLOT\"/shared",
      "VBoxManage -q startvm VM --type headless",
  };
  std::vector<std::string> lines = commands_of(*build);
  // Walks the phase once and compares each line only with the next expected one. An expected line
  // that comes too early is not counted, so next reaches the size of the list only if the lines
  // appear in this order.
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < in_order.size() && line == in_order[next]) ++next;
  }
  // On failure next is the index of the first line not found in its place, which is the one worth
  // printing; the min keeps that index inside the vector.
  EXPECT_EQ(next, in_order.size())
      << "missing: " << in_order[std::min(next, in_order.size() - 1)] << "\n"
      << testing::PrintToString(lines);
  EXPECT_FALSE(mentions(plan, "vm_image.vdi --")) << "the disk image is never attached";
  EXPECT_FALSE(mentions(plan, "--hwvirtex off"));
}

// One host and guest combination with the outcome of its plan. The client numbers complete the
// major version 7 of modern_host, so 2 and 16 mean client 7.2.16.
struct HOST_CASE {
  const char* name;
  const char* os_name;
  const char* features;
  int client_minor, client_release;
  double ncpus;
  int result;             // of the plan
  bool acceleration_off;  // "--hwvirtex off" is run
};

// Where acceleration can't be used, a 64-bit guest makes the plan fail and a 32-bit one runs with
// "--hwvirtex off". The one-CPU rows pin the client version at which this changes: 7.2.16 counts
// as unable even with "vmx" or "svm", while 7.2.17 with "svm" builds a 64-bit guest without the
// switch.
const HOST_CASE kHosts[] = {
    {"SixtyFourBitWithoutVtx", "Ubuntu_64", "fpu sse2", 24, 0, 2, kErrInvalidParameter, false},
    {"SixtyFourBitUnderHypervisor", "Ubuntu_64", "vmx hypervisor", 24, 0, 2, kErrInvalidParameter,
     false},
    {"SixtyFourBitOldClientOneCpu", "Ubuntu_64", "vmx", 2, 16, 1, kErrInvalidParameter, false},
    {"ThirtyTwoBitWithoutVtx", "Linux26", "fpu sse2", 24, 0, 2, 0, true},
    {"ThirtyTwoBitOldClientOneCpu", "Linux26", "svm", 2, 16, 1, 0, true},
    {"SixtyFourBitWithVtx", "Ubuntu_64", "svm", 2, 17, 1, 0, false},
};

class PlanHostTest : public ::testing::TestWithParam<HOST_CASE> {};

TEST_P(PlanHostTest, AccelerationFollowsTheHost) {
  const HOST_CASE& c = GetParam();
  PLAN_HOST host = modern_host();
  strcpy(host.init_data.host_info.p_features, c.features);
  host.init_data.minor_version = c.client_minor;
  host.init_data.release = c.client_release;
  host.init_data.ncpus = c.ncpus;
  COMMAND_PLAN plan = plan_for(
      std::string("<os_name>") + c.os_name + "</os_name><memory_size_mb>256</memory_size_mb>\n",
      host);
  EXPECT_EQ(plan.result, c.result) << plan.log;
  EXPECT_EQ(mentions(plan, "--hwvirtex off"), c.acceleration_off);
  // A refused job has to stop before the machine is started, so startvm may appear only in the
  // rows with result 0.
  EXPECT_EQ(mentions(plan, "startvm"), c.result == 0);
  if (c.result != 0) {
    EXPECT_EQ(plan.failed_phase, "build and start");
  }
}

// The row's name becomes part of the test's name. GoogleTest wants such names unique and made of
// letters and digits, so a new row must not use spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Hosts, PlanHostTest, ::testing::ValuesIn(kHosts),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing extension pack does not fail the job: the plan asks VirtualBox for its packs, leaves
// the remote desktop off and chooses no port for it.
TEST(CommandPlanTest, RemoteDesktopNeedsTheExtensionPack) {
  COMMAND_PLAN plan = plan_for(
      "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><enable_remotedesktop/>\n",
      modern_host());
  ASSERT_EQ(plan.result, 0) << plan.log;
  EXPECT_TRUE(mentions(plan, "list extpacks"));
  EXPECT_FALSE(mentions(plan, "--vrde on"));
  EXPECT_EQ(plan.desktop_port, 0);
}

TEST(CommandPlanTest, MissingSimulatorIsReported) {
  SCRATCH_DIR dir;
  COMMAND_PLAN plan;
  // The scratch directory is empty, so no simulator is found in it. The error is the return value
  // of the call, not plan.result, because no plan gets made.
  EXPECT_EQ(make_command_plan("<vbox_job></vbox_job>", modern_host(), dir.path, plan), kErrFopen);
}

TEST(CommandPlanTest, PlanLeavesEnvironmentAndDirectoryAsTheyWere) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  const char* path = getenv("PATH");
  // The value is copied because the pointer from getenv may no longer hold the old text once the
  // environment is changed, and planning does change PATH. An unset PATH is compared as an empty
  // string.
  std::string path_before = path ? path : "";
  plan_for("<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>\n", modern_host());
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  path = getenv("PATH");
  EXPECT_EQ(path_before, path ? path : "");
}

struct QUOTE_CASE {
  std::vector<std::string> args;
  const char* line;
};

TEST(CommandPlanTest, CommandLinesQuoteAndNameTheSlot) {
  const std::string slot = "/tmp/s lot";
  // The program is reduced to its base name. The slot becomes "$SLOT" in double quotes, so the
  // shell expands it without splitting at spaces, and the rest of the path is quoted on its own
  // when it needs it. "$HOME" in a description stays in single quotes and is not expanded. The
  // last row begins with the slot's text but continues with "x" instead of "/", so it is a
  // different directory and is left alone.
  const QUOTE_CASE cases[] = {
      {{"/sim/bin/VBoxManage", "-q", "--version"}, "VBoxManage -q --version"},
      {{"VBoxManage", "--basefolder", slot}, "VBoxManage --basefolder \"$SLOT\""},
      {{"VBoxManage", "--medium", slot + "/a b.vdi"}, "VBoxManage --medium \"$SLOT\"'/a b.vdi'"},
      {{"VBoxManage", "--medium", "/iso/additions.iso"},
       "VBoxManage --medium \"$GUEST_ADDITIONS_ISO\""},
      {{"VBoxManage", "--setuuid", ""}, "VBoxManage --setuuid ''"},
      {{"VBoxManage", "--description", "it's $HOME"}, "VBoxManage --description 'it'\\''s $HOME'"},
      {{"VBoxManage", "--medium", slot + "x/y"}, "VBoxManage --medium '/tmp/s lotx/y'"},
  };
  for (const QUOTE_CASE& c : cases) {
    EXPECT_EQ(plan_command_line(c.args, slot, "/iso/additions.iso"), c.line);
  }
}

TEST(CommandPlanTest, PlaceholdersStandForWhatDiffersFromRunToRun) {
  // The third member is left out for the port and the snapshot, so as_directory is false for them;
  // only the slot may also match as the start of a longer path.
  const std::vector<PLAN_SUBSTITUTION> subs = {
      {"/tmp/slot", "SLOT", true},
      {"40123", "PORT1"},
      {"0b5c9e2a-1f3d-4e6a-9b7c-2d8e4f6a1b3c", "SNAPSHOT1"}};
  // 40123 is replaced between commas and as a whole argument, but not inside 401234, where another
  // digit follows it. The last row shows a replaced directory next to a remainder whose apostrophe
  // needs quoting.
  const QUOTE_CASE cases[] = {
      {{"VBoxManage", "--natpf1", ",tcp,127.0.0.1,40123,,80"},
       "VBoxManage --natpf1 ,tcp,127.0.0.1,\"$PORT1\",,80"},
      {{"VBoxManage", "--vrdeport", "40123"}, "VBoxManage --vrdeport \"$PORT1\""},
      // A number inside a longer one is not the port.
      {{"VBoxManage", "--limit", "401234"}, "VBoxManage --limit 401234"},
      {{"VBoxManage", "snapshot", "vm", "delete", "0b5c9e2a-1f3d-4e6a-9b7c-2d8e4f6a1b3c"},
       "VBoxManage snapshot vm delete \"$SNAPSHOT1\""},
      {{"VBoxManage", "--medium", "/tmp/slot/it's.vdi"},
       "VBoxManage --medium \"$SLOT\"'/it'\\''s.vdi'"},
  };
  for (const QUOTE_CASE& c : cases) EXPECT_EQ(plan_command_line(c.args, subs), c.line);
}

// Flattens what must repeat between runs into one text. The port fields and the log are left out,
// because the free ports chosen may differ from run to run.
std::string whole_plan(const COMMAND_PLAN& plan) {
  std::string text;
  for (const PLAN_PLACEHOLDER& p : plan.placeholders) text += p.name + ": " + p.meaning + "\n";
  for (const PLAN_PHASE& p : plan.phases) {
    text += "# " + p.name + "\n";
    for (const std::string& line : p.commands) text += line + "\n";
  }
  return text;
}

TEST(CommandPlanTest, PlanIsTheSameFromRunToRun) {
  PLAN_HOST host = modern_host();
  host.extension_pack = true;
  const std::string job =
      "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><enable_network/>"
      "<pf_guest_port>80</pf_guest_port><enable_remotedesktop/>\n";
  COMMAND_PLAN first = plan_for(job, host);
  COMMAND_PLAN second = plan_for(job, host);
  ASSERT_EQ(first.result, 0) << first.log;
  ASSERT_NE(first.web_port, 0);
  EXPECT_EQ(whole_plan(first), whole_plan(second));
  std::vector<std::string> names;
  for (const PLAN_PLACEHOLDER& p : first.placeholders) names.push_back(p.name);
  // Placeholders are listed in the order they first appear in the commands: the slot, the web
  // port, the desktop port, and then the snapshot's identifier in the checkpoint phase.
  EXPECT_EQ(names, (std::vector<std::string>{"SLOT", "PORT1", "PORT2", "SNAPSHOT1"}));
  std::string text = whole_plan(first);
  EXPECT_EQ(text.find(std::to_string(first.web_port)), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(first.desktop_port)), std::string::npos) << text;
  // Slides a window of 36 characters, the length of a UUID written 8-4-4-4-12, over the text. The
  // hyphens of that form fall at offsets 8, 13, 18 and 23, and the first and last characters are
  // hexadecimal. The loop bound keeps at + 35 inside the text.
  for (size_t at = 0; at + 36 <= text.size(); ++at) {
    ASSERT_FALSE(text[at + 8] == '-' && text[at + 13] == '-' && text[at + 18] == '-' &&
                 text[at + 23] == '-' && isxdigit(static_cast<unsigned char>(text[at])) &&
                 isxdigit(static_cast<unsigned char>(text[at + 35])))
        << "a UUID is left in the plan: " << text.substr(at, 36);
  }
}

// One way for a plan to stop early. A row that leaves out memory gets "256"; a null pointer is
// different from that and drops the element from the job altogether.
struct STOP_CASE {
  const char* name;
  const char* os_name;
  const char* vbox_version;
  bool sandbox_with_window;
  bool image_missing;
  const char* stops_in;
  const char* end;             // part of plan.end
  const char* last_command;    // part of the last command of the plan; "": the phase has none
  const char* memory = "256";  // the memory_size_mb element's text; null: no element
};

// The plan stops where vmpilot would, and says how vmpilot then ends.
const STOP_CASE kStops[] = {
    {"RefusedVersion", "Linux26", "4.3.0r91033", false, false, "detect",
     "\"Incompatible version of VirtualBox detected; please upgrade.\" (marker file "
     "zoren_temporary_exit)",
     "list systemproperties"},
    {"ServiceWithWindow", "Linux26", "5.2.44r139111", true, false, "detect",
     "\"Incompatible configuration detected.\" (marker file zoren_temporary_exit)",
     "list systemproperties"},
    {"ImageMissing", "Linux26", "5.2.44r139111", false, true, "build and start",
     "finishes the task with status", "--medium \"$SLOT\"/vm_image.vdi"},
    {"SixtyFourBitWithoutAcceleration", "Ubuntu_64", "5.2.44r139111", false, false,
     "build and start", "\"Please upgrade ZOREN to the latest version.\"",
     "--draganddrop disabled"},
    // VirtualBox refuses an OS type it does not know, as the checker says.
    {"UnknownOsType", "Plan9", "5.2.44r139111", false, false, "build and start",
     "finishes the task with status -2135228415", "--ostype Plan9 --register"},
    {"MemoryVirtualBoxRefuses", "Linux26", "5.2.44r139111", false, false, "build and start",
     "finishes the task with status", "--memory 2", "2"},
    // vmpilot refuses the job file before anything is built.
    {"NoMemorySize", "Linux26", "5.2.44r139111", false, false, "read the job file",
     "finishes the task with status -112", "", nullptr},
};

class PlanStopTest : public ::testing::TestWithParam<STOP_CASE> {};

TEST_P(PlanStopTest, StopsWhereVmpilotStops) {
  const STOP_CASE& c = GetParam();
  PLAN_HOST host = modern_host();
  host.vbox_version = c.vbox_version;
  host.init_data.using_sandbox = c.sandbox_with_window;
  host.init_data.vbox_window = c.sandbox_with_window;
  // The 64-bit row is about missing acceleration, so the baseline's "vmx" is taken away here.
  if (std::string(c.os_name) == "Ubuntu_64") strcpy(host.init_data.host_info.p_features, "fpu");
  if (c.image_missing) host.missing_images = {"vm_image.vdi"};
  std::string memory =
      c.memory ? std::string("<memory_size_mb>") + c.memory + "</memory_size_mb>" : "";
  COMMAND_PLAN plan =
      plan_for(std::string("<os_name>") + c.os_name + "</os_name>" + memory + "\n", host);
  EXPECT_NE(plan.result, 0);
  EXPECT_EQ(plan.failed_phase, c.stops_in) << whole_plan(plan);
  EXPECT_NE(plan.end.find(c.end), std::string::npos) << plan.end;
  ASSERT_FALSE(plan.phases.empty());
  // The phase that stopped is still recorded, as the last of the plan, with the commands it had
  // run up to then.
  EXPECT_EQ(plan.phases.back().name, c.stops_in);
  // An empty last_command means the phase must have run nothing, as when the job file is refused
  // before VirtualBox is asked to do anything.
  if (*c.last_command) {
    ASSERT_FALSE(plan.phases.back().commands.empty());
    EXPECT_NE(plan.phases.back().commands.back().find(c.last_command), std::string::npos)
        << whole_plan(plan);
  } else {
    EXPECT_TRUE(plan.phases.back().commands.empty()) << whole_plan(plan);
  }
  EXPECT_FALSE(mentions(plan, "startvm"));
}

INSTANTIATE_TEST_SUITE_P(Stops, PlanStopTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

// While planning, VBoxManage is looked up in the simulator's directory
// alone: a VBoxManage earlier on the user's PATH is never run, and a
// relative directory is taken from where the caller stands.
TEST(CommandPlanTest, PlanningReachesNoOtherProgramOnPath) {
  SCRATCH_DIR dir;
  std::string seen = dir.path + "/programs_run";
  ASSERT_EQ(mkdir((dir.path + "/sim").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path + "/decoy").c_str(), 0755), 0);
  // The wrapper notes that it was run and then hands over to the real simulator with its arguments
  // intact; the decoy only leaves a note. The log therefore tells which of the two was reached.
  for (const char* program : {"VBoxManage", "sim_vm"}) {
    std::string wrapper = dir.write(std::string("sim/") + program,
                                    "#!/bin/sh\necho wrapper >> " + shell_quote(seen) + "\nexec " +
                                        shell_quote(test_sim_dir() + "/" + program) + " \"$@\"\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    std::string decoy = dir.write(std::string("decoy/") + program,
                                  "#!/bin/sh\necho decoy >> " + shell_quote(seen) + "\n");
    ASSERT_EQ(chmod(decoy.c_str(), 0755), 0);
  }
  SCOPED_ENV path("PATH");
  // The decoys come first, so a lookup through the caller's PATH would find them before anything
  // else.
  path.set(dir.path + "/decoy:" + path.previous().value_or(""));
  WORKING_DIR_SCOPE working_dir;
  // "sim" is given as a relative path below, and it names the wrappers only when seen from this
  // directory.
  ASSERT_TRUE(working_dir.enter(dir.path));
  COMMAND_PLAN plan;
  int rc = make_command_plan(
      "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb></vbox_job>",
      modern_host(), "sim", plan);
  ASSERT_TRUE(working_dir.leave());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(plan.result, 0) << plan.log;
  std::ifstream in(seen);
  int calls = 0;
  // Counts the calls while checking that a wrapper made each one. The minimum below matters,
  // because an empty or absent log would otherwise pass without a single line being checked.
  for (std::string line; std::getline(in, line); ++calls) EXPECT_EQ(line, "wrapper");
  EXPECT_GT(calls, 10);
}

}  // namespace
