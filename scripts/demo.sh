#!/bin/sh
# Installs what the build needs, builds vmpilot, and runs it on a copy of the
# sample slot directory demo/ in a fresh temporary directory, showing what it
# printed. The temporary slot is removed afterwards.
# Usage: sh scripts/demo.sh [build-dir]   (default build)
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
sh scripts/install-deps.sh
sh scripts/build.sh "$build"

slot=$(mktemp -d "${TMPDIR:-/tmp}/vmpilot_demo_XXXXXX")
printed="$slot.stderr"
trap 'rm -rf "$slot" "$printed"' EXIT
cp -R demo/. "$slot/"

echo
echo "== Slot directory $slot"
ls -l "$slot"
echo
echo "== vmpilot --trickle 3600"
status=0
(cd "$slot" && "$root/$build/driver/vmpilot" --trickle 3600 2>"$printed") || status=$?
# Once standard error is redirected into the slot, the messages are in stderr.txt.
for log in "$printed" "$slot/stderr.txt"; do
  if [ -s "$log" ]; then sed 's/^/  | /' "$log"; fi
done
echo
echo "== vmpilot ended with exit status $status"
