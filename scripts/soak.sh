#!/bin/sh
# Soak run: builds vmpilot and runs one job of MINUTES minutes of run time
# (default 30) under the test client against the simulated VirtualBox. Every
# minute the client suspends and resumes the task and suspends the network
# for a while (suspend_network in the heartbeat); every five minutes it
# changes the preferences; the simulated guest drops a trickle trigger every
# minute; vmpilot sends periodic trickle-ups (--trickle) and checkpoints the
# job as snapshots every minute of run time. While the job runs, vmpilot's
# VmRSS, VmHWM, RssAnon and open descriptors are sampled from /proc every few
# seconds. At the end a table of checks is printed; the exit status is 1 when
# one fails. See soak/README.md.
# Usage: sh scripts/soak.sh [minutes] [build-dir]   (default 30, build)
# SOAK_KEEP=1 keeps the work directory (samples, transcript, calls.log).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
minutes=${1:-30}
build=${2:-build}
case $minutes in '' | *[!0-9]*)
  echo "usage: sh scripts/soak.sh [minutes] [build-dir]" >&2
  exit 2
  ;;
esac
[ "$minutes" -ge 3 ] || {
  echo "soak.sh: at least 3 minutes (memory is compared with minute 2)" >&2
  exit 2
}
case $build in /*) ;; *) build="$root/$build" ;; esac
sh scripts/install-deps.sh
sh scripts/build.sh "$build"

work=$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_soak_XXXXXX")
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$work/virtualbox"
head -c 1048576 /dev/zero >"$work/vm_image.vdi"
echo "Input the soak job hands to its guest." >"$work/job_input.txt"

duration=$((minutes * 60))
checkpoint_interval=60
trickle_interval=60
# Suspensions add wall time to the run time; the first checkpoint waits for a
# random offset of up to ten minutes. The client's timeout leaves room for both.
timeout=$((duration * 13 / 10 + 900))

cat >"$work/vbox_job.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>512</memory_size_mb>
  <job_duration>$duration</job_duration>
  <minimum_checkpoint_interval>$checkpoint_interval</minimum_checkpoint_interval>
  <enable_network/>
  <enable_shared_directory/>
  <enable_floppyio/>
  <copy_to_shared>job_input.txt</copy_to_shared>
  <trickle_trigger_file>trickle_up</trickle_trigger_file>
</vbox_job>
EOF

# The guest: a trickle trigger every minute (times since the VM started).
{
  echo "guest 2 log booting the soak guest"
  echo "guest 4 floppy"
  echo "net_rate 20000 4000"
  echo "cpu_burn 0.05"
  m=0
  while [ $((m * 60)) -lt "$timeout" ]; do
    echo "guest $((m * 60 + 20)) file trickle_up <minute>$m</minute>"
    m=$((m + 1))
  done
} >"$work/guest.txt"

# The client (times since vmpilot started): every minute a five-second
# suspension and an eight-second network suspension; every five minutes a
# preference change.
{
  m=1
  while [ $((m * 60)) -lt "$timeout" ]; do
    t=$((m * 60))
    echo "$((t + 5)) suspend"
    echo "$((t + 10)) resume"
    echo "$((t + 30)) network suspend"
    echo "$((t + 38)) network resume"
    if [ $((m % 5)) -eq 0 ]; then
      echo "$((t + 45)) reread prefs.cpu_usage_limit=$((50 + m % 2 * 30)) prefs.max_bytes_sec_up=$((32768 + m * 1024))"
    fi
    m=$((m + 1))
  done
} >"$work/client.txt"

PATH="$build/sim/bin:$PATH"
VBOX_USER_HOME="$work/virtualbox"
SIM_VBOX_SCENARIO="$work/guest.txt"
export PATH VBOX_USER_HOME SIM_VBOX_SCENARIO

echo
echo "== Soak: $minutes minutes of run time in $work/slot (client timeout ${timeout}s)"
"$build/testclient/zoren_testclient" --slot "$work/slot" \
  --file "$work/vbox_job.xml" --file "$work/job_input.txt" \
  --file "$work/vm_image.vdi" \
  --init user_name=soak --init authenticator=soak_authenticator \
  --init checkpoint_period=30 --prefs daily_xfer_limit_mb=100 \
  --script "$work/client.txt" --transcript "$work/transcript.txt" \
  --timeout "$timeout" -- "$build/driver/vmpilot" --trickle "$trickle_interval" \
  >"$work/client_out.txt" 2>&1 &
client_pid=$!

uptime_now() { cut -d' ' -f1 /proc/uptime; }

# vmpilot's pid from the transcript's "started" event.
pid=""
tries=0
while [ -z "$pid" ] && [ $tries -lt 100 ]; do
  pid=$(awk '$2 == "started" { print $3; exit }' "$work/transcript.txt" 2>/dev/null || true)
  [ -n "$pid" ] || sleep 0.1
  tries=$((tries + 1))
done
if [ -z "$pid" ]; then
  echo "soak: vmpilot did not start" >&2
  cat "$work/client_out.txt" >&2
  exit 1
fi
echo "   vmpilot pid $pid"

# Samples: seconds since start, whether the run loop has begun, VmRSS, VmHWM,
# RssAnon (KiB), open descriptors. The loop has begun once vmpilot printed its
# first "Preference change detected" (the first running iteration).
start=$(uptime_now)
period=3
next_report=60
loop=0
: >"$work/samples.txt"
while [ -r "/proc/$pid/status" ]; do
  status=$(cat "/proc/$pid/status" 2>/dev/null) || break
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  [ -n "$status" ] || break
  if [ $loop = 0 ] && grep -q "Preference change detected" "$work/slot/stderr.txt" 2>/dev/null; then
    loop=1
    ls -l "/proc/$pid/fd" >"$work/fds_loop_start.txt" 2>/dev/null || true
  fi
  now=$(uptime_now)
  printf "%s\n" "$status" | awk -v t="$now" -v s="$start" -v loop=$loop -v fds="$fds" '
    $1 == "VmRSS:" { rss = $2 } $1 == "VmHWM:" { hwm = $2 } $1 == "RssAnon:" { anon = $2 }
    END { if (rss != "") printf "%.1f %d %d %d %d %d\n", t - s, loop, rss, hwm, anon, fds }' \
    >>"$work/samples.txt"
  ls -l "/proc/$pid/fd" >"$work/fds_last.txt" 2>/dev/null || true
  elapsed=$(awk -v t="$now" -v s="$start" 'BEGIN { printf "%d", t - s }')
  if [ "$elapsed" -ge $next_report ]; then
    tail -n 1 "$work/samples.txt" |
      awk '{ printf "   %5ds  VmRSS %d KiB  VmHWM %d KiB  RssAnon %d KiB  fds %d\n", $1, $3, $4, $5, $6 }'
    next_report=$((next_report + 60))
  fi
  sleep $period
done
wait "$client_pid" || true
client_pid=""

# ---- Checks ----------------------------------------------------------------
failed=0
row() { # check, result, PASS/FAIL
  printf "| %-34s | %-58s | %-6s |\n" "$1" "$2" "$3"
  [ "$3" = PASS ] || [ "$3" = info ] || failed=1
}
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo FAIL; fi; }

t="$work/transcript.txt"
calls="$work/virtualbox/calls.log"
err="$work/slot/stderr.txt"

echo
echo "== Soak results ($minutes minutes of run time)"
printf "| %-34s | %-58s | %-6s |\n" check measured result
echo "|------------------------------------|------------------------------------------------------------|--------|"

# Memory: the loop's samples only. The reference is the first sample at least
# two minutes into the loop; the end is the last sample of the loop.
memory=$(awk '$2 == 1 { if (first == "") first = $1; n++; t[n] = $1; rss[n] = $3; hwm[n] = $4; anon[n] = $5 }
  END {
    if (n == 0) { print "none"; exit }
    ref = 0
    for (i = 1; i <= n; i++) if (t[i] - first >= 120) { ref = i; break }
    if (ref == 0) { print "none"; exit }
    print rss[ref], rss[n], hwm[ref], hwm[n], anon[ref], anon[n], n
  }' "$work/samples.txt")
# Tolerance: 128 KiB (32 pages). The live heap of the loop is flat, but its
# resident pages still move: malloc's free lists settle over the first
# quarter hour (4 KiB steps), and on a busy host the process table read for
# the CPU time (about 300 bytes per host process, every tenth second) can
# move from its own mapping into the heap and stay resident there. A leak of
# one 64-byte block per VBoxManage call (about two a second) crosses the
# tolerance within 17 minutes.
tolerance=128
if [ "$memory" = none ]; then
  row "steady memory (VmRSS)" "too few samples in the run loop" FAIL
else
  set -- $memory
  ok=$([ "$2" -le $(($1 + tolerance)) ] && echo 1 || echo 0)
  row "steady memory (VmRSS)" "minute 2: $1 KiB, end: $2 KiB (tolerance $tolerance KiB)" "$(verdict "$ok")"
  # The peak follows the host's process count (see above), so it is shown only.
  row "peak memory (VmHWM)" "minute 2: $3 KiB, end: $4 KiB" info
  row "anonymous memory (RssAnon)" "minute 2: $5 KiB, end: $6 KiB ($7 samples)" info
fi

# Descriptors: a sample can land inside a VBoxManage call, whose pipe is open
# for its duration, so each end takes the smallest count of its five samples.
fds=$(awk '$2 == 1 { n++; f[n] = $6 } END {
    if (n < 10) { print "none"; exit }
    a = f[1]; for (i = 1; i <= 5; i++) if (f[i] < a) a = f[i]
    b = f[n]; for (i = n - 4; i <= n; i++) if (f[i] < b) b = f[i]
    m = 0; for (i = 1; i <= n; i++) if (f[i] > m) m = f[i]
    print a, b, m }' "$work/samples.txt")
if [ "$fds" = none ]; then
  row "no descriptor leak" "too few samples in the run loop" FAIL
else
  set -- $fds
  ok=$([ "$1" -eq "$2" ] && echo 1 || echo 0)
  row "no descriptor leak" "loop start: $1, end: $2 (most seen: $3)" "$(verdict "$ok")"
fi

# Suspend and resume: in the simulator's call log every pause is followed by
# a resume before the next pause, and the last one is a resume. Checkpoints
# pause and resume too.
pauses=$(awk -F'\t' '$3 == "controlvm" && $5 == "pause"' "$calls" | wc -l)
resumes=$(awk -F'\t' '$3 == "controlvm" && $5 == "resume"' "$calls" | wc -l)
order=$(awk -F'\t' '$3 == "controlvm" && ($5 == "pause" || $5 == "resume") {
    if ($5 == "pause" && paused) bad++
    if ($5 == "resume" && !paused) bad++
    paused = ($5 == "pause")
  } END { print (bad == 0 && !paused) ? 1 : 0 }' "$calls")
suspends=$(grep -c ' sent control_in <suspend/>' "$t" || true)
snapshots=$(awk -F'\t' '$3 == "snapshot" && $5 == "take"' "$calls" | wc -l)
# A checkpoint pauses once; each suspension the loop saw pauses once (the
# last may fall into the teardown).
by_client=$((pauses - snapshots))
ok=$([ "$pauses" -eq "$resumes" ] && [ "$order" = 1 ] && [ "$suspends" -gt 0 ] &&
  [ "$by_client" -ge $((suspends - 1)) ] && [ "$by_client" -le "$suspends" ] && echo 1 || echo 0)
row "every suspend matched by a resume" "suspends $suspends, snapshots $snapshots; pause $pauses, resume $resumes" "$(verdict "$ok")"

# The link of the running VM, as the loop switches it (the build sets the
# cable with modifyvm, which is not counted here).
cuts=$(awk -F'\t' 'NF == 6 && $3 == "controlvm" && $5 == "setlinkstate1" && $6 == "off"' "$calls" | wc -l)
links=$(awk -F'\t' 'NF == 6 && $3 == "controlvm" && $5 == "setlinkstate1" && $6 == "on"' "$calls" | wc -l)
toggles=$(grep -c ' sent heartbeat_in .*<suspend_network>1' "$t" || true)
# One cut per suspension (the last may fall into the teardown), each one
# followed by a reconnection; the first connection comes with the start.
ok=$([ "$toggles" -ge 1 ] && [ "$cuts" -ge $((toggles - 1)) ] && [ "$cuts" -le "$toggles" ] &&
  [ "$links" -ge "$cuts" ] && echo 1 || echo 0)
row "network toggles" "suspend_network $toggles times; cable off $cuts, on $links" "$(verdict "$ok")"

# Checkpoints: the first is due at the interval plus the random offset
# vmpilot printed, then one per interval of run time; one either way for run
# time counted from iterations that took longer than a second.
offset=$(sed -n 's/.*Checkpoint interval offset (\([0-9]*\) seconds).*/\1/p' "$err" | head -n 1)
offset=${offset:-0}
expected=$(((duration - checkpoint_interval - offset) / checkpoint_interval + 1))
[ $((duration - checkpoint_interval - offset)) -ge 0 ] || expected=0
ok=$([ "$snapshots" -ge $((expected - 1)) ] && [ "$snapshots" -le $((expected + 1)) ] && echo 1 || echo 0)
row "checkpoints (snapshots taken)" "$snapshots, expected $expected (offset ${offset}s)" "$(verdict "$ok")"

