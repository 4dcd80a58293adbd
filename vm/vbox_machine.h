// VBOX_MACHINE: the one VirtualBox VM of a job, the job description it was
// handed (job/job_description.h), the names the driver gives it
// (vm/vm_names.h), and its run-time state.
// The driver owns the single instance for the life of the process; every VM
// operation is a member and reaches VirtualBox only through VBoxManage.
// What the operations need from around them (the clock, the command runner,
// the task's init data, the slot directory) comes in a VM_CONTEXT that the
// owner hands over when it creates the VM (vm/vm_context.h).
#ifndef VMPILOT_VM_VBOX_MACHINE_H_
#define VMPILOT_VM_VBOX_MACHINE_H_

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "codes/error_codes.h"
#include "job/job_description.h"
#include "sys/log_copy.h"
#include "vm/state_watch.h"
#include "vm/vm_context.h"
#include "vm/vm_names.h"

class FloppyIO;

// Time stamp of a VM log line; compared field by field in this order.
struct LOG_STAMP {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
  bool later_than(const LOG_STAMP& other) const;
};

// How VBOX_MACHINE::vbm_command runs one command. The defaults are those of
// most commands: errors reported, failures retried, a 45-second limit,
// traced in vbox_trace.txt.
struct VBM_OPTIONS {
  bool report_errors = true;
  bool retry_failures = true;
  int timeout_seconds = 45;  // 0: no limit
  bool trace = true;
  // A command that exits non-zero without a result code fails with
  // kErrCommandFailed, unless its output holds this text: an answer the
  // caller reads itself (such as a listing that says there is nothing).
  const char* accepted_answer = nullptr;
};

struct VBOX_MACHINE {
  // A VM that runs its commands with the system's clock and runner, no init
  // data and the working directory as its slot; the driver and anything
  // that runs a job hand a context over.
  VBOX_MACHINE();
  explicit VBOX_MACHINE(const VM_CONTEXT& context);
  ~VBOX_MACHINE();
  VBOX_MACHINE(const VBOX_MACHINE&) = delete;
  VBOX_MACHINE& operator=(const VBOX_MACHINE&) = delete;

  // The job description, as the owner handed it over (take_job); the VM
  // code only reads it.
  JOB_DESCRIPTION job;
  // Takes `description` as the job and bases the effective controller and
  // ports on it.
  void take_job(const JOB_DESCRIPTION& description);

  // What the VM code uses of the world around it.
  VM_CONTEXT context;

  // Set by the driver before the VM is brought up.
  VM_NAMES names;

  // Owned by the VM control.
  // The disk controller the VM is built with: the job's, unless build_vm
  // switches an IDE PIIX4 controller to SATA for the contextualization ISO.
  std::string effective_controller_type = "ide";
  std::string effective_controller_model = "PIIX4";
  // The web-graphics forward's host port: the job's, one a checkpoint
  // restored, or the free port build_vm chose; and the port forwards made,
  // the job's followed by the web-graphics forward build_vm added.
  int effective_pf_host_port = 0;
  std::vector<PORT_MAPPING> effective_port_mappings;
  // The job's shared directory, unless the driver found "shared" unusable
  // (prepare_shared_directory): then the VM gets no shared folder.
  bool effective_shared_directory = false;

