#!/usr/bin/env bash
# Footprint and worst-case stack of the freestanding module: section sizes
# of the library and of the linked PE32 image, and the deepest chain of
# stack frames from the entry point (compiler figures: -fstack-usage and
# -fcallgraph-info output next to the library's objects); then the resume
# caller and the files a platform's firmware build takes.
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
echo "Resume caller: $dir/libs3resume-caller.a (RunResumeScript, firmware/ResumeCaller.h)"
size -t "$dir/libs3resume-caller.a" | tail -n 1 | awk '{printf "  text %s  data %s  bss %s bytes\n", $1, $2, $3}'
# The caller's own frame (-fstack-usage), which a platform adds to the
# module's chain when it calls the entry point through the caller.
caller_frame=$(cat "$dir"/CMakeFiles/resume_firmware_caller.dir/*.su | awk -F'\t' '/RunResumeScript/ {print $2}')
echo "  stack: RunResumeScript ${caller_frame:-?} bytes of its own, below the entry point's chain"
guid=$(sed -n 's/^ *FILE_GUID *= *//p' "$dir/S3Resume.inf")
echo "For a platform's firmware build (docs/integration.md), binary module $guid:"
artefact() { printf "  %-20s %6d bytes  %s\n" "$1" "$(stat -c %s "$dir/$1")" "$2"; }
artefact S3Resume.inf "binary module description (PEIM, IA32)"
artefact S3ResumePkg.dec "declares the read-only variable PPI's GUID"
artefact s3resume.depex "PEI dependency expression: PUSH read-only variable PPI; END"
artefact s3resume.ffs "PEIM firmware file: dependency expression, PE32 image, name"
# The other two PEIMs: image sections loaded (code and data), and the files.
loaded() {
  local total=0 name hex
  while read -r name hex; do
    [ "$name" = .reloc ] || total=$((total + 16#$hex))
  done < <(objdump -h "$dir/$1" | awk '/^ *[0-9]+ \./ {print $2, $3}')
  echo "$total"
}
echo "Resume runner PEIM (S3ResumeRunner.inf, the caller and the module, entry point ResumeRunnerEntryPoint):"
echo "  code + data $(loaded s3resume-runner.efi) bytes"
artefact S3ResumeRunner.inf "binary module description (PEIM, IA32)"
artefact s3resume-runner.ffs "PEIM firmware file"
echo "Read-only variable adapter PEIM (VariableAdapter.inf, for cores with the Variable2 PPI only):"
echo "  code + data $(loaded variable-adapter.efi) bytes"
artefact VariableAdapter.inf "binary module description (PEIM, IA32)"
artefact variable-adapter.depex "PEI dependency expression: PUSH Variable2 PPI; END"
artefact variable-adapter.ffs "PEIM firmware file"
