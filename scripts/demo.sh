#!/bin/sh
# Builds vmpilot and runs one whole demo job of about a minute: the test
# client stands in for the ZOREN client and the simulated VirtualBox for
# VirtualBox. The job has network access, a port forward, the shared
# directory and the floppy channel; the simulated guest reads the floppy and
# drops a trickle trigger into "shared"; the client suspends and resumes the
# task, suspends its network for a while and changes the preferences.
# Prints what the client saw and how the job ended. Everything happens in a
# fresh temporary directory, removed afterwards.
# Usage: sh scripts/demo.sh [build-dir]   (default build)
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
sh scripts/install-deps.sh
sh scripts/build.sh "$build"

work=$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_demo_XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/virtualbox"
# The disk image only has to exist for the simulated VirtualBox.
head -c 1048576 /dev/zero >"$work/vm_image.vdi"

PATH="$build/sim/bin:$PATH"
VBOX_USER_HOME="$work/virtualbox"
SIM_VBOX_SCENARIO="$root/demo/guest.txt"
export PATH VBOX_USER_HOME SIM_VBOX_SCENARIO

echo
echo "== Running the demo job (about a minute of run time) in $work/slot"
echo "   job:    demo/vbox_job.xml"
echo "   guest:  demo/guest.txt"
echo "   client: demo/client.txt"
status=0
"$build/testclient/zoren_testclient" --slot "$work/slot" \
  --file "$root/demo/vbox_job.xml" --file "$root/demo/job_input.txt" \
  --file "$work/vm_image.vdi" \
  --init user_name=demo --init authenticator=demo_authenticator \
  --prefs daily_xfer_limit_mb=100 \
  --script "$root/demo/client.txt" --transcript "$work/transcript.txt" \
  --timeout 180 -- "$build/driver/vmpilot" --trickle 20 || status=$?

echo
echo "== What the client saw (status reports every ten seconds shown)"
# Status reports become one short line; the other events stay as they are.
sed -e 's|received status_out <current_cpu_time>\([^<]*\)</current_cpu_time>\\n<checkpoint_cpu_time>[^<]*</checkpoint_cpu_time>\\n<fraction_done>\([^<]*\)</fraction_done>\\n|status: cpu time \1, fraction done \2 |' \
  -e 's|<other_pid>\([0-9]*\)</other_pid>\\n|VM process \1 |' \
  -e 's|<bytes_sent>\([^<]*\)</bytes_sent>\\n|sent \1 |' \
  -e 's|<bytes_received>\([^<]*\)</bytes_received>\\n|received \1 |' \
  "$work/transcript.txt" |
  awk '$2 != "status:" || /VM process/ || int($1) % 10 == 0 { print "  " $0 }'

echo
echo "== What vmpilot logged (stderr.txt)"
if [ -s "$work/slot/stderr.txt" ]; then sed 's/^/  | /' "$work/slot/stderr.txt"; fi

echo
echo "== Left in the slot directory"
ls "$work/slot" | sed 's/^/  /'
echo
echo "== How the job ended"
grep -E ' (exit status|exit signal|timeout|zoren_finish_called|zoren_temporary_exit|zoren_lockfile)' \
  "$work/transcript.txt" | sed 's/^/  /'
registered=$("$build/sim/bin/VBoxManage" -q list vms 2>&1 || true)
echo "  VMs still registered in VirtualBox: ${registered:-none}"
exit $status
