// plan_build from jobs, host facts and findings to the steps, compared
// whole: the commands with their arguments, the other steps by what they
// do, the messages and what a failure of each step means.
#include "vm/build_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codes/error_codes.h"

namespace {

using ARGS = std::vector<std::string>;

// R and S are the machine name and the slot directory that plain_names and plain_host hand to
// plan_build, so the expected vectors hold the same strings as the plan. They must stay above
// kMachine and the other constants built from them, because constants in one file are initialized
// in the order of their definitions.
const std::string R = "zoren_vm";
const std::string S = "/slots/3";

// A step as one argument vector: a command's own, else what the step does.
ARGS shown(const BUILD_STEP& step) {
  // Without a default case, a compiler that checks switches over enums can point out a kind that
  // was added later and is not handled here. Such a step leaves the switch, becomes "<unknown
  // kind>" and fails its comparison.
  switch (step.kind) {
    case BUILD_STEP_KIND::kCommand:
    case BUILD_STEP_KIND::kConnectNetwork:
    case BUILD_STEP_KIND::kListExtensionPacks:
      return step.args;
    // The host port shown is the one the step was given, not the one it ends up with. A port still
    // to be chosen is shown as 0, even in a plan made after it was found; the number then first
    // appears in the modifyvm --natpf1 step.
    case BUILD_STEP_KIND::kAddWebForward:
      return {"<web forward>", std::to_string(step.forward.host_port),
              std::to_string(step.forward.guest_port)};
    case BUILD_STEP_KIND::kChooseDesktopPort:
      return {"<desktop port>"};
    case BUILD_STEP_KIND::kCreateFloppy:
      return {"<floppy>", step.path};
    case BUILD_STEP_KIND::kRefuse:
      return {"<refuse>", std::to_string(step.refusal_code)};
    case BUILD_STEP_KIND::kMessage:
      return {"<message>"};
  }
  return {"<unknown kind>"};
}

// Messages and failure flags are left out here, so comparing two shown plans says nothing about
// them. MessagesComeBeforeTheirSteps and EachStepSaysWhatItsFailureMeans compare those.
std::vector<ARGS> shown(const BUILD_PLAN& plan) {
  std::vector<ARGS> steps;
  for (const BUILD_STEP& step : plan.steps) steps.push_back(shown(step));
  return steps;
}

// Sets the two values that kMachine repeats. Everything else stays at the defaults of
// JOB_DESCRIPTION, and the expected steps count on them: an IDE PIIX4 controller, a NAT adapter
// with its cable off and no optional feature.
JOB_DESCRIPTION plain_job() {
  JOB_DESCRIPTION job;
  job.os_name = "Linux26";
  job.memory_size_mb = "512";
  return job;
}

// Names the ISO, cache disk and floppy files as well, though the plain job uses none of them. A
// case then only has to set the job's flag, and the plain cases show that a file name alone adds
// no step.
VM_NAMES plain_names() {
  VM_NAMES names;
  names.machine_name = R;
  names.vm_description = "result_42";
  names.cpu_count_text = "2";
  names.disk_image_file = "vm_image.vdi";
  names.context_iso_file = "context.iso";
  names.cache_disk_file = "cache.vdi";
  names.floppy_image_file = "floppy.img";
  return names;
}

// The version lies above each version boundary the cases try, so the plain plan has a bandwidth
// group and a SATA controller gets --portcount. The default acceleration verdict must add no step,
// or the plain disk case would fail.
BUILD_HOST plain_host() {
  BUILD_HOST host;
  host.slot_dir = S;
  host.slot = 3;
  host.hypervisor_version = "7.0.14";
  host.guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  return host;
}

ARGS modify(std::initializer_list<std::string> options) {
  ARGS args = {"modifyvm", R};
  args.insert(args.end(), options);
  return args;
}

// Every job begins so, up to the acceleration.
const std::vector<ARGS> kMachine = {
    {"createvm", "--name", R, "--basefolder", S, "--ostype", "Linux26", "--register"},
    modify({"--description", "result_42"}),
    modify({"--cpus", "2"}),
    modify({"--memory", "512"}),
    modify({"--acpi", "on", "--ioapic", "on"}),
    modify({"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}),
    modify({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
    modify({"--usb", "off"}),
    modify({"--uart1", "off", "--uart2", "off"}),
    modify({"--lpt1", "off", "--lpt2", "off"}),
    modify({"--audio", "none"}),
    modify({"--clipboard", "disabled"}),
    modify({"--draganddrop", "disabled"}),
};

// An IDE controller gets no port count option; compare sata_controller, which ends with one.
const ARGS kIdeController = {"storagectl",    R,     "--name",       "Hard Disk Controller",
                             "--add",         "ide", "--controller", "PIIX4",
                             "--hostiocache", "off"};
// This is the disk image on port 0. With the contextualization ISO that port holds the ISO
// instead, and this command is not in the plan.
const ARGS kDisk = {"storageattach", R,
                    "--storagectl",  "Hard Disk Controller",
                    "--port",        "0",
                    "--device",      "0",
                    "--type",        "hdd",
                    "--setuuid",     "",
                    "--medium",      S + "/vm_image.vdi"};
const ARGS kBandwidth = {"bandwidthctl", R,         "add",     R + "_net",
                         "--type",       "network", "--limit", "1024G"};
// kMachine creates the adapter with its cable off, and this step connects it. It is expected only
// for jobs that enable the network, and comes before the forwarding rules.
const ARGS kCable = modify({"--cableconnected1", "on"});
const ARGS kExtpacks = {"list", "extpacks"};
const ARGS kShared = {"sharedfolder", "add", R, "--name", "shared", "--hostpath", S + "/shared"};

// The option's name depends on the VirtualBox version, so the caller passes it. Its value is 3
// because the ISO job uses ports 0 to 2: the contextualization ISO on 0, the cache disk on 1 and
// the guest additions on 2.
ARGS sata_controller(const char* port_option) {
  return {"storagectl",    R,      "--name",       "Hard Disk Controller",
          "--add",         "sata", "--controller", "IntelAHCI",
          "--hostiocache", "off",  port_option,    "3"};
}

// Vectors are compared element by element, so the --setuuid pair has to go between the type and
// the medium. The cases ask for it for hard disks and not for DVD images.
ARGS attach(const char* port, const char* type, const std::string& medium, bool set_uuid) {
  ARGS args = {"storageattach", R,    "--storagectl", "Hard Disk Controller",
               "--port",        port, "--device",     "0",
               "--type",        type};
  if (set_uuid) args.insert(args.end(), {"--setuuid", ""});
  args.insert(args.end(), {"--medium", medium});
  return args;
}

ARGS vrde(int port) {
  return modify({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                 "--vrdeauthtype", "null", "--vrdeaddress", "127.0.0.1", "--vrdeport",
                 std::to_string(port)});
}

// A case starts from the plain job, host and empty findings, and change edits them. It is a plain
// function pointer, so the lambdas in the table must not capture anything.
struct PlanCase {
  const char* name;
  void (*change)(JOB_DESCRIPTION&, BUILD_HOST&, BUILD_FINDINGS&);
  std::vector<ARGS> after_machine;  // the steps after kMachine
  bool complete;
};

TEST(BuildPlanTest, StepsFollowTheJobAndTheHost) {
  const std::string additions = plain_host().guest_additions_iso;
  const PlanCase cases[] = {
      {"plain disk",
       [](JOB_DESCRIPTION&, BUILD_HOST&, BUILD_FINDINGS&) {},
       {kIdeController, kDisk, kBandwidth},
       true},
      {"VirtualBox 4.2.0 has no bandwidth groups",
       [](JOB_DESCRIPTION&, BUILD_HOST& host, BUILD_FINDINGS&) {
         // The last version tried here that gets no bandwidthctl step. The group is expected on
         // 4.3.0 below, and build_sequence_test.cc expects it from 4.2.1.
         host.hypervisor_version = "4.2.0";
       },
       {kIdeController, kDisk},
       true},
      {"contextualization ISO with a cache disk on 4.3.1",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         // The contextualization ISO takes the place of the disk image on port 0, so vm_image.vdi
         // is not attached at all. The attachments are expected in the order of ports 0, 2 and 1:
         // the guest additions come before the cache disk.
         job.enable_isocontextualization = true;
         job.enable_cache_disk = true;
         host.hypervisor_version = "4.3.1";
       },
       {sata_controller("--portcount"), attach("0", "dvddrive", S + "/context.iso", false),
        attach("2", "dvddrive", additions, false), attach("1", "hdd", S + "/cache.vdi", true),
        kBandwidth},
       true},
      {"contextualization ISO on 4.3.0, no cache disk",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         // Without a cache disk port 1 stays empty: the guest additions keep port 2 and the
         // controller keeps its three ports. Version 4.3.0 still takes the older option name,
         // while 4.3.1 above takes --portcount.
         job.enable_isocontextualization = true;
         host.hypervisor_version = "4.3.0";
       },
       {sata_controller("--sataportcount"), attach("0", "dvddrive", S + "/context.iso", false),
        attach("2", "dvddrive", additions, false), kBandwidth},
       true},
      {"floppy channel and shared directory",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         // The floppy controller is added next to the disk controller, but the image is attached
         // only after the bandwidth group. The <floppy> step must come right before that
         // attachment, because it creates the file the attachment names.
         job.enable_floppyio = true;
         host.share_directory = true;
       },
       {kIdeController,
        {"storagectl", R, "--name", "Floppy Controller", "--add", "floppy"},
        kDisk,
        kBandwidth,
        {"<floppy>", S + "/floppy.img"},
        {"storageattach", R, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
         "--medium", S + "/floppy.img"},
        kShared},
       true},
      {"bridged network",
       [](JOB_DESCRIPTION& job, BUILD_HOST&, BUILD_FINDINGS&) { job.network_bridged_mode = true; },
       {kIdeController, kDisk, kBandwidth},
       true},
      {"forwards without network are not made",
       [](JOB_DESCRIPTION& job, BUILD_HOST&, BUILD_FINDINGS&) {
         // The job asks for both kinds of forward but leaves enable_network off. Neither the web
         // forward nor the job's own mapping may then produce a step, and the cable stays
         // unplugged.
         job.pf_guest_port = 80;
         job.port_mappings.push_back({8080, 80, false});
       },
       {kIdeController, kDisk, kBandwidth},
       true},
      {"job's forwards, then the web forward on its given port",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         // The web forward's step comes before the job's rules, while its own rule comes after
         // them. The mapping's third value, true, leaves the host address empty in
         // ",tcp,,8080,,8000"; the web forward's rule names 127.0.0.1.
         job.enable_network = true;
         job.pf_guest_port = 80;
         job.port_mappings.push_back({8080, 8000, true});
         host.web_port = 5900;
       },
       {kIdeController,
        kDisk,
        kBandwidth,
        kCable,
        {"<web forward>", "5900", "80"},
        modify({"--natpf1", ",tcp,,8080,,8000"}),
        modify({"--natpf1", ",tcp,127.0.0.1,5900,,80"})},
       true},
      {"web forward waits for its free port",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         // The shared directory is switched on to show that a waiting plan holds back everything
         // after the step it waits for, even a step such as the shared folder that does not use
         // the port.
         job.enable_network = true;
         job.pf_guest_port = 80;
         host.share_directory = true;
       },
       {kIdeController, kDisk, kBandwidth, kCable, {"<web forward>", "0", "80"}},
       false},
      {"web forward on the port found free",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS& found) {
         job.enable_network = true;
         job.pf_guest_port = 80;
         host.share_directory = true;
         // The finding changes only what follows the web forward's step. That step keeps host port
         // 0, as in the waiting plan, and 41000 goes into the rule after it.
         found.web_port = 41000;
       },
       {kIdeController,
        kDisk,
        kBandwidth,
        kCable,
        {"<web forward>", "0", "80"},
        modify({"--natpf1", ",tcp,127.0.0.1,41000,,80"}),
        kShared},
       true},
      {"remote desktop waits for the extension pack listing",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         job.enable_remotedesktop = true;
         host.share_directory = true;
       },
       {kIdeController, kDisk, kBandwidth, kExtpacks},
       false},
      {"remote desktop without the extension pack",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS& found) {
         job.enable_remotedesktop = true;
         host.share_directory = true;
         // False is an answer, unlike the empty optional of the case before. The plan goes on to
         // the end with a message step in place of the desktop's port and its modifyvm, and the
         // shared folder is still added.
         found.extension_pack = false;
       },
       {kIdeController, kDisk, kBandwidth, kExtpacks, {"<message>"}, kShared},
       true},
      {"remote desktop waits for its free port",
       [](JOB_DESCRIPTION& job, BUILD_HOST&, BUILD_FINDINGS& found) {
         job.enable_remotedesktop = true;
         // Once the pack is known to be installed the plan goes one step further and waits again,
         // this time for the port.
         found.extension_pack = true;
       },
       {kIdeController, kDisk, kBandwidth, kExtpacks, {"<desktop port>"}},
       false},
      {"remote desktop on the port found free",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS& found) {
         job.enable_remotedesktop = true;
         host.share_directory = true;
         found.extension_pack = true;
         found.desktop_port = 42000;
       },
       {kIdeController, kDisk, kBandwidth, kExtpacks, {"<desktop port>"}, vrde(42000), kShared},
       true},
      {"32-bit guest without acceleration",
       [](JOB_DESCRIPTION&, BUILD_HOST& host, BUILD_FINDINGS&) {
         // A verdict of false on a guest that is not 64-bit costs one extra step, --hwvirtex off,
         // between the last of kMachine and the storage controller.
         host.acceleration = {false, {{"Running under Hypervisor.\n"}}};
       },
       {modify({"--hwvirtex", "off"}), kIdeController, kDisk, kBandwidth},
       true},
      {"64-bit guest without acceleration stops the plan",
       [](JOB_DESCRIPTION& job, BUILD_HOST& host, BUILD_FINDINGS&) {
         // The refusal comes where the 32-bit case turns acceleration off, and nothing follows it,
         // not even the shared folder. The plan still counts as complete: it has nothing to find,
         // so there is no reason to plan again.
         job.os_name = "Ubuntu_64";
         host.share_directory = true;
         host.acceleration = {false, {{"Running under Hypervisor.\n"}}};
       },
       {{"<refuse>", std::to_string(kErrInvalidParameter)}},
       true},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    JOB_DESCRIPTION job = plain_job();
    BUILD_HOST host = plain_host();
    BUILD_FINDINGS found;
    c.change(job, host, found);
    const BUILD_PLAN plan = plan_build(job, plain_names(), host, found);
    std::vector<ARGS> expected = kMachine;
    // Element 6 of the createvm command is the value after --ostype, the one place in kMachine
    // that depends on a case's os_name.
    expected[0][6] = job.os_name;
    if (job.network_bridged_mode) {
      // Step 6 of kMachine sets up the first adapter. In bridged mode it loses --natdnsproxy1, and
      // the cable still starts off.
      expected[6] = modify({"--nic1", "bridged", "--cableconnected1", "off"});
    }
    expected.insert(expected.end(), c.after_machine.begin(), c.after_machine.end());
    EXPECT_EQ(shown(plan), expected);
    EXPECT_EQ(plan.complete, c.complete);
    // A plan that waits ends with the step that finds what it waits for.
    if (!plan.complete) {
      EXPECT_TRUE(finds_for_plan(plan.steps.back().kind));
    }
  }
}

