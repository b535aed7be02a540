#!/usr/bin/env bash
# Footprint and worst-case stack of the freestanding module: section sizes
# of the library and of the linked PE32 image, and the deepest chain of
# stack frames from the entry point (compiler figures: -fstack-usage and
# -fcallgraph-info output next to the library's objects).
set -euo pipefail
dir=${1:-build/firmware}
here=$(cd "$(dirname "$0")" && pwd)
echo "Firmware library: $dir/libs3resume.a"
size -t "$dir/libs3resume.a" | tail -n 1 | awk '{printf "  text %s  data %s  bss %s bytes (all objects)\n", $1, $2, $3}'
echo "PE32 image: $dir/s3resume.efi (entry point ResumeDispatchEntryPoint)"
sections=$(objdump -h "$dir/s3resume.efi" | awk '/^ *[0-9]+ \./ {print $2, $3}' | while read -r name hex; do
  echo "$name $((16#$hex))"
done)
while read -r name bytes; do
  printf "  %-10s %6d bytes\n" "$name" "$bytes"
done <<<"$sections"
# Code is what executes; data is what the module reads or writes in place
# (constants, initialised and zeroed variables). Import and relocation
# tables are consumed by the loader.
awk '
  { bytes = $2 + 0 }
  $1 == ".text" { code += bytes }
  $1 ~ /^\.(rdata|rodata)/ { ro += bytes }
  $1 == ".data" { rw += bytes }
  $1 == ".bss" { zero += bytes }
  END { printf "Linked module footprint: code %d bytes, data %d bytes (read-only %d, initialised %d, zeroed %d)\n",
               code, ro + rw + zero, ro, rw, zero }' <<<"$sections"
python3 "$here/firmware-stack.py" "$dir/CMakeFiles/resume_firmware.dir"
