// The VM build as a plan: the steps that create and configure the job's VM,
// made from the job description, the names the driver chose and what is
// known of the host, without running anything. VBOX_MACHINE::build_vm
// (creation.cc) runs the steps in order; the checker shows them.
//
// A few steps find something the later ones depend on: whether the remote
// desktop's extension pack is installed, a free host port. Until the runner
// has found it, the plan ends with the step that finds it; the runner then
// plans again with what it found and goes on after that step. The steps up
// to it do not depend on the finding, so they are the same in both plans.
#ifndef VMPILOT_VM_BUILD_PLAN_H_
#define VMPILOT_VM_BUILD_PLAN_H_

#include <optional>
#include <string>
#include <vector>

#include "job/job_description.h"
#include "vm/acceleration.h"
#include "vm/vbm_runner.h"
#include "vm/vm_names.h"

// What the build reads of the host, and of the VM's state, before it starts.
struct BUILD_HOST {
  std::string slot_dir;  // absolute: every image is handed over in it
  int slot = 0;          // the task's slot number, for the first message
  std::string hypervisor_version;
  std::string guest_additions_iso;
  // The host's processor features and the client decide this with the
  // names' CPU count (decide_acceleration).
  ACCELERATION_VERDICT acceleration;
  // The host port of the web-graphics forward known before the build (the
  // job's, or the one a checkpoint kept); 0: the build chooses one.
  int web_port = 0;
  // The job's shared directory is shared: the driver could make it.
  bool share_directory = false;
};

// What the build's own steps found; empty until the runner finds it.
struct BUILD_FINDINGS {
  std::optional<bool> extension_pack;
  int web_port = 0;  // the free port chosen for the web-graphics forward
  int desktop_port = 0;
};

enum class BUILD_STEP_KIND {
  kCommand,             // runs `args`
  kConnectNetwork,      // runs `args`, which connect the first adapter's cable
  kListExtensionPacks,  // runs `args`; the answer says whether the pack is installed
  kAddWebForward,       // adds `forward` to the VM's forwards, with a free
                        // loopback port when its host port is 0
  kChooseDesktopPort,   // chooses a free loopback port for the remote desktop
  kCreateFloppy,        // creates the floppy channel on `path`
  kRefuse,              // the build cannot go on: fails with `refusal_code`
  kMessage,             // prints its messages only
};

struct BUILD_STEP {
  BUILD_STEP_KIND kind = BUILD_STEP_KIND::kCommand;
  // Printed before the step, in order.
  std::vector<MESSAGE> messages;
  VBM_ARGS args;  // the VBoxManage command, without the program name
  std::string item;
  bool report_and_retry = true;  // a failure is reported and retried
  bool stops_build = true;       // a failure ends the build with its code
  // What the closing line names when the step ends the build: the command,
  // its option when it is a modifyvm, and the item ("modifyvm --cpus
  // (modifycpu)"), or what else failed ("floppy image").
  std::string failed_step;
  PORT_MAPPING forward;  // kAddWebForward
  std::string path;      // kCreateFloppy
  int refusal_code = 0;  // kRefuse
};

struct BUILD_PLAN {
  std::vector<BUILD_STEP> steps;
  // The disk controller the VM is built with: the job's, or SATA when the
  // contextualization ISO and the guest additions need more ports than an
  // IDE PIIX4 controller has.
  std::string controller_type;
  std::string controller_model;
  // False when the last step finds what the steps after it depend on.
  bool complete = true;
};

BUILD_PLAN plan_build(const JOB_DESCRIPTION& job, const VM_NAMES& names, const BUILD_HOST& host,
                      const BUILD_FINDINGS& found);

// The step finds what plan_build then needs: the runner plans again after it.
bool finds_for_plan(BUILD_STEP_KIND kind);

#endif  // VMPILOT_VM_BUILD_PLAN_H_
