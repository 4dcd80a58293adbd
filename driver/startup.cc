/*
 * Announces the start on stderr, seeds the C random generator, loads the job into the VM record
 * and turns saved progress into the state a run continues from. Times and offsets gather in
 * DRIVER_STATE, the job and the VM's settings in VBOX_MACHINE. Order matters: seed before the
 * checkpoint offset is drawn, read the job before its interval or duration is used, and restore
 * progress before asking whether the job is complete or has run.
 */
#include "driver/startup.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "codes/error_codes.h"
#include "driver/naming.h"
#include "driver/progress_file.h"
#include "job/job_file.h"
#include "sys/log_prefix.h"

void print_banner() {
  char prefix[256];
  fprintf(stderr, "%s vmpilot (%d.%d.%d): starting\n", log_prefix(prefix, sizeof(prefix)), 7, 5,
          26103);
}

unsigned int random_seed(std::time_t now) {
  struct stat info;
  // Named without the --vmimage number on purpose: only the seed depends on it.
  if (stat("vm_image.vdi", &info) == 0) {
    // Both factors are cut to unsigned 32 bits before multiplying, so the product wraps in a
    // defined way; a signed product could overflow.
    return static_cast<uint32_t>(info.st_mtime) * static_cast<uint32_t>(now);
  }
  return static_cast<uint32_t>(now);
}

void seed_random_generator() { srand(random_seed(time(nullptr))); }

void choose_checkpoint_offset(DRIVER_STATE& state) {
  // The draw is first cut to a whole number up to 100000: 0.5 gives 50000, and 50000 % 600 is 200.
  // A draw of exactly 1 gives 400, so the result stays below 600.
  state.checkpoint_offset = static_cast<int>(unit_random() * 100000) % 600;
  char prefix[256];
  fprintf(stderr, "%s Feature: Checkpoint interval offset (%d seconds)\n",
          log_prefix(prefix, sizeof(prefix)), static_cast<int>(state.checkpoint_offset));
}

void announce_trickle_ups(const DRIVER_STATE& state) {
  if (state.trickle_interval > 0) {
    char prefix[256];
    fprintf(stderr, "%s Feature: Enabling trickle-ups (Interval: %f)\n",
            log_prefix(prefix, sizeof(prefix)), state.trickle_interval);
  }
}

int check_job_description(const JOB_DESCRIPTION& job) {
  if (!job.memory_size_mb.empty()) return 0;
  char prefix[256];
  fprintf(stderr, "%s parse_job_file(): no memory_size_mb: the VM's memory must be given in MB\n",
          log_prefix(prefix, sizeof(prefix)));
  return kErrXmlParse;
}

int read_job_description(VBOX_MACHINE& vm) {
  JOB_DESCRIPTION job;
  int result = parse_job_file(job);
  // What was read before an error is the job all the same.
  vm.take_job(job);
  // Checked only after a successful parse, so that a parse error keeps its own code.
  if (result == 0) result = check_job_description(job);
  if (result) {
    char prefix[256];
    fprintf(stderr, "%s can't parse job file: %d\n", log_prefix(prefix, sizeof(prefix)), result);
  }
  return result;
}

void announce_checkpoint_interval(const VBOX_MACHINE& vm) {
  char prefix[256];
  fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n",
          log_prefix(prefix, sizeof(prefix)), vm.job.minimum_checkpoint_interval);
}

void choose_cpu_count(VBOX_MACHINE& vm, double ncpus, double nthreads) {
  int asked = cpu_count_asked(ncpus, nthreads);
  int allowed = cpu_count_allowed(asked, vm.host_processor_count);
  vm.names.cpu_count_text = std::to_string(allowed);
  if (allowed == asked) return;
  char prefix[256];
  log_prefix(prefix, sizeof(prefix));
  // With a host count of 0 no host limit was applied, so the note names VirtualBox's limit alone.
  if (vm.host_processor_count > 0) {
    fprintf(stderr,
            "%s NOTE: %d virtual CPUs were asked for; the host has %d processors and VirtualBox "
            "allows %d: the VM gets %d.\n",
            prefix, asked, vm.host_processor_count, kMaxVirtualCpus, allowed);
  } else {
    fprintf(stderr,
            "%s NOTE: %d virtual CPUs were asked for; VirtualBox allows %d: the VM gets %d.\n",
            prefix, asked, kMaxVirtualCpus, allowed);
  }
}

void restore_progress(DRIVER_STATE& state, VBOX_MACHINE& vm) {
  load_progress_file(state.run_seconds, state.cpu_seconds, vm);
  state.cpu_seconds_at_start = state.cpu_seconds;
  state.checkpoint_mark = state.cpu_seconds;
}

bool job_already_complete(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  return vm.job.job_duration > 0 && state.run_seconds > vm.job.job_duration;
}

JOB_END already_complete_end(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
  char detail[128];
  // Times are rounded to whole seconds: 720.4 s against a duration of 720 s prints 720 twice.
  snprintf(detail, sizeof detail, "run time %.0f s is past the job duration of %.0f s",
           state.run_seconds, vm.job.job_duration);
  return return_end(kJobEndAlreadyComplete, detail, kExitAlreadyComplete);
}

bool task_has_run(const DRIVER_STATE& state) {
  return state.run_seconds > 0 || state.cpu_seconds > 0;
}

void start_job_over(DRIVER_STATE& state) {
  state.run_seconds = 0;
  state.checkpoint_mark = 0;
  state.fraction_done = 0;
  state.last_report_at = 0;
  // Must go back together with run_seconds: emit_periodic_trickle() subtracts the two, and a mark
  // left at 1500 with an interval of 100 would hold back trickle-ups until the new run reached
  // 1600 s.
  state.last_trickle_at = 0;
}
