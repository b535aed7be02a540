#!/usr/bin/env bash
# The firmware's configuration window setting at configure time: a bad
# value fails the configure with the reason and is not kept, so the next
# configure without the setting works and builds with the last good value.
set -uo pipefail
source_dir=$1
work=$2
rm -rf "$work"
configure() {
  cmake -S "$source_dir" -B "$work" -DRESUME_BUILD_TESTS=OFF "$@" 2>&1
}
configures() { configure "$@" >/dev/null; }
cached() { sed -n 's/^BOOTSTRAP_PCI_EXPRESS_BASE:STRING=//p' "$work/CMakeCache.txt"; }
failures=0
expect() {  # expect WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok      $what"; else echo "FAILED  $what"; failures=$((failures + 1)); fi
}
configures -DBOOTSTRAP_PCI_EXPRESS_BASE=0xE0000000
expect "0xE0000000 is accepted" test "$(cached)" = 0xE0000000
while read -r value reason; do
  out=$(configure -DBOOTSTRAP_PCI_EXPRESS_BASE="$value" | tr -s " \n" "  ")
  status=$?
  expect "$value fails the configure: $reason" test $status -ne 0
  expect "$value: the message says why" grep -q "BOOTSTRAP_PCI_EXPRESS_BASE=$value $reason" <<<"$out"
  expect "$value is not kept (the cache holds 0xE0000000)" test "$(cached)" = 0xE0000000
done <<'CASES'
banana is not a hexadecimal number
0xE8001000 is not on a 64 MiB boundary
0x100000000 lies above 4 GiB
0x0 is zero, where memory is
CASES
expect "the next configure without the setting works" configures
expect "0x00000000B0000000 (leading zeros) is accepted" configures -DBOOTSTRAP_PCI_EXPRESS_BASE=0x00000000B0000000
rm -rf "$work"
exit $((failures > 0))
