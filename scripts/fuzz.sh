#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) and runs each for a bounded time, starting
# from its seed corpus in fuzz/corpus/<target>; what a run adds to the corpus
# stays under build/fuzz/corpus, a crashing input under build/fuzz/crash-*.
# Usage: scripts/fuzz.sh [seconds per target, default 25] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-25}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    f="${f##*/}"
    targets+=("${f%_fuzz.cpp}")
  done
fi
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/logs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets run side by side, each for the whole time, and report in order.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len=262144 -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/crash-$t-" \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t" >"build/fuzz/logs/$t.log" 2>&1 &
  pids+=("$!")
done
status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  log="build/fuzz/logs/$t.log"
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz_$t: FAILED (log: $log)"
    tail -n 60 "$log"
    status=1
  fi
done
exit "$status"