  std::string user_home_dir;
  std::string guest_additions_iso;
  std::string hypervisor_version;
  std::string machine_ref;
  std::unique_ptr<FloppyIO> floppy;
  std::string vm_log_tail;
  LOG_STAMP last_guest_log_time;
  // What the last poll_vm_log saw: the copy as it was, the tail it left,
  // and the offset in the copy up to which complete lines were looked at
  // for guest lines, with last_guest_log_time then. Between passes it keeps
  // VirtualBox's VBox.log open (source_fd, close-on-exec) with the copy's
  // last bytes as read (raw_tail, before the cut to a line boundary), so a
  // pass reads only what the log gained; copy_mark is vm_log_copy_mark as
  // the pass left it, and any other change to the copy sends the next pass
  // back to reading the log afresh.
  struct VM_LOG_POLL {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;  // -1: nothing seen, the next poll reads and looks at all
    timespec modified = {};
    size_t tail_size = 0;
    off_t parsed_to = 0;
    LOG_STAMP last;
    int source_fd = -1;
    std::string raw_tail;
    LOG_COPY_MARK copy_mark;
    // The complete lines of vm_log_tail the last pass looked at: [new_from, new_to).
    size_t new_from = 0;
    size_t new_to = 0;
  } vm_log_poll;
  // What the last startvm printed: a failed start is told first from this.
  std::string start_output;
  // VirtualBox's VBox.log as it was just before the last startvm (exists:
  // false when there was none or no start was tried), so that a failed
  // start's markers are read only from a log that start wrote.
  struct LOG_IDENTITY {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
  } log_before_start;
  bool start_tried = false;
  // What the last copies of VBox.log and VBoxSVC.log were made from.
  LOG_COPY_MARK vm_log_copy_mark;
  LOG_COPY_MARK service_log_copy_mark;
  // The last refresh found no log to copy: the stale copy's warning is
  // printed when this changes, not on every pass.
  bool vm_log_stale = false;
  bool service_log_stale = false;
  // The last refresh of the VM log's copy brought it up to date with VBox.log.
  bool vm_log_copy_current = false;
  // What tells the run loop's state poll that the state may have changed.
  STATE_WATCH state_watch;
  // The settings file of the VM the last is_vm_registered() found, and of
  // the VM that bring_up() found was not this slot's (see kErrVmNotOurs).
  std::string registered_settings_file;
  std::string foreign_settings_file;
  int vm_process_id = 0;
  // The last id the VM log named that was not this VM's process, so that
  // the probes of one start report it once.
  int refused_process_id = 0;
  double max_cpu_time_seen = 0;
  int desktop_port = 0;
  // The VMState value the last successful poll read ("" before one).
  std::string vm_state;
  bool is_live = false;
  bool is_paused = false;
  bool is_saving = false;
  bool is_restoring = false;
  bool has_crashed = false;
  bool network_cut_off = false;

  // Operations. Each group is implemented in its own source file.

  // Running VBoxManage (vbm_command.cc). Commands are argument vectors
  // (VBM_ARGS of vm/vbm_runner.h) without the program name.

  // Runs "VBoxManage" "-q" followed by `command` as `options` say, with the
  // retry policy, tracing and the error report; on return `command` holds
  // the whole argument vector as run. Returns the result code of the last
  // attempt.
  int vbm_command(std::vector<std::string>& command, std::string& output, const char* item,
                  const VBM_OPTIONS& options);
  // Runs the whole argument vector once; `output` receives what it printed.
  // The code is the one printed (vbm_result_code), else the way the command
  // ended (vbm_exit_code), which is described in `vbm_exit_note`.
  int vbm_popen(const std::vector<std::string>& command, std::string& output, int timeout_seconds);
  // How the last run ended when that gave its result code, else empty.
  std::string vbm_exit_note;
  // Appends the command, shell-quoted, as one line to vbox_replay.txt.
  void append_replay_log(const std::vector<std::string>& command);
  // Appends to vbox_replay.txt, then one record to vbox_trace.txt.
  void append_trace_log(const std::vector<std::string>& command, const std::string& output,
                        int result);

  // Environment and detection (detection.cc).

  // Chooses the VirtualBox user home (VBOX_USER_HOME, else HOME/.VirtualBox;
  // the project's "../virtualbox" for sandboxed tasks or without HOME), then
  // reads the version and the guest additions path. 0 or the first failure;
  // an additions image VirtualBox does not name is none (the path stays
  // empty, with a note).
  int prepare_environment();
  // The version line of the "--version" output (warnings before it left
  // out), without CR and LF.
  int query_version(std::string& version);
  // Path of the guest additions ISO; kErrNotFound when VirtualBox names none
  // (no label, or a blank one), the command's failure when it failed.
  int find_guest_additions_iso(std::string& path);
  // VirtualBox's own words for a missing guest additions image, from the
  // service log ("Cannot determine default Guest Additions ISO location.
  // ..."); empty when it has none.
  std::string missing_additions_reason();
  // The extension pack with the remote desktop server is installed.
  bool has_extension_pack();
  // VirtualBox answered the host query sanely; otherwise `message` says why.
  // Sets host_processor_count from it.
  bool check_host_ready(std::string& message);
  // The host's "Processor count:" of `list hostinfo`; 0 when not known.
  int host_processor_count = 0;
  // hypervisor_version is strictly later than major.minor.release; false when
  // the version text does not parse.
  bool hypervisor_newer_than(int major, int minor, int release) const;

  // Creation, configuration and registration (creation.cc).

