#!/usr/bin/env bash
# Section sizes of the freestanding module: the library and the PE32 image.
set -euo pipefail
dir=${1:-build/firmware}
echo "Firmware library: $dir/libs3resume.a"
size -t "$dir/libs3resume.a" | tail -n 1 | awk '{printf "  text %s  data %s  bss %s bytes (all objects)\n", $1, $2, $3}'
echo "PE32 image: $dir/s3resume.efi (entry point ResumeDispatchEntryPoint)"
objdump -h "$dir/s3resume.efi" | awk '/^ *[0-9]+ \./ {print $2, $3}' | while read -r name hex; do
  printf "  %-10s %6d bytes\n" "$name" "$((16#$hex))"
done
