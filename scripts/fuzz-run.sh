#!/usr/bin/env bash
# Runs each fuzz target of the fuzzing build for FUZZ_SECONDS, one worker
# each and side by side, and prints a summary line per target: total
# executions, the mean rate, and the rate of the median input (the harness
# times every input). Fails when a target fails.
#   scripts/fuzz-run.sh BUILD_DIR SECONDS
set -u
build=${1:?build directory}
seconds=${2:?seconds}
src=$(cd "$(dirname "$0")/.." && pwd)
out=$build/fuzz
mkdir -p "$out/artifacts"
status=0
pids=()
for target in table hardware hardened; do
  mkdir -p "$out/corpus/$target"
  seeds=$target
  [ "$target" = hardened ] && seeds=table
  FUZZ_WORST=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/${target}_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target-" "$out/corpus/$target" "$src/fuzz/corpus/$seeds" \
    >"$out/$target.log" 2>&1 &
  pids+=($!)
done
i=0
for target in table hardware hardened; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz $target: FAILED (log: $out/$target.log)"
    grep -m5 -E "invariant violated|ERROR|SUMMARY|runtime error|  at " "$out/$target.log" || true
    status=1
  fi
  i=$((i + 1))
done
for target in table hardware hardened; do
  log=$out/$target.log
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  median=$(grep -m1 '^fuzz-stats:' "$log" | sed -E 's/.*median input ([0-9.]+) us \(([0-9]+) execs\/s\).*/\1 us, \2/')
  edges=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 | sed -E 's/.*cov: ([0-9]+).*/\1/')
  printf 'fuzz %-8s %10s execs in %ss: %6s execs/s per worker (mean), median input %s execs/s; coverage %s edges\n' \
    "$target" "${execs:-?}" "$seconds" "${rate:-?}" "${median:-?}" "${edges:-?}"
done
exit $status
