#!/bin/sh
# Builds the fuzz targets with clang, libFuzzer and ASan+UBSan in build-fuzz/
# and runs each of them, all at the same time, for FUZZ_SECONDS seconds
# (default 20; 0 only replays). Each run first replays the inputs kept in
# fuzz/regressions/<target>/, then fuzzes from the seed corpus named in
# fuzz/corpus_sources.txt. Prints one line per target and fails when any
# target crashed, leaked, hung or ran out of memory; the input that did it is
# copied into fuzz/regressions/<target>/ to be kept as a regression case.
#
#   FUZZ_SECONDS=60 sh scripts/fuzz.sh             all targets, a minute each
#   sh scripts/fuzz.sh job_file vm_log             only these targets
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-20}
build=$root/build-fuzz

case $seconds in
  '' | *[!0-9]*)
    echo "FUZZ_SECONDS must be a whole number of seconds" >&2
    exit 2
    ;;
esac

targets=$*
[ -n "$targets" ] || targets=$(awk '/^[a-z]/ { print $1 }' fuzz/corpus_sources.txt)

source_dir=$root

echo "== fuzz build (clang, libFuzzer, ASan+UBSan) in build-fuzz/"
CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -G Ninja -DVMPILOT_FUZZ=ON \
  -DVMPILOT_SANITIZE=ON -DVMPILOT_TESTS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
binaries=""
for t in $targets; do binaries="$binaries fuzz_$t"; done
# shellcheck disable=SC2086
ninja -C "$build" $binaries >"$build/ninja.log" 2>&1 || {
  cat "$build/ninja.log"
  exit 1
}

# Scratch space of the inputs: memory-backed when the host has it, since every
# input writes, reads and removes files and the checkpoint target syncs them.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/vmpilot-fuzz.XXXXXX)
else
  mkdir -p "$build"
  scratch=$(mktemp -d "$build/scratch.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Copies the seed sources of target $1 into $2, names prefixed by where
# they came from so that equal names of two folders do not collide.
collect_seeds() {
  rm -rf "$2"
  mkdir -p "$2"
  sources=$(awk -v t="$1" '$1 == t { for (i = 2; i <= NF; i++) print $i }' fuzz/corpus_sources.txt)
  for src in $sources; do
    tag=$(echo "$src" | tr '/' '_')
    if [ -d "$src" ]; then
      for f in "$src"/*; do
        [ -f "$f" ] && cp "$f" "$2/${tag}__$(basename "$f")"
      done
    elif [ -f "$src" ]; then
      cp "$src" "$2/$tag"
    else
      echo "fuzz/corpus_sources.txt: $src is missing" >&2
      return 1
    fi
  done
}

# The dictionary of target $1 in fuzz/dicts/: tokens its readers look for.
dictionary_of() {
  case $1 in
    job_file | init_data) echo "$root/fuzz/dicts/xml.dict" ;;
    fraction_file | checkpoint_file) echo "$root/fuzz/dicts/numbers.dict" ;;
    *) echo "$root/fuzz/dicts/$1.dict" ;;
  esac
}

# Fuzzes target $1; writes its one-line result to results/$1 and, on a
# failure, leaves "failed" beside it.
run_target() {
  t=$1
  bin=$build/fuzz/fuzz_$t
  work=$build/work/$t
  log=$build/logs/$t.log
  artifacts=$build/artifacts/$t
  kept=$root/fuzz/regressions/$t
  rm -rf "$artifacts"
  mkdir -p "$work/corpus" "$scratch/$t" "$artifacts" "$build/logs" "$kept"
  : >"$log"

  # Every input runs in a scratch directory below this one, never elsewhere.
  export TMPDIR="$scratch/$t"
  options="-timeout=10 -rss_limit_mb=2048 -max_len=16384 -close_fd_mask=2"

  regressions=$(find "$kept" -maxdepth 1 -type f ! -name '.*' | sort)
  count=$(printf '%s' "$regressions" | grep -c . || true)
  if [ -n "$regressions" ]; then
    # shellcheck disable=SC2086
    if ! "$bin" $options $regressions >>"$log" 2>&1 </dev/null; then
      echo "FAIL fuzz_$t: a kept regression input fails again (see build-fuzz/logs/$t.log)" \
        >"$build/results/$t"
      touch "$build/results/$t.failed"
      return 0
    fi
  fi

  if ! collect_seeds "$t" "$work/seeds" >>"$log" 2>&1; then
    echo "FAIL fuzz_$t: seed corpus incomplete (see build-fuzz/logs/$t.log)" >"$build/results/$t"
    touch "$build/results/$t.failed"
    return 0
  fi

  if [ "$seconds" -eq 0 ]; then
    mode="-runs=0"
  else
    mode="-max_total_time=$seconds"
  fi
  dict=$(dictionary_of "$t")
  [ -f "$dict" ] && mode="$mode -dict=$dict"
  # shellcheck disable=SC2086
  if "$bin" $options $mode -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work/corpus" "$work/seeds" >>"$log" 2>&1 </dev/null; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)
    label="$seconds s"
    [ "$seconds" -eq 0 ] && label="replay only"
    echo "ok   fuzz_$t: $label, ${runs:-0} inputs, coverage ${cov:-?}, $count regressions replayed" \
      >"$build/results/$t"
  else
    found=""
    for a in "$artifacts"/*; do
      [ -f "$a" ] || continue
      cp "$a" "$kept/"
      found="$found fuzz/regressions/$t/$(basename "$a")"
    done
    kind=$(grep -m 1 -o 'ERROR: [A-Za-z]*Sanitizer: [a-z-]*\|ERROR: libFuzzer: [a-z-]*\|runtime error\|fuzz check failed' "$log" || true)
    echo "FAIL fuzz_$t: ${kind:-failed}; input kept as${found:- (none written)}; log build-fuzz/logs/$t.log" \
      >"$build/results/$t"
    touch "$build/results/$t.failed"
  fi
  rm -rf "${scratch:?}/$t"
}

echo "== fuzzing: $seconds s per target"
rm -rf "$build/results"
mkdir -p "$build/results"
pids=""
for t in $targets; do
  run_target "$t" &
  pids="$pids $!"
done
for pid in $pids; do wait "$pid"; done

status=0
for t in $targets; do
  cat "$build/results/$t"
  if [ -e "$build/results/$t.failed" ]; then
    status=1
    # The report and the project's frames of the stack.
    grep -A 40 -m 1 'ERROR: \|runtime error\|fuzz check failed' "$build/logs/$t.log" |
      grep -v 'fuzzer::\|__sanitizer_print\|libc\.so\|nptl/\|signal/\|stdlib/\|DEDUP\|NOTE: libFuzzer\|Combine libFuzzer\|BuildId: [0-9a-f]*)$' |
      head -n 14 | sed 's/^/    /' || true
  fi
done
exit $status
