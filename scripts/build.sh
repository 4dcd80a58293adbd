#!/bin/sh
# Configures and builds vmpilot into the given build directory (default build/).
# Extra arguments are passed to cmake, e.g. -DVMPILOT_SANITIZE=ON.
set -e
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