// The runner plans again after a finding and goes on after the step that
// found it: the steps up to there must not change with the finding.
TEST(BuildPlanTest, FindingsOnlyAddStepsAfterTheStepThatFindsThem) {
  // This job needs all three findings, the web port, the pack and the desktop port, so the plan is
  // made four times.
  JOB_DESCRIPTION job = plain_job();
  job.enable_network = true;
  job.pf_guest_port = 80;
  job.enable_remotedesktop = true;
  const VM_NAMES names = plain_names();
  BUILD_HOST host = plain_host();
  host.share_directory = true;

  BUILD_FINDINGS found;
  std::vector<ARGS> before = shown(plan_build(job, names, host, found));
  // The findings arrive in the order in which the plan asks for them. The plan grows from 18
  // steps, ending with the web forward, to 20 ending with the listing, 21 ending with the desktop
  // port, and 23 with the desktop's modifyvm and the shared folder.
  const BUILD_FINDINGS steps[] = {{std::nullopt, 41000, 0}, {true, 41000, 0}, {true, 41000, 42000}};
  for (const BUILD_FINDINGS& next : steps) {
    const BUILD_PLAN plan = plan_build(job, names, host, next);
    const std::vector<ARGS> after = shown(plan);
    // This must be an ASSERT, because the next check takes before.size() steps from the start of
    // the new plan and would run past the end of a shorter one.
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(std::vector<ARGS>(after.begin(), after.begin() + before.size()), before);
    before = after;
  }
  // The shared folder is the last step, and it can appear only when nothing is left to find, so
  // the last plan reached its end.
  EXPECT_EQ(before.back(), kShared);
}

