#!/bin/sh
# Builds vmpilot and runs one whole demo job of about a minute: the test
# client stands in for the ZOREN client and the simulated VirtualBox for
# VirtualBox. The job has network access, a port forward, the shared
# directory and the floppy channel; the simulated guest reads the floppy and
# drops a trickle trigger into "shared"; the client suspends and resumes the
# task, suspends its network for a while and changes the preferences.
# Shows a progress line while the job runs, then what the client saw, how
# the job ended and the job's story (vmpilot-check story) with its HTML
# page. Everything happens in a fresh temporary directory, which is kept
# and named at the end. Exits non-zero when the job did not end as the
# demo intends: complete, with exit status 0.
# Usage: sh scripts/demo.sh [build-dir]   (default build)
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
sh scripts/install-deps.sh
sh scripts/build.sh "$build"

work=$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_demo_XXXXXX")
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
  --timeout 180 -- "$build/driver/vmpilot" --trickle 20 &
client=$!

# The progress line: seconds so far and vmpilot's latest message. On a
# terminal it is rewritten in place; elsewhere one line every ten seconds.
started=$(date +%s)
while kill -0 "$client" 2>/dev/null; do
  sleep 1
  elapsed=$(($(date +%s) - started))
  latest=""
  if [ -s "$work/slot/stderr.txt" ]; then
    latest=$(grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} |^[0-9]{2}:[0-9]{2}:[0-9]{2} \(' "$work/slot/stderr.txt" |
      tail -n 1 | sed 's/^[^)]*): //' | cut -c1-60)
  fi
  if [ -t 1 ]; then
    printf '\r  running %3ds: %-60s' "$elapsed" "$latest"
  elif [ $((elapsed % 10)) -eq 0 ]; then
    printf '  running %3ds: %s\n' "$elapsed" "$latest"
  fi
done
wait "$client" || status=$?
[ -t 1 ] && printf '\n'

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

echo
echo "== The job's story (vmpilot-check story)"
story_status=0
"$build/tools/vmpilot-check" story "$work/slot" --html "$work/story.html" |
  sed 's/^/  /' || true
"$build/tools/vmpilot-check" story --json "$work/slot" >"$work/story.json" || story_status=$?
echo
echo "  The story as a page: $work/story.html"
echo "  The demo's directory is kept: $work (slot: $work/slot)"

# The demo intends a complete job: the client saw exit status 0 and the
# closing line says so.
if [ "$status" -eq 0 ] && [ "$story_status" -eq 0 ] &&
  grep -q '"end": {"class": "job complete"' "$work/story.json"; then
  echo "  The job ended as the demo intends."
  exit 0
fi
echo "  The job did NOT end as the demo intends (client status $status, story status $story_status)."
exit 1