# The job's end: exit 0, finish marker, nothing registered, lock released.
exit_line=$(grep -E ' (exit status|exit signal|timeout)' "$t" | head -n 1 | cut -d' ' -f2-)
ok=$([ "$exit_line" = "exit status 0" ] && echo 1 || echo 0)
row "exit status" "${exit_line:-none}" "$(verdict "$ok")"
finish=$(grep ' zoren_finish_called ' "$t" | cut -d' ' -f3-)
ok=$(case $finish in present*) echo 1 ;; *) echo 0 ;; esac)
row "zoren_finish_called" "${finish:-none}" "$(verdict "$ok")"
registered=$("$build/sim/bin/VBoxManage" -q list vms 2>&1 || true)
ok=$([ -z "$registered" ] && echo 1 || echo 0)
row "nothing registered" "${registered:-no VMs registered}" "$(verdict "$ok")"
lock=$(grep ' zoren_lockfile ' "$t" | cut -d' ' -f3-)
ok=$([ "$lock" = released ] && echo 1 || echo 0)
row "lock released" "${lock:-none}" "$(verdict "$ok")"

# Trickle-ups: periodic ones every interval of run time, one per trigger the
# guest dropped. Two sends within one second share one notice to the client,
# which then reads only the later file, so a few may be folded away.
periodic=$(grep -c ' trickle_up.xml <variety>cpu_time</variety>' "$t" || true)
triggered=$(grep -c ' trickle_up.xml <variety>trickle_up</variety>' "$t" || true)
sent_triggers=$(grep -c 'sent trickle-up of variety trickle_up' "$err" || true)
expected_periodic=$((duration / trickle_interval))
folded=$((expected_periodic + sent_triggers - periodic - triggered))
ok=$([ "$periodic" -ge 1 ] && [ "$triggered" -ge 1 ] && [ "$sent_triggers" -ge $((minutes - 1)) ] &&
  [ $((folded * 10)) -le $((expected_periodic + sent_triggers)) ] && echo 1 || echo 0)
row "trickle-ups received" "periodic $periodic/$expected_periodic, triggers $triggered/$sent_triggers sent" "$(verdict "$ok")"

echo
if [ $failed = 0 ]; then echo "soak: all checks passed"; else
  echo "soak: FAILED (SOAK_KEEP=1 keeps the work directory)"
  echo "   how the job ended:"
  grep -E ' (exit status|exit signal|timeout|zoren_)' "$t" | sed 's/^/   /'
  echo "   the end of stderr.txt:"
  tail -n 20 "$err" | sed 's/^/   | /'
fi
exit $failed
