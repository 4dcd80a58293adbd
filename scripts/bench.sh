#!/bin/sh
# Installs what the build needs, builds the benchmarks in build-bench/
# (Release) and, in build-bench-release/, vmpilot as it ships (a static
# PIE, as scripts/release.sh builds it) with its loop floor, runs them, then
# prints one table: figure, measured, reference, ratio (measured cost over
# reference cost), goal and whether it was met ("-": a figure for the
# record). The whole-job benchmark runs its jobs of 120 s side by side; the
# triage benchmark reads 10,000 generated stderr.txt files of 200 KB. Exits
# 0 when every benchmark ran, whatever the goals.
# Usage: sh scripts/bench.sh
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVMPILOT_TESTS=OFF >/dev/null
ninja -C build-bench benchmarks
sh scripts/install-release-deps.sh
cmake -S . -B build-bench-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVMPILOT_FULLY_STATIC=ON -DVMPILOT_TESTS=OFF >/dev/null
ninja -C build-bench-release vmpilot loop_floor

rows=$(mktemp "${TMPDIR:-/tmp}/vmpilot_bench_rows_XXXXXX")
trap 'rm -f "$rows"' EXIT
status=0
for bench in runner_bench process_tree_bench log_copy_bench readers_bench triage_bench check_bench job_cost_bench; do
  echo
  echo "== $bench"
  if [ -x "build-bench/bench/$bench" ]; then
    set --
    if [ "$bench" = job_cost_bench ]; then
      set -- --release-vmpilot=build-bench-release/driver/vmpilot \
        --release-floor=build-bench-release/bench/loop_floor
    fi
    "build-bench/bench/$bench" --rows="$rows" "$@" || status=1
  else
    echo "$bench was not built (see the cmake output)"
    status=1
  fi
done

echo
awk -F '\t' '
  BEGIN { printf "%-52s %14s %14s %7s %8s  %s\n", "figure", "measured", "reference", "ratio", "goal", "result" }
  $1 == "row" { printf "%-52s %14s %14s %7s %8s  %s\n", $2, $3, $4, $5, $6, $7; if ($7 != "-") n++; if ($7 == "met") met++ }
  END { printf "\n%d of %d goals met\n", met, n }
' "$rows"
exit $status
