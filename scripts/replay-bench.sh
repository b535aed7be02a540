#!/usr/bin/env bash
# The replay tool's throughput and memory on the designed long waits: a
# device that never answers (about 2.3 million accesses), the same under a
# stopped ACPI timer (about 102.7 million) as a text report, and the first
# with every access written as JSON Lines (its size is printed, 445 MB; the stopped timer's
# would be about 20 GB, so it is left out), once to /dev/null (what the
# tool itself costs) and once to a file (with the kernel's writes of the
# 445 MB, which on a loaded machine take longer than the tool). Prints
# accesses, wall time, simulated accesses per second and peak resident
# memory per run.
#   scripts/replay-bench.sh BUILD_DIR
set -eu
build=${1:?build directory}
src=$(cd "$(dirname "$0")/.." && pwd)
tool=$build/s3replay
script=$src/examples/silent-device.script.yaml
json=$(mktemp "${TMPDIR:-/tmp}/replay-bench.XXXXXX")
trap 'rm -f "$json" "$json.time"' EXIT
run() {
  local label=$1 board=$2
  shift 2
  local start end accesses
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$json.time" "$tool" run "$src/examples/$board.board.yaml" "$script" "$@" >"$json.out"
  end=$(date +%s.%N)
  accesses=$(grep -m1 '^  accesses' "$json.out" | awk '{print $2}' | tr -d ':')
  awk -v l="$label" -v a="$accesses" -v s="$start" -v e="$end" -v m="$(tail -1 "$json.time")" 'BEGIN {
    printf "replay %-34s %11d accesses in %7.3f s: %6.1f million accesses/s, peak memory %6.1f MB\n",
           l, a, e - s, a / (e - s) / 1e6, m / 1024 }'
  rm -f "$json.out"
}
run "silent device" silent-device
run "silent device, --json /dev/null" silent-device --json /dev/null
run "silent device, --json FILE" silent-device --json "$json"
echo "  JSON Lines written: $(stat -c %s "$json") bytes"
run "silent device, stopped timer" silent-device-stopped-timer
