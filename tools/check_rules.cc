/*
 * Keeps one fixed table of diagnostic codes and answers from it: check_rules() hands out the
 * table, find_check_rule() picks one entry, and format_rule_list() turns all or some entries into
 * text. The last two get the table through check_rules() and walk it from the top, so the order of
 * the entries decides the order of the printed list and which entry a lookup meets first. The
 * table is built on the first call and never changes afterwards. The severities here are words for
 * the reader; run_check sets the severity of a finding without consulting them.
 */
#include "tools/check_rules.h"

#include <algorithm>

// Returns a reference to a static inside the function, which C++ builds on the first call, once
// even when several threads arrive together, and keeps until the program exits. Code that runs
// during static initialisation elsewhere can therefore call it, which a table at file scope would
// not guarantee. Because the vector is const and never grows, the address of an entry stays good,
// and find_check_rule relies on that when it returns a pointer into it.
const std::vector<CHECK_RULE>& check_rules() {
  // The strings fill the fields of CHECK_RULE by position: code, severity, meaning, why, fix. All
  // five have the same type, so two swapped strings still compile, and a dropped last one leaves
  // `fix` null, which format_rule_list would then append with undefined behaviour. Neighbouring
  // literals are joined with nothing between them, so a piece that continues must end in its own
  // space. A code must stay unique and match, letter for letter, the literal used where the
  // finding is raised, such as "plan-fails" in check_run.cc.
  static const std::vector<CHECK_RULE> rules = {
      // The file itself.
      {"job-file-unreadable", "error", "The job file cannot be opened or read.",
       "vmpilot finishes the task with -108 before it touches VirtualBox.",
       "Ship the file as vbox_job.xml with the task and check the path given."},
      {"job-file-is-directory", "error", "The job file named is a directory.",
       "vmpilot cannot read a directory as its job file and finishes the task with -112.",
       "Name the vbox_job.xml inside it."},
      {"job-file-not-regular", "error",
       "The job file is no regular file: a FIFO, a device (a link to /dev/zero, say) or a "
       "socket.",
       "Reading it would block or never end; vmpilot refuses it (\"can't open job file\") and "
       "finishes the task with -108.",
       "Ship the job description as a plain file."},
      {"job-file-too-large", "error", "The job file is larger than vmpilot reads (4 MiB).",
       "vmpilot refuses it (\"can't open job file\") and finishes the task with -108; a real "
       "job file is a few KB.",
       "Ship the real job file; a generated one has gone wrong."},
      // Well-formedness.
      {"xml-empty", "error", "The job file is empty or holds only blanks.",
       "vmpilot finishes the task with -112.", "Ship the real job file."},
      {"xml-binary", "error", "The job file holds NUL or mostly control bytes.",
       "It is no text file at all (an image or archive under the wrong name): vmpilot "
       "finishes the task with -112.",
       "Ship the real job file."},
      {"xml-not-xml", "error", "The job file does not start with '<'.",
       "It is no XML (an INI or JSON file, say): vmpilot finishes the task with -112.",
       "Write the job as XML, with <vbox_job> as its root."},
      {"xml-mismatched-tag", "error", "An end tag names another element than the one it closes.",
       "vmpilot ignores the element, so its setting keeps the default.",
       "Make the end tag match the start tag the message names."},
      {"xml-unclosed-element", "error", "An element is never closed.",
       "vmpilot reads on past it: the enclosing element swallows what follows, and when the "
       "file ends first the task fails with -112.",
       "Add the end tag (or write an empty element as <name/>)."},
      {"xml-unterminated-comment", "error", "A comment without its closing \"-->\".",
       "Everything after it is part of the comment: vmpilot sees no more elements and "
       "usually finishes the task with -112.",
       "Close the comment with \"-->\"."},
      {"xml-tag-cut-off", "error", "A tag lacks its '>'.",
       "The tag runs into the next one, so vmpilot misreads both elements.",
       "Add the missing '>'."},
      {"xml-malformed", "error", "Another fault of XML syntax (the message gives libexpat's).",
       "vmpilot's lenient reader may read the file differently from what was meant.",
       "Mend the XML at the line and column given."},
      {"xml-undefined-entity", "warning",
       "An entity XML does not define, such as &nbsp; (only &lt; &gt; &amp; &quot; &apos; and "
       "&#N; are).",
       "vmpilot keeps the text as written; other XML tools (and editors) refuse the file.",
       "Write the character itself, or &#N;."},
      {"xml-bare-ampersand", "warning", "A '&' that starts no entity.",
       "vmpilot keeps it; other XML tools refuse the file.", "Write &amp;."},
      {"xml-encoding", "warning", "Bytes that are not UTF-8, and no encoding declared.",
       "vmpilot passes the bytes on unchanged; other XML tools refuse the file, and names "
       "built from them may differ between hosts.",
       "Save the file as UTF-8, or declare its encoding in <?xml ... encoding=\"...\"?>."},
      {"xml-control-character", "warning", "A control character XML does not allow.",
       "vmpilot passes it on; other XML tools refuse the file.", "Remove it."},
      {"xml-after-root", "warning", "Something follows the end of the root element.",
       "vmpilot stops reading at </vbox_job> and never sees it.",
       "Move it inside <vbox_job> or remove it."},
      {"root-not-vbox_job", "error", "The first element of the file is not <vbox_job>.",
       "vmpilot finishes the task with -112: every task of the batch fails at once.",
       "Make <vbox_job> the root element (a soft-link file names the real job file)."},
      {"end-tag-missing", "error", "The file ends before </vbox_job>.",
       "vmpilot finishes the task with -112.",
       "Close every element; the last line of the file must hold </vbox_job>."},
      // What vmpilot's reader reports and passes over.
      {"unexpected-tag", "warning", "vmpilot does not know the element, or it is misplaced.",
       "vmpilot ignores it, so the setting the admin meant never takes effect.",
       "Spell the element as the reference does (the message suggests the closest name)."},
      {"unreadable-value", "warning", "A known element holds a value its type cannot take.",
       "vmpilot ignores the element and keeps its default.",
       "Write a number for a number and <name/> or <name>1</name> for a flag."},
      {"unexpected-text", "warning", "Text stands outside any element.",
       "vmpilot ignores it; it often is the value of a misspelt element.",
       "Remove the text or put it in the element it belongs to."},
      {"port-forward-unparsed", "warning",
       "A child of <port_forward> that vmpilot does not know, or one with a bad value.",
       "vmpilot ignores it; the forward may then lack a port.",
       "Use is_remote, host_port, guest_port and nports only."},
      {"port-forward-incomplete", "warning", "A <port_forward> without host_port or guest_port.",
       "vmpilot drops the whole forward: the guest's service is not reachable.",
       "Give both ports, each from 1 to 65535."},
      {"port-forward-range", "warning", "A <port_forward> reaches beyond the ports 1 to 65535.",
       "vmpilot drops the whole forward.", "Lower the ports or nports."},
      {"shared-name-refused", "warning",
       "A shared-directory file name that is empty, \".\", \"..\", holds a '/' or is longer "
       "than 255 bytes.",
       "vmpilot drops the name: the file is not copied or the trigger never fires.",
       "Name a plain file in the slot or shared directory."},
      {"reader-message", "warning", "Another message of vmpilot's job file reader.",
       "vmpilot prints it to the task's stderr.txt.", "Read the message and mend the file."},
      {"element-repeated", "warning", "A single-valued element is given more than once.",
       "Only the last readable one counts, which is rarely what was meant.", "Keep one of them."},
      // Settings.
      {"os-name-missing", "error", "No <os_name>.",
       "VirtualBox refuses to create a VM without an OS type: every task fails.",
       "Give VirtualBox's OS type id, e.g. <os_name>Linux26_64</os_name>."},
      {"os-64-bit", "warning", "The OS type is a 64-bit one.",
       "It needs hardware acceleration: hosts without VT-x/AMD-V, VMs inside another "
       "hypervisor and old clients with one CPU never run the task.",
       "Use a 32-bit OS type where the guest allows it, or accept the loss of those hosts."},
      {"memory-size-missing", "error", "No <memory_size_mb>, or an empty one.",
       "vmpilot refuses the job file before it builds anything and finishes the task with -112: "
       "every task fails.",
       "Give the memory in whole megabytes."},
      {"memory-size-not-a-number", "error", "<memory_size_mb> is no whole number.",
       "VirtualBox rejects it and the build fails on every host.",
       "Write megabytes as digits alone, e.g. 2048, without a unit."},
      {"port-forward-without-network", "warning",
       "Port forwards (<port_forward>, <pf_guest_port>) without <enable_network/>.",
       "vmpilot makes no forward and publishes no web graphics address.",
       "Add <enable_network/> or drop the forwards."},
      {"pf-host-port-unused", "warning", "<pf_host_port> without <pf_guest_port>.",
       "It has no effect.", "Give <pf_guest_port> too, or drop it."},
      {"remote-desktop-extension-pack", "warning", "<enable_remotedesktop/> is set.",
       "The remote desktop needs the VirtualBox extension pack, which most volunteers do not "
       "have: there the job runs without one.",
       "Do not rely on the remote desktop for the job's work."},
      {"cache-disk-unused", "warning",
       "<enable_cache_disk/> without <enable_isocontextualization/>.",
       "The cache disk is never attached.", "Add the contextualization ISO or drop the flag."},
      {"shared-directory-disabled", "warning",
       "Shared-directory files (copy_to_shared, trigger files) without "
       "<enable_shared_directory/>.",
       "vmpilot makes no shared directory: nothing is copied and the guest's triggers are "
       "never seen.",
       "Add <enable_shared_directory/>."},
      {"os-name-unknown", "error",
       "<os_name> is none of the VirtualBox OS type ids the checker knows.",
       "VirtualBox's createvm refuses an OS type it does not know (\"'Plan9' is not a valid "
       "Guest OS type\", VBOX_E_OBJECT_NOT_FOUND): every task fails, and the plan stops there. "
       "(A VirtualBox newer than the checker's list may know it: severity.os-name-unknown = "
       "warning in .vmpilot-check, or disable it for the element.)",
       "Take the id from \"VBoxManage list ostypes\"; the message suggests the closest."},
      {"memory-too-small", "error", "<memory_size_mb> is below 4.",
       "VirtualBox refuses a VM with less than 4 MB: modifyvm --memory fails and so does the "
       "build, on every host.",
       "Give megabytes, not gigabytes: 2 GB is 2048."},
      {"memory-small", "warning", "<memory_size_mb> is below 64.",
       "No current guest boots in so little: the number is probably gigabytes written as "
       "megabytes, and the guest crashes or never comes up.",
       "Give megabytes: 2 GB is 2048."},
      {"job-never-ends", "error",
       "<job_duration> is 0 (or missing) and there is neither a <completion_trigger_file> nor "
       "a <fraction_done_filename>.",
       "Nothing ends the job: the VM runs until the volunteer aborts the task, and the result "
       "is lost.",
       "Give a job_duration in seconds, or a completion trigger the guest drops when done."},
      {"checkpoint-interval-zero", "warning", "<minimum_checkpoint_interval> is 0.",
       "vmpilot snapshots the VM as often as the client lets it; each snapshot pauses the VM "
       "and takes the volunteer's disk space.",
       "Give the least number of seconds between checkpoints, e.g. 600 (the default)."},
      {"memory-large", "warning", "<memory_size_mb> asks for more than 4096 MB.",
       "Many volunteers' hosts cannot spare it: VirtualBox fails to start the VM, or the "
       "host swaps and the volunteer stops running the project.",
       "Ask for what the guest needs; large jobs belong on a separate application."},
      {"negative-time", "error", "<job_duration> or <minimum_checkpoint_interval> is negative.",
       "vmpilot refuses it as it refuses a malformed number and keeps the default.",
       "Give seconds, 0 or more (job_duration 0: no limit)."},
      {"host-port-privileged", "warning", "A forwarded host port below 1024.",
       "On Linux and macOS hosts only root may listen there; VirtualBox runs as the "
       "volunteer and cannot make the forward.",
       "Use a host port of 1024 or above (or let vmpilot choose with <pf_host_port>0)."},
      {"host-port-repeated", "error or warning", "A host port is forwarded more than once.",
       "On the same address VirtualBox refuses the second rule and the build fails (an "
       "error); on the loopback and on all interfaces, which forward a connection reaches "
       "depends on the host (a warning).",
       "Give every forward its own host port (mind nports ranges)."},
      {"port-forward-remote", "warning", "A <port_forward> with <is_remote/>.",
       "It listens on all of the volunteer's network interfaces: others on their network "
       "reach the guest, and firewalls ask the volunteer.",
       "Leave is_remote out unless the guest's service must be reached from elsewhere."},
      {"int-octal", "warning", "A whole-number element written with a leading 0.",
       "vmpilot reads whole numbers in C notation, so 0100 is octal 64 and 080 no number at "
       "all. (Doubles and memory_size_mb are read as decimal.)",
       "Drop the leading zeros."},
      {"image-missing", "error", "An image the job needs is not in the slot directory.",
       "The VM cannot be built: the task fails on every host.",
       "Ship vm_image.vdi (or vm_image_N.vdi), or vm_isocontext.iso and vm_cache.vdi."},
      {"image-other-name", "error",
       "The disk image the job needs is not in the slot directory, but another disk image is "
       "(vm_image_1.vdi beside the job, say).",
       "vmpilot builds from vm_image.vdi unless it runs with --vmimage N, when it takes "
       "vm_image_N.vdi: the build fails on every host.",
       "Run the task with --vmimage N (check with --vmimage N), or ship the image as "
       "vm_image.vdi."},
      {"copy-to-shared-missing", "warning", "A <copy_to_shared> file is not in the slot directory.",
       "vmpilot reports the failed copy and the guest goes without the file.",
       "Ship the file with the task."},
      // The host.
      {"init-data-unreadable", "error", "The --init-data file cannot be read.",
       "No host can be described, so host checks and the plan are left out.",
       "Name a volunteer's init_data.xml."},
      {"host-refused", "error", "vmpilot refuses the host described before it reads the job.",
       "The task exits temporarily and is retried a day later, again and again.",
       "Such hosts cannot run the job; the message names vmpilot's reason."},
      {"acceleration-unavailable", "error",
       "A 64-bit OS type on a host where vmpilot turns hardware acceleration off.",
       "The build stops with -178 and the task exits temporarily (\"Please upgrade ZOREN to "
       "the latest version.\"): it never runs there.",
       "Use a 32-bit OS type, or accept that such hosts do not run the job."},
      {"plan-fails", "error", "The command plan fails on the host described.",
       "vmpilot ends the task as the plan says; volunteers with such hosts lose it.",
       "Read the excerpt of vmpilot's output in the message."},
      // Checks left out.
      {"unchecked-slot", "not checked",
       "No --slot-dir was given: the images and copy_to_shared files were not checked.",
       "A missing image fails every task of the batch.",
       "Give --slot-dir, or --ignore unchecked-slot where the images are made elsewhere."},
      {"unchecked-plan", "not checked",
       "The command plan was not made (--no-plan, no simulated VBoxManage, or a job file "
       "vmpilot cannot read).",
       "The build on the host described was not tried.",
       "Drop --no-plan, or install the admin tools so the simulator is found."},
  };
  // Hands out the static itself, not a copy, so each call yields the same entries at the same
  // addresses and costs nothing after the first.
  return rules;
}

