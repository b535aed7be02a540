#!/usr/bin/env bash
# What `make test` runs, fastest verdict first: the unit suites of the
# default and of the hardened module, then the sanitizer build, the fuzz
# smoke runs, the firmware checks and the boots on QEMU. Each stage prints
# one line (its result, its time, its log); the build and test output goes
# to the log. The first failing stage stops the run, printing the failing
# tests and the part of its log that shows why.
#   scripts/test-stages.sh [hardened]
# With "hardened" (make test HARDENED=1) the sanitizer, firmware and QEMU
# stages take the hardened module; the two unit stages run either way.
# Environment: JOBS (parallel jobs), LOG_DIR (default build/logs), MAKE.
set -u
cd "$(dirname "$0")/.."
variant=${1:-default}
jobs=${JOBS:-$(nproc)}
make_cmd=${MAKE:-make}
logs=${LOG_DIR:-build/logs}
mkdir -p "$logs"

late_hardened=
late_tree=build
if [ "$variant" = hardened ]; then
  late_hardened=1
  late_tree=build-hardened
fi

# The unit suites need only these targets; the firmware images, the QEMU
# harness and the OVMF parts are built by the firmware stage.
unit_targets=(module_tests hardened_module_tests s3replay)

elapsed() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# "412 passed, 2 skipped" from a ctest summary in the log.
ctest_counts() {
  local log=$1 total failed skipped
  total=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 | awk '{print $NF}')
  failed=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 | awk '{print $4}')
  skipped=$(grep -cE '^\s*[0-9]+ - .* \(Skipped\)$' "$log")
  if [ -z "$total" ]; then
    echo "no tests run"
    return
  fi
  local passed=$((total - failed - skipped))
  local text="$passed passed"
  [ "$failed" -gt 0 ] && text="$text, $failed failed"
  [ "$skipped" -gt 0 ] && text="$text, $skipped skipped"
  echo "$text"
}

# What a failed stage's log shows: the failing tests by name, then the
# output of the first failure (a test's, or the compiler's).
show_failure() {
  local log=$1
  local failing
  failing=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" | grep -E '^\s+[0-9]+ - ')
  if [ -n "$failing" ]; then
    echo "  failing tests:"
    sed -E 's/^\s+[0-9]+ - /    /' <<<"$failing"
  fi
  local first
  first=$(grep -n -m1 -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|\*\*\*Not Run|error:|FAILED \(log|Error [0-9]+' "$log" |
    cut -d: -f1)
  echo "  from the log:"
  if [ -n "$first" ]; then
    # The failing test's output ends where ctest reports the next test.
    tail -n +"$first" "$log" | awk 'NR > 1 && /^ +Start +[0-9]+: |^ *[0-9]+\/[0-9]+ Test +#/ { exit } { print }' |
      head -n 40 | sed -E "s/\\.{4,}/ /; s/^/    /"
  else
    tail -n 40 "$log" | sed 's/^/    /'
  fi
}

# stage LABEL LOG COUNTER COMMAND...: runs the command with its output in
# LOG, prints the stage's line, and stops the run when the command fails.
# COUNTER gives the line's result from the log: ctest or fuzz.
stage() {
  local label=$1 log=$2 counter=$3
  shift 3
  local start=$SECONDS
  "$@" >"$log" 2>&1
  local status=$?
  local took=$((SECONDS - start)) result
  if [ "$counter" = fuzz ]; then
    result="$(grep -cE '^fuzz [a-z]+ +[0-9]+ execs' "$log") targets ran ${FUZZ_SECONDS:-60}s"
  else
    result=$(ctest_counts "$log")
  fi
  [ $status -ne 0 ] && result="FAILED ($result)"
  printf '%-30s %-28s %7s  log: %s\n' "$label" "$result" "$(elapsed $took)" "$log"
  if [ $status -ne 0 ]; then
    show_failure "$log"
    echo "make test stopped at \"$label\"; the later stages did not run"
    exit 1
  fi
}

# One tree's unit suites: configure, build what they need, run them.
unit_suites() {
  local hardened=$1 tree=$2
  "$make_cmd" --no-print-directory configure HARDENED="$hardened" &&
    cmake --build "$tree" -j"$jobs" --target "${unit_targets[@]}" &&
    unlabelled_tests "$tree" &&
    (cd "$tree" && ctest -L '^unit$' --output-on-failure -j"$jobs")
}

# Every test carries the label of the stage that runs it; a test without
# one would run in no stage at all.
unlabelled_tests() {
  local tree=$1 count
  count=$(cd "$tree" && ctest -N -LE '^(unit|firmware|qemu)$' | sed -n 's/^Total Tests: //p')
  if [ "${count:-0}" -ne 0 ]; then
    echo "error: tests without a unit, firmware or qemu label, which no stage of make test runs:"
    (cd "$tree" && ctest -N -LE '^(unit|firmware|qemu)$' | grep 'Test *#')
    return 1
  fi
}

sanitizer_suite() {
  "$make_cmd" --no-print-directory sanitize HARDENED="$late_hardened" JOBS="$jobs"
}

fuzz_smoke() {
  "$make_cmd" --no-print-directory fuzz JOBS="$jobs"
}

firmware_checks() {
  "$make_cmd" --no-print-directory configure HARDENED="$late_hardened" &&
    cmake --build "$late_tree" -j"$jobs" &&
    (cd "$late_tree" && ctest -L '^firmware$' --output-on-failure -j"$jobs")
}

qemu_boots() {
  (cd "$late_tree" && ctest -L '^qemu$' --output-on-failure -j"$jobs")
}

# The later stages' logs and lines name the module they take.
suffix=
module=default
if [ -n "$late_hardened" ]; then
  suffix=-hardened
  module=hardened
fi
run_start=$SECONDS
stage "unit tests (default)" "$logs/unit-default.log" ctest unit_suites "" build
stage "unit tests (hardened)" "$logs/unit-hardened.log" ctest unit_suites 1 build-hardened
stage "sanitizer tests ($module)" "$logs/sanitize$suffix.log" ctest sanitizer_suite
stage "fuzz smoke runs" "$logs/fuzz.log" fuzz fuzz_smoke
stage "firmware checks ($module)" "$logs/firmware$suffix.log" ctest firmware_checks
stage "QEMU and OVMF boots ($module)" "$logs/qemu$suffix.log" ctest qemu_boots
echo "make test passed in $(elapsed $((SECONDS - run_start))); logs in $logs/"