TEST(BuildPlanTest, MessagesComeBeforeTheirSteps) {
  JOB_DESCRIPTION job = plain_job();
  job.enable_isocontextualization = true;
  job.enable_network = true;
  job.port_mappings.push_back({8080, 80, false});
  job.enable_remotedesktop = true;
  BUILD_HOST host = plain_host();
  // The second reason is one message made of two strings. Both must stay together in one entry,
  // and the reasons must keep their order ahead of the plan's own line about turning acceleration
  // off.
  host.acceleration = {false, {{"first reason\n"}, {"two\n", "parts\n"}}};
  BUILD_FINDINGS found;
  found.extension_pack = false;
  const BUILD_PLAN plan = plan_build(job, plain_names(), host, found);

  std::vector<std::vector<MESSAGE>> messages;
  // A step without messages adds an empty entry, so the list fixes the position of each message as
  // well as its text.
  for (const BUILD_STEP& step : plan.steps) messages.push_back(step.messages);
  using M = std::vector<MESSAGE>;
  // The change of controller type is announced with createvm, the first step, although the
  // controller itself is only added in step 15. The second entry is empty because setting the
  // description prints nothing.
  const std::vector<M> expected = {
      {{"Create VM. (zoren_vm, slot#3) \n"},
       {"Updating drive controller type and model for desired configuration.\n"}},
      {},
      {{"Setting CPU Count for VM. (2)\n"}},
      {{"Setting Memory Size for VM. (512MB)\n"}},
      {{"Setting Chipset Options for VM.\n"}},
      {{"Setting Boot Options for VM.\n"}},
      {{"Setting Network Configuration for NAT.\n"}},
      {{"Disabling USB Support for VM.\n"}},
      {{"Disabling COM Port Support for VM.\n"}},
      {{"Disabling LPT Port Support for VM.\n"}},
      {{"Disabling Audio Support for VM.\n"}},
      {{"Disabling Clipboard Support for VM.\n"}},
      {{"Disabling Drag and Drop Support for VM.\n"}},
      {{"first reason\n"},
       {"two\n", "parts\n"},
       {"Disabling hardware acceleration support for virtualization.\n"}},
      {{"Adding storage controller to VM.\n"}},
      {{"Adding virtual ISO 9660 disk drive to VM. (context.iso)\n"}},
      {{"Adding VirtualBox Guest Additions to VM.\n"}},
      {{"Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n"}},
      {{"Enabling network access for VM.\n"}},
      {{"forwarding host port 8080 to guest port 80\n"}},
      {{"Enabling remote desktop for VM.\n"}},
      {{"Required extension pack not installed, remote desktop not enabled.\n"}},
  };
  EXPECT_EQ(messages, expected);
}