// Searches from the top and stops at the first exact, case-sensitive match: "os-64-bit" gives the
// entry whose severity is "warning", while "OS-64-BIT" gives nullptr. The pointer leads into the
// static table, so the caller must not delete it and may keep it as long as the program runs. The
// search is linear, which is cheap for a few dozen entries, and needs no index that would have to
// be kept in step with the table.
const CHECK_RULE* find_check_rule(const std::string& code) {
  // The loop variable must stay a reference. With a copy, the address returned below would be that
  // of a local that dies with the loop, and the caller would hold a dangling pointer.
  for (const CHECK_RULE& rule : check_rules()) {
    // `code` is a std::string, so == compares characters. Were both sides const char*, it would
    // compare addresses, and a code typed on a command line would match nothing. No prefix or
    // partial match counts: "xml" finds no rule although many codes begin with it.
    if (code == rule.code) return &rule;
  }
  // Reached for a code the table lacks, and for the empty string too, since no entry has an empty
  // code. The caller has to test for nullptr before it reads a field.
  return nullptr;
}

// Walks the table and uses `codes` merely as a filter, so the output keeps the table's order
// whatever order the codes come in, and a code named twice is printed once. Asking for
// {"memory-small", "xml-empty"} prints xml-empty first. A code the table lacks adds nothing and
// raises no error: a list of unknown codes alone gives an empty string, so a caller that wants to
// report a misspelt code has to ask find_check_rule.
std::string format_rule_list(const std::vector<std::string>& codes) {
  std::string text;
  // The table is the outer loop and the wanted codes are the inner one. Turned round, the text
  // would follow the caller's order and repeat a rule for each repeated code.
  for (const CHECK_RULE& rule : check_rules()) {
    // An empty list means no filter, not "print nothing", so the emptiness test has to come before
    // the search: std::find in an empty list fails for each rule and would skip them all. The
    // search compares std::string elements with the const char* code by content, as
    // find_check_rule does.
    if (!codes.empty() && std::find(codes.begin(), codes.end(), rule.code) == codes.end()) continue;
    // The leading std::string makes each + a string concatenation; two bare const char* cannot be
    // added. One rule becomes a head line and four lines indented by two spaces. For
    // xml-control-character the head is "xml-control-character (warning)", the line after "Fix:"
    // reads "See: doc/vmpilot-check.md#xml-control-character". That anchor is built from the code
    // exactly as rule_section builds it for the reports, so a renamed code changes both links at
    // once.
    text += std::string(rule.code) + " (" + rule.severity + ")\n  " + rule.meaning +
            "\n  Why: " + rule.why + "\n  Fix: " + rule.fix + "\n  See: doc/vmpilot-check.md#" +
            rule.code + "\n";
  }
  // Each rule ends with its own newline and no blank line separates two rules, so the caller can
  // print the text as it is. It is empty when no rule passed the filter.
  return text;
}