  // 0 when VirtualBox knows a VM named machine_name (its settings file,
  // when the answer names it, in registered_settings_file), kErrNotFound
  // when it does not, another code when the probe failed.
  int is_vm_registered();
  // `settings_file` lies below the slot directory: the VM is this job's.
  // A VM whose settings file lies elsewhere (another slot's, or one a user
  // made) is never powered off, changed or removed.
  bool settings_file_in_slot(const std::string& settings_file) const;
  // The VM found registered under `ref` (a name or UUID) is this slot's: 0;
  // kErrVmNotOurs, with foreign_settings_file set, when its settings file
  // lies elsewhere or is not named; kErrNotFound when VirtualBox does not
  // know it; another code when the query failed.
  int check_vm_is_ours(const std::string& ref);
  // The VM's settings file exists in the slot directory.
  bool has_settings_file();
  // Registers the settings file found in the slot directory.
  int register_existing_vm();
  // VirtualBox knows the disk image in the slot directory.
  bool is_disk_registered();
  // Creates and configures the VM from the job fields; 0 or the code of the
  // first step that failed. Not transactional: a failure leaves a partly
  // configured, registered VM behind.
  int build_vm();
  // Hands the text to the floppy channel: 0, or 1 when there is no channel.
  int send_to_floppy(const std::string& text);
  // Binds a TCP socket to port 0 (loopback, or every interface when
  // is_remote) and reports the port the system chose. 0, kErrSocket or kErrBind.
  static int find_free_port(bool is_remote, int& port);

  // Teardown (teardown.cc).
  // Deletes every snapshot, removes the bandwidth group, the controllers
  // and the VM, and releases its media (deleting the image files when
  // `delete_media`). Best effort: always 0. When `cut_short` (may be null)
  // says so before a step, the steps left are skipped.
  int unregister_vm(bool delete_media, bool (*cut_short)() = nullptr);
  // Clears what an earlier run left registered around the disk image: a VM
  // owning the disk is unregistered by its UUID (kept in machine_ref),
  // otherwise the loose media are released. 0, or the disk query's code.
  int purge_stale_vm();
  // Final clean-up: power off, unregister with the media, wait 5 seconds.
  // What comes after the power-off is skipped once `cut_short` (may be
  // null) says so: the caller ends at once and a later run removes the VM.
  void tear_down(bool (*cut_short)() = nullptr);

  // Lifecycle and state polling (lifecycle.cc).
  // State seen by the last reporting poll; starts "poweroff".
  std::string last_vm_state = "poweroff";
  // Registers, purges or builds the VM as needed, powers off a VM left
  // running, reverts to the current snapshot when VirtualBox lists one
  // (a VM it just built has none), and starts it. When `task_has_run` and
  // there is no snapshot, says that the checkpoint was lost and sets
  // checkpoint_lost: the VM starts from its image.
  // kExitRegisteredOnly after registering when register_only;
  // kErrRegistrationProbeTimeout when the registration
  // probe timed out.
  int bring_up(bool task_has_run);
  // Set by bring_up: the task had run, but the VM had no snapshot to go on from.
  bool checkpoint_lost = false;
  // Set by bring_up when building the VM failed: the failing step, as its
  // command and first option (e.g. "modifyvm --cpus"), or what else failed.
  std::string failed_build_step;
  // Starts the VM and waits (46 probes, one a second) for its process id;
  // kErrProcessIdNotFound when the VM log never names it.
  int launch_vm();
  // Reads vm_process_id from VirtualBox's "Process ID: " line of the VM
  // log (never a guest's line); kErrNotFound when there is none, or when the
  // process it names does not carry this VM's name or reference.
  int find_vm_pid();
  // Polls the VM state into the state flags; refreshes vm_log_tail and
  // copies new guest log lines to standard error.
  void refresh_state(bool report_changes);
  // The run loop's refresh_state(true): the same, but VirtualBox is asked
  // for the state only when state_watch says it may have changed (and as
  // its safety net); the log is read first, its guest lines printed after
  // the state's messages, as refresh_state prints them.
  void watch_state();
  // The state command and the flags, messages and last_vm_state it sets:
  // the asking half of refresh_state.
  void poll_state(bool report_changes);
  int suspend_vm();
  int unsuspend_vm();
  void lower_priority();
  void restore_priority();
  // 0 when the VM is off (or was not live); kErrKill when it would not power off
  // and could not be killed.
  int power_off();
  // CPU seconds of the VM process tree; never less than an earlier result.
  double sample_cpu_time();
  // Always 0; `status` gets the VM process's wait status, or 0.
  int peek_exit_status(int& status);

  // Snapshots (snapshots.cc).
  // Pauses, takes snapshot "zoren_<whole seconds>", resumes, and deletes
  // every other snapshot.
  int take_snapshot(double elapsed_seconds);
  int revert_to_snapshot();
  // Asks VirtualBox whether the VM has a snapshot; 0, or the listing's code.
  int find_snapshot(bool& found);
  // Deletes the snapshots in the listing, bottom up; keeps the current one
  // unless `delete_all` (which also silences the error reports).
  int prune_snapshots(bool delete_all);