// What a failure of each step does: stop the build and name it, or pass.
TEST(BuildPlanTest, EachStepSaysWhatItsFailureMeans) {
  JOB_DESCRIPTION job = plain_job();
  job.enable_floppyio = true;
  job.enable_network = true;
  job.pf_guest_port = 80;
  job.enable_remotedesktop = true;
  BUILD_HOST host = plain_host();
  host.share_directory = true;
  // With all three findings given the plan is complete, so the steps that look for something and
  // the steps that use the result are compared together.
  BUILD_FINDINGS found{true, 41000, 42000};
  const BUILD_PLAN plan = plan_build(job, plain_names(), host, found);

  struct Meaning {
    bool report_and_retry;
    bool stops_build;
    std::string failed_step;
  };
  // For settings the VM can do without: a failure is neither reported and retried nor does it end
  // the build. The description and the switching off of USB, serial and parallel ports, audio,
  // clipboard and drag and drop are of this kind.
  const Meaning kPasses = {false, false, ""};
  auto stops = [](const std::string& words) { return Meaning{true, true, words}; };
  // Two entries are written out because they fit neither helper. Connecting the cable is reported
  // and retried, but the build goes on without it; a failed pack listing is passed over without
  // either.
  const std::vector<Meaning> expected = {
      stops("createvm (create)"),
      kPasses,
      stops("modifyvm --cpus (modifycpu)"),
      stops("modifyvm --memory (modifymem)"),
      stops("modifyvm --acpi (modifychipset)"),
      stops("modifyvm --boot1 (modifyboot)"),
      stops("modifyvm --nic1 (modifynetwork)"),
      kPasses,
      kPasses,
      kPasses,
      kPasses,
      kPasses,
      kPasses,
      stops("storagectl (add storage controller (fixed disk))"),
      stops("storagectl (add storage controller (floppy))"),
      stops("storageattach (storage attach (fixed disk))"),
      stops("bandwidthctl (network throttle group (add))"),
      stops("floppy image"),
      stops("storageattach (storage attach (floppy disk))"),
      {true, false, "modifyvm --cableconnected1 (enable network)"},
      stops("free port for the port forward"),
      stops("modifyvm --natpf1 (add updated port forwarding rule)"),
      {false, false, "list (extpack detection)"},
      stops("free port for the remote desktop"),
      stops("modifyvm --vrde (remote desktop)"),
      stops("sharedfolder (enable shared dir)"),
  };
  ASSERT_EQ(plan.steps.size(), expected.size()) << testing::PrintToString(shown(plan));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(shown(plan.steps[i])));
    EXPECT_EQ(plan.steps[i].report_and_retry, expected[i].report_and_retry);
    EXPECT_EQ(plan.steps[i].stops_build, expected[i].stops_build);
    // failed_step is what the closing line names when a step ends the build, so it is compared
    // only for steps that can end it.
    if (expected[i].stops_build) {
      EXPECT_EQ(plan.steps[i].failed_step, expected[i].failed_step);
    }
  }
}

