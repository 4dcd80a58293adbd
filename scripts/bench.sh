#!/bin/sh
# Installs what the build needs, builds the benchmarks in build-bench/
# (Release) and runs them, then prints one table: figure, measured,
# reference, ratio (measured cost over reference cost), goal and whether it
# was met. The whole-job benchmark runs a job of 120 s; the triage benchmark
# reads 10,000 generated stderr.txt files of 200 KB. Exits 0 when every
# benchmark ran, whatever the goals.
# Usage: sh scripts/bench.sh
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVMPILOT_TESTS=OFF >/dev/null
ninja -C build-bench benchmarks

rows=$(mktemp "${TMPDIR:-/tmp}/vmpilot_bench_rows_XXXXXX")
trap 'rm -f "$rows"' EXIT
status=0
for bench in runner_bench process_tree_bench readers_bench triage_bench job_cost_bench; do
  echo
  echo "== $bench"
  if [ -x "build-bench/bench/$bench" ]; then
    "build-bench/bench/$bench" --rows="$rows" || status=1
  else
    echo "$bench was not built (see the cmake output)"
    status=1
  fi
done

echo
awk -F '\t' '
  BEGIN { printf "%-42s %14s %14s %7s %8s  %s\n", "figure", "measured", "reference", "ratio", "goal", "result" }
  $1 == "row" { printf "%-42s %14s %14s %7s %8s  %s\n", $2, $3, $4, $5, $6, $7; n++; if ($7 == "met") met++ }
  END { printf "\n%d of %d goals met\n", met, n }
' "$rows"
exit $status
