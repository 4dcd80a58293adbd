// DRIVER_STATE: run time, CPU time, checkpoint bookkeeping, progress, byte
// totals and loop counters of the job driver. One instance per process; the
// start-up sequence initialises it and the run loop updates it.
#ifndef VMPILOT_DRIVER_DRIVER_STATE_H_
#define VMPILOT_DRIVER_DRIVER_STATE_H_

struct DRIVER_STATE {
  double run_seconds = 0;           // job run time, kept in vbox_checkpoint.txt
  double cpu_seconds = 0;           // job CPU time, kept in vbox_checkpoint.txt
  double cpu_seconds_at_start = 0;  // CPU time carried over from earlier runs
  double checkpoint_mark = 0;       // base of the checkpoint interval test
  double fraction_done = 0;         // progress in [0, 1]
  double checkpoint_offset = 0;     // extra seconds before the first checkpoint
  double last_report_at = 0;        // run_seconds at the last status block
  double bytes_sent = 0;
  double bytes_received = 0;
  bool bytes_report_pending = false;      // totals changed, client not yet told
  double bytes_poll_countdown = 600;      // loop passes until the next counter poll
  int tick_count = 0;                     // loop passes so far
  double pass_start = -1;                 // monotonic start of this pass on the loop's
                                          // schedule; below 0 before the first
  double trickle_interval = 0;            // run seconds between trickle-ups; 0 off
  double last_trickle_at = 0;             // run_seconds at the last trickle-up
  double completion_seen_at = 0;          // monotonic time the trigger was first seen
  double nthreads = 0;                    // requested virtual CPUs; 0 not given
  int vm_image_index = 0;                 // number in the disk image name; 0 none
  bool preferences_due = false;           // the first running pass re-reads the preferences
  unsigned preference_rereads_taken = 0;  // the client's re-read requests acted on
};

#endif  // VMPILOT_DRIVER_DRIVER_STATE_H_
