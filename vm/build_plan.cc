/*
 * Turns a job and facts about the host into an ordered list of steps that set up a VirtualBox VM;
 * it runs none of them. The planning functions share one PLAN_WRITER, which queues messages and
 * hands them to the next step added, so the order of calls is the order of the build. When
 * something that a step has to find out on the host is still unknown, the plan ends after that
 * step and stays incomplete. Planning again with the finding gives the same steps and goes on from
 * there.
 */
#include "vm/build_plan.h"

#include <stdio.h>

#include "codes/error_codes.h"
#include "vm/version_compare.h"

namespace {

// Enough for ports 0, 1 and 2, which plan_storage() uses when contextualization and the cache disk
// are both on.
constexpr int kIsoPortCount = 3;

// The words of a failing command: the verb, the option of a modifyvm, and
// the item.
std::string command_step_name(const VBM_ARGS& args, const std::string& vm,
                              const std::string& item) {
  // For {"modifyvm", vm, "--cpus", "2"} and the item "modifycpu" this gives "modifyvm --cpus
  // (modifycpu)"; a createvm with the item "create" gives "createvm (create)".
  if (args.empty()) return item;
  std::string name = args[0];
  if (name == "modifyvm" && args.size() > 2 && args[1] == vm) name += " " + args[2];
  return name + " (" + item + ")";
}

// Appends steps to a plan; each method adds one.
struct PLAN_WRITER {
  const std::string& vm;
  BUILD_PLAN& plan;
  std::vector<MESSAGE> pending;  // the messages of the next step

  void say(const std::string& text) { pending.push_back({text}); }
  void say(const MESSAGE& message) { pending.push_back(message); }

  BUILD_STEP& add(BUILD_STEP_KIND kind) {
    BUILD_STEP& step = plan.steps.emplace_back();
    step.kind = kind;
    // The new step takes the queued messages and the swap leaves the queue empty. Messages queued
    // after the last step would reach no step, so a say() needs a step after it.
    step.messages.swap(pending);
    return step;
  }

  // A command whose failure stops the build, reported and retried.
  BUILD_STEP& run(VBM_ARGS args, const std::string& item,
                  BUILD_STEP_KIND kind = BUILD_STEP_KIND::kCommand) {
    BUILD_STEP& step = add(kind);
    // Must come before the move below, which may leave `args` without its words.
    step.failed_step = command_step_name(args, vm, item);
    step.args = std::move(args);
    step.item = item;
    return step;
  }

  // A command whose failure is not looked at, nor reported or retried.
  void try_run(VBM_ARGS args, const std::string& item) {
    BUILD_STEP& step = run(std::move(args), item);
    step.report_and_retry = false;
    step.stops_build = false;
  }

  BUILD_STEP& other(BUILD_STEP_KIND kind, const std::string& failed_step) {
    BUILD_STEP& step = add(kind);
    step.failed_step = failed_step;
    return step;
  }

