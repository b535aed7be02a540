#!/usr/bin/env python3
"""Checks that a PE32 image can be run in place by a loader that does not
copy it: a PEI core that finds a PEIM in a memory-resident firmware volume
relocates the image's own bytes there and zero-fills each section's
uninitialised tail there, instead of loading a copy.

That is right only when:
  - the file alignment equals the section alignment, and every section with
    file bytes has them at its RVA (file offset == RVA);
  - no section has an uninitialised tail (VirtualSize > SizeOfRawData): in
    place, its zero fill would land on the next section's file bytes (a
    .bss placed before .reloc wipes the relocations before they are
    applied) or past the end of the file, on whatever the volume holds
    next;
  - the file covers SizeOfImage and the headers end before the first
    section;
  - relocations are not stripped; the base relocation directory, if any, lies in a section's file bytes, its blocks
    chain exactly to its end, each entry is ABSOLUTE padding or a HIGHLOW
    fix-up, and every fix-up patches four bytes inside a section's file
    bytes;
  - the entry point lies in an executable section.

Usage: pe-image-check.py IMAGE...   exit status 0 when every image passes,
1 with one line per fault otherwise.
"""
import struct
import sys

DOS_SIGNATURE = b"MZ"
DOS_PE_OFFSET = 0x3C
PE_SIGNATURE = b"PE\0\0"
COFF_HEADER_SIZE = 20
MACHINE_I386 = 0x014C
PE32_MAGIC = 0x010B
SECTION_HEADER_SIZE = 40
DIRECTORY_BASE_RELOCATION = 5
RELOCATION_BLOCK_HEADER_SIZE = 8
RELOCATION_ENTRY_SIZE = 2
RELOCATION_TYPE_SHIFT = 12
RELOCATION_OFFSET_MASK = 0x0FFF
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
HIGHLOW_SIZE = 4
SCN_MEM_EXECUTE = 0x20000000
FILE_RELOCS_STRIPPED = 0x0001

# Offsets in the PE32 optional header.
OPT_ADDRESS_OF_ENTRY_POINT = 16
OPT_SECTION_ALIGNMENT = 32
OPT_FILE_ALIGNMENT = 36
OPT_SIZE_OF_IMAGE = 56
OPT_SIZE_OF_HEADERS = 60
OPT_NUMBER_OF_RVA_AND_SIZES = 92
OPT_DATA_DIRECTORIES = 96


class Section:
    def __init__(self, data, at):
        self.name = data[at:at + 8].rstrip(b"\0").decode(errors="replace")
        (self.virtual_size, self.rva, self.raw_size, self.raw_offset) = struct.unpack_from("<IIII", data, at + 8)
        self.characteristics = struct.unpack_from("<I", data, at + 36)[0]

    def holds_file_bytes(self, rva, length):
        return self.raw_size and self.rva <= rva and rva + length <= self.rva + min(self.raw_size, self.virtual_size)


def file_offset(sections, rva, length):
    """Where the file holds the bytes the image has at rva (read as the file
    says, even where it does not put them at their RVA)."""
    for s in sections:
        if s.holds_file_bytes(rva, length):
            return s.raw_offset + rva - s.rva
    return None