TEST(BuildPlanTest, ControllerIsTheJobsUnlessTheIsoNeedsMorePorts) {
  // The job's controller and the one expected to be built. Of the two jobs with an ISO that do not
  // ask for SATA, the IDE PIIX4 one is moved to SATA and the SCSI one keeps its controller. "SATA"
  // in capitals is passed on as written and still gets the port option.
  struct Case {
    bool iso;
    const char* type;
    const char* model;
    const char* built_type;
    const char* built_model;
    const char* port_option;  // nullptr: none
  } cases[] = {
      {false, "ide", "PIIX4", "ide", "PIIX4", nullptr},
      {true, "ide", "PIIX4", "sata", "IntelAHCI", "--portcount"},
      {true, "scsi", "LsiLogic", "scsi", "LsiLogic", nullptr},
      {false, "SATA", "IntelAHCI", "SATA", "IntelAHCI", "--portcount"},
      {false, "sas", "LsiLogicSas", "sas", "LsiLogicSas", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.model + (c.iso ? " with ISO" : ""));
    JOB_DESCRIPTION job = plain_job();
    job.enable_isocontextualization = c.iso;
    job.vm_disk_controller_type = c.type;
    job.vm_disk_controller_model = c.model;
    const BUILD_PLAN plan = plan_build(job, plain_names(), plain_host(), {});
    EXPECT_EQ(plan.controller_type, c.built_type);
    EXPECT_EQ(plan.controller_model, c.built_model);
    ARGS controller = {"storagectl",    R,
                       "--name",        "Hard Disk Controller",
                       "--add",         c.built_type,
                       "--controller",  c.built_model,
                       "--hostiocache", "off"};
    if (c.port_option) controller.insert(controller.end(), {c.port_option, "3"});
    // The controller is the first step after kMachine, at index 13, because the plain host adds no
    // acceleration step in between.
    EXPECT_EQ(shown(plan.steps[kMachine.size()]), controller);
  }
}

}  // namespace