  // The VM's name must stay the second word, since command_step_name() looks for it there before
  // it adds the option to the step's name.
  VBM_ARGS modify(std::initializer_list<std::string> options) const {
    VBM_ARGS args = {"modifyvm", vm};
    args.insert(args.end(), options);
    return args;
  }
};

std::string rule_text(const PORT_MAPPING& mapping) {
  char rule[256];
  // A remote mapping of host port 8080 to guest port 80 gives ",tcp,,8080,,80"; otherwise the
  // loopback address fills the third field, so that only the host itself can connect.
  snprintf(rule, sizeof rule, ",tcp,%s,%d,,%d", mapping.is_remote ? "" : "127.0.0.1",
           mapping.host_port, mapping.guest_port);
  return rule;
}

// The VM, its settings and its devices, up to the hardware acceleration.
void plan_machine(const JOB_DESCRIPTION& job, const VM_NAMES& names, const BUILD_HOST& host,
                  PLAN_WRITER& out) {
  const std::string& vm = names.machine_name;
  // Has to be the first command: it registers the VM, and the later ones refer to it by name.
  out.run({"createvm", "--name", vm, "--basefolder", host.slot_dir, "--ostype", job.os_name,
           "--register"},
          "create");
  out.try_run(out.modify({"--description", names.vm_description}), "modifydescription");
  out.say("Setting CPU Count for VM. (" + names.cpu_count_text + ")\n");
  out.run(out.modify({"--cpus", names.cpu_count_text}), "modifycpu");
  out.say("Setting Memory Size for VM. (" + job.memory_size_mb + "MB)\n");
  out.run(out.modify({"--memory", job.memory_size_mb}), "modifymem");
  out.say("Setting Chipset Options for VM.\n");
  out.run(out.modify({"--acpi", "on", "--ioapic", "on"}), "modifychipset");
  out.say("Setting Boot Options for VM.\n");
  out.run(out.modify({"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}),
          "modifyboot");
  if (job.network_bridged_mode) {
    out.say("Setting Network Configuration for Bridged Mode.\n");
    // The cable starts unplugged in both modes; plan_network() connects it if the job wants a
    // network.
    out.run(out.modify({"--nic1", "bridged", "--cableconnected1", "off"}), "set bridged mode");
  } else {
    out.say("Setting Network Configuration for NAT.\n");
    out.run(out.modify({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
            "modifynetwork");
  }
  out.say("Disabling USB Support for VM.\n");
  // The devices from here on are switched off with try_run(), so a refused option does not stop
  // the build.
  out.try_run(out.modify({"--usb", "off"}), "modifyusb");
  out.say("Disabling COM Port Support for VM.\n");
  out.try_run(out.modify({"--uart1", "off", "--uart2", "off"}), "modifycom");
  out.say("Disabling LPT Port Support for VM.\n");
  out.try_run(out.modify({"--lpt1", "off", "--lpt2", "off"}), "modifylpt");
  out.say("Disabling Audio Support for VM.\n");
  out.try_run(out.modify({"--audio", "none"}), "modifyaudio");
  out.say("Disabling Clipboard Support for VM.\n");
  out.try_run(out.modify({"--clipboard", "disabled"}), "modifyclipboard");
  out.say("Disabling Drag and Drop Support for VM.\n");
  out.try_run(out.modify({"--draganddrop", "disabled"}), "modifydragdrop");
}

// Turns acceleration off when the host cannot give it; false when the
// guest cannot run without it and the build stops.
bool plan_acceleration(const JOB_DESCRIPTION& job, const BUILD_HOST& host, PLAN_WRITER& out) {
  const ACCELERATION_VERDICT& verdict = host.acceleration;
  if (verdict.allowed) return true;
  // Queued first so that the reasons come out with whichever step follows, the refusal or the
  // command that turns acceleration off.
  for (const MESSAGE& reason : verdict.reasons) out.say(reason);
  if (job.os_name.find("_64") != std::string::npos) {
    // A 64-bit guest cannot run without acceleration.
    out.say(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.\n");
    out.other(BUILD_STEP_KIND::kRefuse, "64-bit guest without hardware acceleration").refusal_code =
        kErrInvalidParameter;
    return false;
  }
  out.say("Disabling hardware acceleration support for virtualization.\n");
  out.run(out.modify({"--hwvirtex", "off"}), "VT-x/AMD-V support");
  return true;
}

void plan_storage(const JOB_DESCRIPTION& job, const VM_NAMES& names, const BUILD_HOST& host,
                  PLAN_WRITER& out) {
  const std::string& vm = names.machine_name;
  const std::string& slot = host.slot_dir;
  // plan_build() may have replaced the job's own controller, so type and model are read from the
  // plan.
  const std::string& type = out.plan.controller_type;
  out.say("Adding storage controller to VM.\n");
  VBM_ARGS controller = {"storagectl",    vm,   "--name",       "Hard Disk Controller",
                         "--add",         type, "--controller", out.plan.controller_model,
                         "--hostiocache", "off"};
  if (type == "sata" || type == "SATA") {
    // The option's name depends on the VirtualBox version; the wrong one would fail the command
    // and with it the build.
    controller.push_back(version_text_later_than(host.hypervisor_version, 4, 3, 0)
                             ? "--portcount"
                             : "--sataportcount");
    controller.push_back(std::to_string(kIsoPortCount));
  }
  out.run(controller, "add storage controller (fixed disk)");

  if (job.enable_floppyio) {
    out.run({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
            "add storage controller (floppy)");
  }

  // With contextualization the ISO image is on port 0, the guest additions are on port 2 and port
  // 1 is kept for the cache disk, if there is one; otherwise the job's disk takes port 0.
  if (job.enable_isocontextualization) {
    out.say("Adding virtual ISO 9660 disk drive to VM. (" + names.context_iso_file + ")\n");
    out.run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
             "0", "--type", "dvddrive", "--medium", slot + "/" + names.context_iso_file},
            "storage attach (ISO 9660 image)");
    out.say("Adding VirtualBox Guest Additions to VM.\n");
    out.run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "2", "--device",
             "0", "--type", "dvddrive", "--medium", host.guest_additions_iso},
            "storage attach (guest additions image)");
    if (job.enable_cache_disk) {
      out.say("Adding virtual cache disk drive to VM. (" + names.cache_disk_file + ")\n");
      out.run(
          {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
           "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + names.cache_disk_file},
          "storage attach (cached disk)");
    }
  } else {
    out.say("Adding virtual disk drive to VM. (" + names.disk_image_file + ")\n");
    out.run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
             "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + names.disk_image_file},
            "storage attach (fixed disk)");
  }

  if (version_text_later_than(host.hypervisor_version, 4, 2, 0)) {
    out.say("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    out.run({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
            "network throttle group (add)");
  }

  if (job.enable_floppyio) {
    // The image must exist before it can be attached, and the controller was added above under the
    // same condition.
    out.other(BUILD_STEP_KIND::kCreateFloppy, "floppy image").path =
        slot + "/" + names.floppy_image_file;
    out.say("Adding virtual floppy disk drive to VM.\n");
    out.run({"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device",
             "0", "--medium", slot + "/" + names.floppy_image_file},
            "storage attach (floppy disk)");
  }
}

// The cable and the forwards; false when the plan waits for a free port.
bool plan_network(const JOB_DESCRIPTION& job, const BUILD_HOST& host, const BUILD_FINDINGS& found,
                  PLAN_WRITER& out) {
  if (!job.enable_network) return true;
  out.say("Enabling network access for VM.\n");
  out.run(out.modify({"--cableconnected1", "on"}), "enable network",
          BUILD_STEP_KIND::kConnectNetwork)
      .stops_build = false;

  std::vector<PORT_MAPPING> forwards = job.port_mappings;
  if (job.pf_guest_port) {
    PORT_MAPPING web;
    web.guest_port = job.pf_guest_port;
    web.host_port = host.web_port;
    // Stored before the found port is filled in, so the step reads the same in each planning, with
    // host port 0 where the host has set none.
    out.other(BUILD_STEP_KIND::kAddWebForward, "free port for the port forward").forward = web;
    if (web.host_port == 0) web.host_port = found.web_port;
    // The job's own forwards wait too: no rule is planned until the web port is known.
    if (web.host_port == 0) return false;
    forwards.push_back(web);
  }
  for (const PORT_MAPPING& mapping : forwards) {
    char text[128];
    snprintf(text, sizeof text, "forwarding host port %d to guest port %d\n", mapping.host_port,
             mapping.guest_port);
    out.say(text);
    out.run(out.modify({"--natpf1", rule_text(mapping)}), "add updated port forwarding rule");
  }
  return true;
}

// The remote desktop; false when the plan waits for what the host has.
bool plan_remote_desktop(const JOB_DESCRIPTION& job, const BUILD_FINDINGS& found,
                         PLAN_WRITER& out) {
  if (!job.enable_remotedesktop) return true;
  out.say("Enabling remote desktop for VM.\n");
  // The listing has_extension_pack() runs.
  BUILD_STEP& listing =
      out.run({"list", "extpacks"}, "extpack detection", BUILD_STEP_KIND::kListExtensionPacks);
  listing.report_and_retry = false;
  listing.stops_build = false;
  // An empty value means that the result of the listing is not known yet, which is different from
  // a pack known to be absent.
  if (!found.extension_pack) return false;
  if (!*found.extension_pack) {
    out.say("Required extension pack not installed, remote desktop not enabled.\n");
    // This step exists to carry the message queued above, which would otherwise go to a later step
    // or to none.
    out.add(BUILD_STEP_KIND::kMessage).stops_build = false;
    return true;
  }
  out.other(BUILD_STEP_KIND::kChooseDesktopPort, "free port for the remote desktop");
  if (found.desktop_port == 0) return false;
  // The server runs without authentication, so it listens on loopback only.
  out.run(out.modify({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                      "--vrdeauthtype", "null", "--vrdeaddress", "127.0.0.1", "--vrdeport",
                      std::to_string(found.desktop_port)}),
          "remote desktop");
  return true;
}

}  // namespace

// These are the kinds of step after which planning can stop for want of a finding, one for each
// such return above. A new point of waiting would need its kind here.
bool finds_for_plan(BUILD_STEP_KIND kind) {
  return kind == BUILD_STEP_KIND::kListExtensionPacks || kind == BUILD_STEP_KIND::kAddWebForward ||
         kind == BUILD_STEP_KIND::kChooseDesktopPort;
}

// Take a job with a web forward and a remote desktop, no web port set by the host and nothing
// found: the first call ends at kAddWebForward. With the web port found the next ends at
// kListExtensionPacks, with the extension pack present the third ends at kChooseDesktopPort, and
// with the desktop port the fourth is complete.
BUILD_PLAN plan_build(const JOB_DESCRIPTION& job, const VM_NAMES& names, const BUILD_HOST& host,
                      const BUILD_FINDINGS& found) {
  BUILD_PLAN plan;
  PLAN_WRITER out{names.machine_name, plan, {}};
  out.say("Create VM. (" + names.machine_name + ", slot#" + std::to_string(host.slot) + ") \n");

  plan.controller_type = job.vm_disk_controller_type;
  plan.controller_model = job.vm_disk_controller_model;
  // The contextualization ISO and the guest additions need more ports than
  // the IDE default offers.
  if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
    out.say("Updating drive controller type and model for desired configuration.\n");
    // The type "sata" also makes plan_storage() ask for kIsoPortCount ports.
    plan.controller_type = "sata";
    plan.controller_model = "IntelAHCI";
  }

  plan_machine(job, names, host, out);
  if (!plan_acceleration(job, host, out)) return plan;
  plan_storage(job, names, host, out);
  // The && keeps a waiting network step the last of the plan: the remote desktop is not planned
  // until plan_network() is done.
  plan.complete = plan_network(job, host, found, out) && plan_remote_desktop(job, found, out);
  if (!plan.complete) return plan;

  if (host.share_directory) {
    out.say("Enabling shared directory for VM.\n");
    out.run({"sharedfolder", "add", names.machine_name, "--name", "shared", "--hostpath",
             host.slot_dir + "/shared"},
            "enable shared dir");
  }
  return plan;
}