def check(data):
    """Faults of one image, as sentences; empty when it can run in place."""
    if data[:2] != DOS_SIGNATURE or len(data) < DOS_PE_OFFSET + 4:
        return ["not a PE image (no MZ header)"]
    pe = struct.unpack_from("<I", data, DOS_PE_OFFSET)[0]
    if data[pe:pe + 4] != PE_SIGNATURE:
        return ["not a PE image (no PE signature)"]
    coff = pe + len(PE_SIGNATURE)
    machine, section_count = struct.unpack_from("<HH", data, coff)
    optional_size, characteristics = struct.unpack_from("<HH", data, coff + 16)
    optional = coff + COFF_HEADER_SIZE
    if machine != MACHINE_I386 or struct.unpack_from("<H", data, optional)[0] != PE32_MAGIC:
        return [f"not an IA32 PE32 image (machine {machine:#06x})"]
    entry = struct.unpack_from("<I", data, optional + OPT_ADDRESS_OF_ENTRY_POINT)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", data, optional + OPT_SECTION_ALIGNMENT)
    size_of_image, size_of_headers = struct.unpack_from("<II", data, optional + OPT_SIZE_OF_IMAGE)
    directories = struct.unpack_from("<I", data, optional + OPT_NUMBER_OF_RVA_AND_SIZES)[0]
    table = optional + optional_size
    sections = sorted((Section(data, table + SECTION_HEADER_SIZE * i) for i in range(section_count)),
                      key=lambda s: s.rva)

    faults = []
    if file_alignment != section_alignment:
        faults.append(f"file alignment {file_alignment:#x} differs from section alignment {section_alignment:#x}")
    if sections and size_of_headers > sections[0].rva:
        faults.append(f"headers ({size_of_headers:#x} bytes) run into section {sections[0].name} at {sections[0].rva:#x}")
    if len(data) < size_of_image:
        faults.append(f"file ({len(data):#x} bytes) is shorter than the image ({size_of_image:#x})")
    for s in sections:
        if s.raw_size and s.raw_offset != s.rva:
            faults.append(f"section {s.name}: file bytes at {s.raw_offset:#x}, RVA {s.rva:#x}")
        if s.raw_offset + s.raw_size > len(data):
            faults.append(f"section {s.name}: file bytes run past the end of the file")
        if s.virtual_size > s.raw_size:
            tail = (s.rva + s.raw_size, s.rva + s.virtual_size)
            over = [o.name for o in sections if o is not s and o.raw_size
                    and o.raw_offset < tail[1] and tail[0] < o.raw_offset + o.raw_size]
            where = f"over the file bytes of {', '.join(over)}" if over else "past its file bytes"
            faults.append(f"section {s.name}: {s.virtual_size - s.raw_size:#x} uninitialised bytes at "
                          f"{tail[0]:#x}..{tail[1]:#x}, zero-filled in place {where}")
    if not any(s.characteristics & SCN_MEM_EXECUTE and s.holds_file_bytes(entry, 1) for s in sections):
        faults.append(f"entry point {entry:#x} is not in an executable section")
    if characteristics & FILE_RELOCS_STRIPPED:
        faults.append("relocations stripped: a loader cannot place the image anywhere but its image base")
    faults += relocation_faults(data, optional, directories, sections)
    return faults


def relocation_faults(data, optional, directories, sections):
    if directories <= DIRECTORY_BASE_RELOCATION:
        return []
    rva, size = struct.unpack_from("<II", data, optional + OPT_DATA_DIRECTORIES + 8 * DIRECTORY_BASE_RELOCATION)
    # Code without absolute addresses has nothing to fix up.
    if size == 0:
        return []
    base = file_offset(sections, rva, size)
    if base is None:
        return [f"base relocations {rva:#x}+{size:#x} are not in a section's file bytes"]
    faults, at, end = [], base, base + size
    while at < end:
        if end - at < RELOCATION_BLOCK_HEADER_SIZE:
            return faults + [f"relocation block at {at - base + rva:#x} is cut short"]
        page, block_size = struct.unpack_from("<II", data, at)
        if block_size < RELOCATION_BLOCK_HEADER_SIZE or block_size % RELOCATION_ENTRY_SIZE or at + block_size > end:
            return faults + [f"relocation block at {at - base + rva:#x} has size {block_size:#x}"]
        for index in range((block_size - RELOCATION_BLOCK_HEADER_SIZE) // RELOCATION_ENTRY_SIZE):
            entry = struct.unpack_from("<H", data, at + RELOCATION_BLOCK_HEADER_SIZE + RELOCATION_ENTRY_SIZE * index)[0]
            kind, target = entry >> RELOCATION_TYPE_SHIFT, page + (entry & RELOCATION_OFFSET_MASK)
            if kind == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if kind != IMAGE_REL_BASED_HIGHLOW:
                faults.append(f"relocation of type {kind} at {target:#x}: only HIGHLOW fix-ups belong in IA32 code")
            elif not any(s.holds_file_bytes(target, HIGHLOW_SIZE) for s in sections):
                faults.append(f"relocation at {target:#x} patches bytes outside the sections' file bytes")
        at += block_size
    return faults


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = False
    for path in sys.argv[1:]:
        try:
            data = open(path, "rb").read()
        except OSError as error:
            print(f"pe-image-check: {path}: {error.strerror}")
            failed = True
            continue
        for fault in check(data):
            print(f"pe-image-check: {path}: {fault}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
