#!/usr/bin/env python3
"""The run-in-place check (scripts/pe-image-check.py) on small PE32 images
laid out as a linker may lay them out: it passes the layout a core can run
in place and refuses, with the reason, each layout that breaks in place.

The refused layouts are the ones seen or possible: a .bss between .data and
.reloc (the zero fill lands on the relocations: the module's image once had
it), a .bss last (the zero fill lands past the file, on the volume's next
bytes), a file alignment coarser than the section alignment, and
relocations that patch bytes outside the file's sections.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

ALIGNMENT = 0x20
HEADERS = 0x200
EXECUTE_READ_CODE = 0x60000020
READ_DATA = 0x40000040
READ_WRITE_DATA = 0xC0000040
READ_WRITE_ZEROED = 0xC0000080
HIGHLOW = 3


def relocations(page, offsets):
    entries = b"".join(struct.pack("<H", HIGHLOW << 12 | offset) for offset in offsets)
    if len(entries) % 4:
        entries += struct.pack("<H", 0)  # ABSOLUTE padding
    return struct.pack("<II", page, 8 + len(entries)) + entries


def image(sections, file_alignment=ALIGNMENT, entry=HEADERS, reloc_rva=None, reloc_size=None):
    """sections: (name, rva, virtual size, file offset or None, bytes, characteristics)."""
    count = len(sections)
    top = max(rva + size for _, rva, size, _, _, _ in sections)
    size_of_image = (top + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT
    directories = [(0, 0)] * 16
    for name, rva, _, _, body, _ in sections:
        if name == ".reloc":
            directories[5] = (reloc_rva if reloc_rva is not None else rva,
                              reloc_size if reloc_size is not None else len(body))
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 2, 0, 0, 0, 0, entry, HEADERS, 0, 0,
                           ALIGNMENT, file_alignment, 0, 0, 0, 0, 0, 0, 0, size_of_image, HEADERS, 0, 11, 0x40,
                           0, 0, 0, 0, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    coff = struct.pack("<HHIIIHH", 0x14C, count, 0, 0, 0, len(optional), 0x0102)
    table = b""
    for name, rva, size, offset, body, characteristics in sections:
        table += struct.pack("<8sIIIIIIHHI", name.encode(), size, rva, len(body) if offset is not None else 0,
                             offset or 0, 0, 0, 0, 0, characteristics)
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    data = bytearray(dos + b"PE\0\0" + coff + optional + table)
    end = max([HEADERS] + [o + len(b) for _, _, _, o, b, _ in sections if o is not None])
    data += bytes(max(end, size_of_image if file_alignment == ALIGNMENT else end) - len(data))
    for _, _, _, offset, body, _ in sections:
        if offset is not None:
            data[offset:offset + len(body)] = body
    return bytes(data)


CODE = (".text", 0x200, 0x40, 0x200, bytes(0x40), EXECUTE_READ_CODE)
DATA = (".data", 0x240, 0x20, 0x240, bytes(0x20), READ_WRITE_DATA)
RELOCS = relocations(0x200, [0x10, 0x20])


def good():
    return image([CODE, DATA, (".reloc", 0x260, len(RELOCS), 0x260, RELOCS, READ_DATA)])


def bss_before_reloc():
    # The zeroed cell in a .bss at 0x260 without file bytes; the linker puts
    # .reloc's file bytes right after .data, at 0x260, and its RVA after the
    # .bss, at 0x280.
    return image([CODE, DATA, (".bss", 0x260, 0x4, None, b"", READ_WRITE_ZEROED),
                  (".reloc", 0x280, len(RELOCS), 0x260, RELOCS, READ_DATA)])


def bss_last():
    return image([CODE, DATA, (".reloc", 0x260, len(RELOCS), 0x260, RELOCS, READ_DATA),
                  (".bss", 0x280, 0x4, None, b"", READ_WRITE_ZEROED)])


def coarse_file_alignment():
    return image([(".text", 0x200, 0x40, 0x200, bytes(0x40), EXECUTE_READ_CODE),
                  (".reloc", 0x240, len(RELOCS), 0x400, RELOCS, READ_DATA)], file_alignment=0x200)


def relocation_outside():
    outside = relocations(0x200, [0x10, 0x200])
    return image([CODE, DATA, (".reloc", 0x260, len(outside), 0x260, outside, READ_DATA)])


def entry_in_data():
    return image([CODE, DATA, (".reloc", 0x260, len(RELOCS), 0x260, RELOCS, READ_DATA)], entry=0x240)


CASES = [
    # (name, image, expected fault fragments; none: passes)
    ("file bytes at their RVAs, zeroed cell in .data", good, []),
    (".bss between .data and .reloc", bss_before_reloc,
     ["section .bss: 0x4 uninitialised bytes at 0x260..0x264, zero-filled in place over the file bytes of .reloc",
      "section .reloc: file bytes at 0x260, RVA 0x280"]),
    (".bss last", bss_last, ["section .bss: 0x4 uninitialised bytes at 0x280..0x284, zero-filled in place past"]),
    ("file alignment above section alignment", coarse_file_alignment,
     ["file alignment 0x200 differs from section alignment 0x20", "section .reloc: file bytes at 0x400, RVA 0x240"]),
    ("relocation outside the sections", relocation_outside,
     ["relocation at 0x400 patches bytes outside the sections' file bytes"]),
    ("entry point in data", entry_in_data, ["entry point 0x240 is not in an executable section"]),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True)
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, build, expected in CASES:
            path = os.path.join(work, "image.efi")
            with open(path, "wb") as f:
                f.write(build())
            done = subprocess.run([sys.executable, args.check, path], capture_output=True, text=True)
            missing = [e for e in expected if e not in done.stdout]
            passed = done.returncode == 0
            ok = (passed and not expected and not done.stdout) or (not passed and expected and not missing)
            print(("ok      " if ok else "FAILED  ") + name + ("" if ok else f": exit {done.returncode}, "
                                                           f"missing {missing}, said:\n{done.stdout}"))
            failures += not ok
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
