#!/usr/bin/env bash
# Stack depth of the downstream power-management walk in the freestanding
# i386 build, from the compiler's stack-usage records (-fstack-usage, one
# .su file per object under the firmware build directory). The walk nests
# once per bus number, so at most 255 levels deep; every other function of
# the module appears at most once on any call chain, so their frames summed
# bound whatever calls the walk and whatever its deepest level calls.
set -euo pipefail
dir=${1:-build/firmware}
walk=ConfigureDownstreamPowerManagement
levels=255

# Only the platform library's objects: the QEMU harness and its own build
# of the library live under $dir/qemu.
mapfile -t files < <(find "$dir/CMakeFiles" -name '*.su' | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "stack report: no .su files under $dir" >&2
  exit 1
fi

# Each record: file:line:column:signature <TAB> bytes <TAB> qualifier. The
# bytes include saved registers, outgoing arguments and the return address.
read -r level qualifier < <(awk -F'\t' -v fn=" $walk(" 'index($1, fn) {print $2, $3; exit}' "${files[@]}") || true
if [ -z "${level:-}" ]; then
  echo "stack report: $walk not found in $dir" >&2
  exit 1
fi
if [ "$qualifier" = dynamic ]; then
  echo "stack report: $walk has an unbounded frame" >&2
  exit 1
fi
others=$(awk -F'\t' -v fn=" $walk(" '!index($1, fn) {sum += $2} END {print sum + 0}' "${files[@]}")

echo "Stack of the downstream power-management walk (i386, -fstack-usage):"
printf "  per recursion level  %6d bytes (%s)\n" "$level" "$qualifier"
printf "  %d levels           %6d bytes\n" "$levels" $((levels * level))
printf "  worst case           %6d bytes (%d levels + %d bytes, every other frame once)\n" \
  $((levels * level + others)) "$levels" "$others"