  // Throttles, network access and counters (throttles.cc).
  // Connects or cuts the first adapter's link: through the VM's session
  // while it is live (running or paused), in its settings otherwise.
  int set_network_enabled(bool enabled);
  // 0 means no limit. Up to VirtualBox 4.2.0 the limit is the adapter's
  // speed, a setting that cannot change while the VM is live: then it is
  // skipped with a message (result 0).
  int set_bandwidth_limit(int kilobytes);
  int set_cpu_cap(int percent);
  // Byte totals over all network adapters; `total` is untouched on failure.
  int read_bytes_received(double& total);
  int read_bytes_sent(double& total);

  // Logs and failure diagnosis (logs.cc).
  // Each copies its source log into the slot directory when present (else
  // warns that the old copy is used) and reads the copy, with `tail` only
  // its last 8 KB from a line boundary. kErrNotFound when no copy exists.
  int read_vm_log(std::string& text, bool tail);
  // The copying half of read_vm_log: `copy` gets the copy's path.
  int refresh_vm_log_copy(std::string& copy);
  // The same from the log already opened (-1: none), which stays open.
  int refresh_vm_log_copy(int source_fd, std::string& copy);
  int read_system_log(std::string& text, bool tail);
  int read_trace_log(std::string& text, bool tail);
  // Refreshes the log copies; prints them when `print_logs`, and the VM's
  // exit status when it is known and not 0.
  void dump_failure_logs(bool print_logs);
  // Prints the "Guest Log:" lines of vm_log_tail that are later than
  // last_guest_log_time.
  void report_guest_log();
  // What read_vm_log(vm_log_tail, true) and report_guest_log() do together,
  // at the cost of what changed: VBox.log is kept open between passes and
  // only what it gained is read, appended to the copy and to the tail held
  // in memory; a log replaced, rotated, cut short or rewritten, a copy that
  // changed behind this process, or anything out of the ordinary is read
  // afresh as read_vm_log would. Only the lines after those looked at
  // before are searched for guest lines (earlier ones cannot be later than
  // last_guest_log_time).
  void poll_vm_log();
  // The complete lines of vm_log_tail that the last poll_vm_log looked at
  // for the first time: those the log gained, or the whole tail's after a
  // new, replaced or rewritten log; empty when the log did not change.
  std::string vm_log_new_lines() const;
  // poll_vm_log's parts (logs.cc).
  struct COPY_STATE {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
  };
  // Through the kept VBox.log: 0 with the copy's state once the copy holds
  // what the log gained; else the log is to be read afresh.
  int read_appended_vm_log(COPY_STATE& copy_state);
  void forget_kept_vm_log();
  // The copy or what was looked at differs from the last poll.
  bool changed_since(const COPY_STATE& copy_state) const;
  // Hands back the tail's new guest lines, records what was looked at and
  // tells state_watch what the news says (`followed`: nothing the log
  // gained was missed).
  void look_at_tail(const COPY_STATE& copy_state, bool whole_tail, bool followed,
                    std::vector<std::string>& guest_lines);
  // poll_vm_log without printing: the new guest lines are handed back, and
  // what the log's news says of the state goes to state_watch.
  void read_vm_log_news(std::vector<std::string>& guest_lines);
  // Prints guest lines as report_guest_log does.
  void print_guest_lines(const std::vector<std::string>& lines);
  // VirtualBox's VBox.log now, and whether the last startvm wrote it (a
  // start was tried and the log is not the one that was there before).
  LOG_IDENTITY vm_log_identity() const;
  bool vm_log_written_by_start() const;
  // Failure markers in vm_log_tail as the last poll left it.
  bool guest_ran_out_of_memory() const;
  bool host_memory_exhausted() const;
  bool hw_virt_unsupported() const;
  bool hw_virt_held_elsewhere() const;
  bool hw_virt_disabled_in_bios() const;
  static bool is_session_lock_error(int code);

  // Messages through the context's sink, each in one write: `format` as
  // printf takes it (tell), a format whose only conversion is the leading
  // "%s" of the prefix (say), or the prefix, a blank and `text`
  // (log_message).
  void tell(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void say(const char* format) const;
  void log_message(const char* text) const;

  // The context's stop check says stop.
  bool asked_to_stop() const { return context.stop_requested && context.stop_requested(); }
  // The slot directory as an absolute path, and `name` in it.
  std::string slot_path() const;
  std::string slot_file(const std::string& name) const;
};

#endif  // VMPILOT_VM_VBOX_MACHINE_H_
