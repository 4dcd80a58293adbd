/*
 * Recognises the two options that only print something, and prints their text. The caller first
 * asks info_option() for the option and, when it is not null, passes it to print_info().
 */
#include "driver/info_options.h"

#include <string.h>

namespace {

constexpr const char kUsage[] =
    "Usage: vmpilot [--trickle SECONDS] [--nthreads N] [--vmimage N] [--register_only]\n"
    "       vmpilot --help | --version\n"
    "\n"
    "Runs one VirtualBox VM job for the ZOREN client. The client starts it in the\n"
    "task's slot directory, which holds vbox_job.xml and the disk image; messages\n"
    "go to stderr.txt there. Read a task's story with 'vmpilot-check story DIR'.\n"
    "\n"
    "  --trickle SECONDS  send a trickle-up with the run time every SECONDS\n"
    "  --nthreads N       give the VM N virtual CPUs (rounded up)\n"
    "  --vmimage N        use the disk image vm_image_N.vdi\n"
    "  --register_only    build and register the VM without starting it\n"
    "  --help             print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "--help and --version count only as the sole argument; other unknown\n"
    "arguments are ignored.\n";

}  // namespace

// Returns a literal and not argv[1], so the result does not depend on the argument array. "--help
// --version" has an argc of 3 and gives nullptr.
const char* info_option(int argc, char** argv) {
  if (argc != 2 || !argv[1]) return nullptr;
  if (strcmp(argv[1], "--help") == 0) return "--help";
  if (strcmp(argv[1], "--version") == 0) return "--version";
  return nullptr;
}

// Whatever is not "--help" prints the version, so `option` must be a result of info_option() other
// than nullptr.
int print_info(const char* option, FILE* out) {
  if (strcmp(option, "--help") == 0) {
    fputs(kUsage, out);
  } else {
    fprintf(out, "vmpilot %d.%d.%d\n", 7, 5, 26103);
  }
  return 0;
}
