#!/bin/sh
# Installs what the build needs, builds the benchmarks in build-bench/
# (Release) and, in build-bench-release/, vmpilot as it ships (a static
# PIE, as scripts/release.sh builds it) with its loop floor, and, in
# build-bench-today/, the same from the commit that stands for today's
# design (BENCH_REFERENCE, default below: main before the VBoxManage calls
# and the loop's wake-ups were cut), so that every run measures the goals
# against it side by side. Then runs the benchmarks and prints one table:
# figure, measured, reference, ratio (measured cost over reference cost),
# goal and whether it was met ("-": a figure for the record). The whole-job
# benchmark runs its jobs of 180 s side by side; the triage benchmark reads
# 10,000 generated stderr.txt files of 200 KB. Exits 0 when every benchmark
# ran, whatever the goals. A clone without that commit (a shallow one)
# measures everything but the rows against today's design, and says so.
# Usage: sh scripts/bench.sh        (BENCH_JOBS: ninja's jobs, default 6)
set -e
cd "$(dirname "$0")/.."
reference=${BENCH_REFERENCE:-9e1fed9a639c487bacfdf6d6b7ea48ab50748042}
jobs=${BENCH_JOBS:-6}
sh scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVMPILOT_TESTS=OFF >/dev/null
ninja -C build-bench -j"$jobs" benchmarks
sh scripts/install-release-deps.sh
cmake -S . -B build-bench-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVMPILOT_FULLY_STATIC=ON -DVMPILOT_TESTS=OFF >/dev/null
ninja -C build-bench-release -j"$jobs" vmpilot loop_floor

# Today's design: the reference commit's sources, unpacked once, built as
# the release is.
today=""
if git rev-parse -q --verify "$reference^{commit}" >/dev/null 2>&1; then
  commit=$(git rev-parse "$reference^{commit}")
  src=build-bench-today/src
  if [ "$(cat build-bench-today/commit 2>/dev/null)" != "$commit" ]; then
    rm -rf build-bench-today
    mkdir -p "$src"
    git archive "$commit" | tar -x -C "$src"
    echo "$commit" >build-bench-today/commit
  fi
  cmake -S "$src" -B build-bench-today/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVMPILOT_FULLY_STATIC=ON -DVMPILOT_TESTS=OFF >/dev/null
  ninja -C build-bench-today/build -j"$jobs" vmpilot loop_floor bench_VBoxManage
  today=build-bench-today/build
  today_name="commit $(git rev-parse --short "$commit")"
else
  echo "today's design is not measured: commit $reference is not in this clone" \
    "(git fetch --unshallow, or set BENCH_REFERENCE)"
fi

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
      if [ -n "$today" ]; then
        set -- "$@" --reference-vmpilot="$today/driver/vmpilot" \
          --reference-floor="$today/bench/loop_floor" \
          --reference-vboxmanage="$today/bench/bin/VBoxManage" \
          --reference-name="$today_name"
      fi
    fi
    "build-bench/bench/$bench" --rows="$rows" "$@" || status=1
  else
    echo "$bench was not built (see the cmake output)"
    status=1
  fi
done

echo
[ -n "$today" ] && echo "today = $today_name, the reference for the rows \"vs today\""
# Every row, then the rows with a goal again, as a short table for notes.
awk -F '\t' '
  function line(a, b, c, d, e, f) { printf "%-62s %20s %20s %7s %7s  %s\n", a, b, c, d, e, f }
  BEGIN { line("figure", "measured", "reference", "ratio", "goal", "result") }
  $1 == "row" { line($2, $3, $4, $5, $6, $7); if ($7 != "-") goal[++n] = $0; if ($7 == "met") met++ }
  END {
    printf "\ngoals\n"
    line("figure", "measured", "reference", "ratio", "goal", "result")
    for (i = 1; i <= n; i++) { split(goal[i], f, "\t"); line(f[2], f[3], f[4], f[5], f[6], f[7]) }
    printf "\n%d of %d goals met\n", met, n
  }
' "$rows"
exit $status
