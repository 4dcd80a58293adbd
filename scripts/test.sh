#!/bin/sh
# Installs the build dependencies, builds vmpilot and runs every test:
# the plain build, then the whole suite again under ASan+UBSan.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)
sh scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")
sh scripts/build.sh build-asan -DVMPILOT_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j "$jobs")
