#!/bin/sh
# Installs the build dependencies, builds vmpilot and runs every test: the
# layer check of the product's includes, the threaded parts (client API
# runtime, shared-memory channels) under ThreadSanitizer, the whole suite
# under ASan+UBSan, the fuzz targets for a bounded time, the two static
# release binaries with the 32-bit suite, a 3-minute soak run, and last the
# whole suite in the plain build, whose ctest summary closes the output.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)

echo "== layers: no include climbs from one product folder to a higher one"
python3 scripts/check_layers.py

echo "== ThreadSanitizer build of the threaded parts"
cmake -S . -B build-tsan -G Ninja -DVMPILOT_TSAN=ON >/dev/null
ninja -C build-tsan api_test ipc_test
for t in api ipc; do
  (cd "build-tsan/$t" && TSAN_OPTIONS=halt_on_error=1 "./${t}_test" --gtest_brief=1)
done

echo "== ASan+UBSan build"
sh scripts/build.sh build-asan -DVMPILOT_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j "$jobs")

echo "== fuzz targets (libFuzzer, ASan+UBSan), kept regressions replayed first"
sh scripts/fuzz.sh

echo "== release builds: x86_64 and i386 static binaries, 32-bit test suite"
sh scripts/release.sh

echo "== plain build"
sh scripts/build.sh build

echo "== soak run of 3 minutes (memory, descriptors, suspensions, how the job ended)"
sh scripts/soak.sh 3 build
(cd build && ctest --output-on-failure -j "$jobs")
