#!/usr/bin/env python3
"""Packs the linked PE32 image for a platform's firmware volume, after the
layouts of the UEFI Platform Initialization specification (volume 3):

  depex  the PEI dependency expression: PUSH the GUID of the PPI the module
         locates, read out of the linked image itself (or given), then END
  ffs    a PEIM firmware file: file header with both checksums and its state,
         a PEI_DEPEX section, the PE32 section at the alignment the image's
         sections need, and a user-interface section with the module's name
  dec    the package declaration that gives the PPI's C name in the binary
         module description its GUID, from the same bytes of the image
  fv     a minimal firmware volume of flash (erase polarity 1) holding one
         firmware file, for checking the file with firmware volume parsers

The firmware file's state byte is written as it reads on a volume whose
erased bits are 0 (header and data valid, 0x07); a tool that places it in a
volume with erase polarity 1 stores the complement, as `fv` does.

The module's name, file GUID and type come from the binary module
description (S3Resume.inf), so they are written down once.
"""
import argparse
import re
import struct
import subprocess
import sys
import uuid

# --- PEI dependency expression -------------------------------------------
DEPEX_PUSH = 0x02
DEPEX_END = 0x08

# --- Firmware file ----------------------------------------------------------
FFS_FILE_HEADER_SIZE = 24
FV_FILETYPE_PEIM = 0x06
FV_FILETYPE_FFS_PAD = 0xF0
FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FFS_MAX_SIZE = 0xFFFFFF  # 24-bit Size field; larger files need the large-file header
# State bits as they read on a volume whose erased bits are 0; a volume with
# erase polarity 1 stores their complement.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_STATE_VALID = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID
# Data alignments FFS_ATTRIB_DATA_ALIGNMENT can state, by field value.
FFS_DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)

# --- Sections -----------------------------------------------------------------
SECTION_HEADER_SIZE = 4
SECTION_ALIGNMENT = 4
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B

# --- Firmware volume ----------------------------------------------------------
FV_SIGNATURE = b"_FVH"
FV_REVISION = 2
FFS2_FILE_SYSTEM_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT_SHIFT = 16
FV_FILE_ALIGNMENT = 8
FV_BLOCK_SIZE = 0x1000


def fail(message):
    sys.exit(f"pi-firmware-file: {message}")


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    return (0x100 - sum(data) & 0xFF) & 0xFF


def checksum16(data):
    words = struct.unpack(f"<{len(data) // 2}H", data)
    return (0x10000 - sum(words) & 0xFFFF) & 0xFFFF


def size24(size):
    if size > FFS_MAX_SIZE:
        fail(f"{size} bytes do not fit a 24-bit size field")
    return struct.pack("<I", size)[:3]


# --- PE32 image -------------------------------------------------------------

class PeImage:
    """The few fields of a PE32 image this tool needs."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            fail("not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            fail("not a PE image (no PE signature)")
        coff = pe + 4
        sections, optional_size = struct.unpack_from("<H12xH", data, coff + 2)
        optional = coff + 20
        if struct.unpack_from("<H", data, optional)[0] != 0x10B:
            fail("not a PE32 image")
        self.image_base, self.section_alignment = struct.unpack_from("<II", data, optional + 28)
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            rva, raw_size, raw_offset = struct.unpack_from("<III", data, table + 40 * index + 12)
            self.sections.append((rva, raw_size, raw_offset))
        self.data = data

    def read(self, rva, length):
        """Bytes the image file holds at an RVA (zero-filled data has none)."""
        for start, raw_size, raw_offset in self.sections:
            if start <= rva and rva + length <= start + raw_size:
                offset = raw_offset + rva - start
                return self.data[offset:offset + length]
        fail(f"RVA {rva:#x}+{length} is not in the image's file contents")


def symbol_bytes(image_path, nm, symbol, length):
    """The bytes of a data symbol of the linked image, by its (mangled) name."""
    image = PeImage(open(image_path, "rb").read())
    listing = subprocess.run([nm, image_path], check=True, capture_output=True, text=True).stdout
    pattern = re.compile(rf"^([0-9a-fA-F]+) [rRdD] (\S*{len(symbol)}{re.escape(symbol)}E|{re.escape(symbol)})$")
    matches = [m for m in map(pattern.match, listing.splitlines()) if m]
    if len(matches) != 1:
        fail(f"expected one data symbol {symbol} in {image_path}, found {len(matches)}")
    return image.read(int(matches[0].group(1), 16) - image.image_base, length)


# --- Binary module description ------------------------------------------------

def read_inf(path):
    text = open(path, encoding="utf-8").read()
    defines = {}
    section = None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            section = line.strip("[]").strip().lower()
        elif section == "defines" and "=" in line:
            key, value = (part.strip() for part in line.split("=", 1))
            defines[key] = value
    for key in ("BASE_NAME", "FILE_GUID", "MODULE_TYPE"):
        if key not in defines:
            fail(f"{path}: [Defines] has no {key}")
    if defines["MODULE_TYPE"] != "PEIM":
        fail(f"{path}: MODULE_TYPE is {defines['MODULE_TYPE']}, not PEIM")
    return defines


# --- Builders -----------------------------------------------------------------

def section(section_type, body):
    return size24(SECTION_HEADER_SIZE + len(body)) + bytes([section_type]) + body


def file_data_alignment_field(alignment):
    """Smallest FFS_ATTRIB_DATA_ALIGNMENT value that keeps Alignment."""
    for field, value in enumerate(FFS_DATA_ALIGNMENTS):
        if value >= alignment and value % alignment == 0:
            return field
    fail(f"no file data alignment covers {alignment} bytes")


def firmware_file(name_guid, file_type, body, alignment_field, checksum=True):
    attributes = alignment_field << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT
    if checksum:
        attributes |= FFS_ATTRIB_CHECKSUM
    size = FFS_FILE_HEADER_SIZE + len(body)
    # Header checksum: State and the file checksum count as zero.
    header = bytearray(name_guid.bytes_le + bytes([0, 0, file_type, attributes]) + size24(size) + b"\0")
    header[16] = checksum8(header)
    header[17] = checksum8(body) if checksum else FFS_FIXED_CHECKSUM
    header[23] = FILE_STATE_VALID
    return bytes(header) + body


def build_depex(args):
    if args.guid:
        guid = uuid.UUID(args.guid).bytes_le
    elif args.image:
        guid = symbol_bytes(args.image, args.nm, args.symbol, 16)
    else:
        fail("depex needs --image (the GUID the image holds) or --guid")
    with open(args.output, "wb") as out:
        out.write(bytes([DEPEX_PUSH]) + guid + bytes([DEPEX_END]))


PACKAGE_GUID = "6FF56C29-259E-42C1-B5FC-9980B45A2639"
PPI_C_NAME = "gEfiPeiReadOnlyVariablePpiGuid"


def guid_c_initialiser(raw):
    value = uuid.UUID(bytes_le=raw)
    data1, data2, data3 = struct.unpack_from("<IHH", raw)
    tail = ", ".join(f"0x{b:02x}" for b in raw[8:])
    return value, f"{{ 0x{data1:08x}, 0x{data2:04x}, 0x{data3:04x}, {{ {tail} }} }}"


def build_dec(args):
    value, initialiser = guid_c_initialiser(symbol_bytes(args.image, args.nm, args.symbol, 16))
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(f"""## @file
#  Declares the GUID of the PPI that S3Resume.inf consumes and depends on
#  ({str(value).upper()}), as the module's image holds it.
##

[Defines]
  DEC_SPECIFICATION = 0x00010005
  PACKAGE_NAME      = S3ResumePkg
  PACKAGE_GUID      = {PACKAGE_GUID}
  PACKAGE_VERSION   = 1.0

[Ppis]
  {PPI_C_NAME} = {initialiser}
""")


def build_ffs(args):
    defines = read_inf(args.inf)
    image_bytes = open(args.image, "rb").read()
    image = PeImage(image_bytes)
    depex = open(args.depex, "rb").read()
    alignment = max(image.section_alignment, SECTION_ALIGNMENT)

    # Offsets count from the start of the file data, which the file's
    # alignment attribute places on a multiple of `alignment`.
    body = bytearray(section(SECTION_PEI_DEPEX, depex))
    body += bytes(align_up(len(body), SECTION_ALIGNMENT) - len(body))
    # The image executes from the section's data in place, so its sections
    # keep their alignment only if the PE32 section's data does; a raw
    # section fills the gap.
    gap = -(len(body) + SECTION_HEADER_SIZE) % alignment
    if gap:
        if gap < SECTION_HEADER_SIZE:
            gap += alignment
        body += section(SECTION_RAW, bytes(gap - SECTION_HEADER_SIZE))
    body += section(SECTION_PE32, image_bytes)
    body += bytes(align_up(len(body), SECTION_ALIGNMENT) - len(body))
    body += section(SECTION_USER_INTERFACE, (defines["BASE_NAME"] + "\0").encode("utf-16-le"))

    data = firmware_file(uuid.UUID(defines["FILE_GUID"]), FV_FILETYPE_PEIM, bytes(body),
                         file_data_alignment_field(alignment))
    with open(args.output, "wb") as out:
        out.write(data)


def build_fv(args):
    # Flash erases to ones: the volume has erase polarity 1, its free space
    # and pad bytes are 0xFF, and the files' state bits are stored inverted.
    erased = 0xFF
    ffs = bytearray(open(args.ffs, "rb").read())
    ffs[23] ^= 0xFF
    alignment = FFS_DATA_ALIGNMENTS[(ffs[19] >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 0x7]
    header_length = 56 + 16  # fixed part, one block-map entry and the terminating entry
    files = bytearray()
    gap = -(header_length + FFS_FILE_HEADER_SIZE) % alignment
    if gap:
        # A pad file moves the module's file data onto its alignment.
        while gap < FFS_FILE_HEADER_SIZE:
            gap += alignment
        pad = bytearray(firmware_file(uuid.UUID(int=(1 << 128) - 1), FV_FILETYPE_FFS_PAD,
                                      bytes([erased]) * (gap - FFS_FILE_HEADER_SIZE), 0, checksum=False))
        pad[23] ^= 0xFF
        files += pad
    files += ffs
    length = align_up(header_length + len(files), FV_BLOCK_SIZE)
    files += bytes([erased]) * (length - header_length - len(files))

    attributes = FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY
    attributes |= (max(alignment, FV_FILE_ALIGNMENT).bit_length() - 1) << FVB2_ALIGNMENT_SHIFT
    header = bytearray(bytes(16) + FFS2_FILE_SYSTEM_GUID.bytes_le +
                       struct.pack("<Q4sIHHHBB", length, FV_SIGNATURE, attributes, header_length, 0, 0, 0,
                                   FV_REVISION) +
                       struct.pack("<IIII", length // FV_BLOCK_SIZE, FV_BLOCK_SIZE, 0, 0))
    struct.pack_into("<H", header, 50, checksum16(header))
    with open(args.output, "wb") as out:
        out.write(bytes(header) + bytes(files))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    depex = commands.add_parser("depex", help="PEI dependency expression on the PPI the image locates")
    depex.add_argument("--image")
    depex.add_argument("--guid", help="the PPI's GUID, for an image that does not hold it")
    depex.add_argument("--nm", default="nm")
    depex.add_argument("--symbol", default="ReadOnlyVariablePpiGuid")
    depex.add_argument("-o", "--output", required=True)
    dec = commands.add_parser("dec", help="package declaration of the PPI's GUID")
    dec.add_argument("--image", required=True)
    dec.add_argument("--nm", default="nm")
    dec.add_argument("--symbol", default="ReadOnlyVariablePpiGuid")
    dec.add_argument("-o", "--output", required=True)
    ffs = commands.add_parser("ffs", help="PEIM firmware file")
    ffs.add_argument("--inf", required=True)
    ffs.add_argument("--image", required=True)
    ffs.add_argument("--depex", required=True)
    ffs.add_argument("-o", "--output", required=True)
    fv = commands.add_parser("fv", help="minimal firmware volume around one firmware file")
    fv.add_argument("--ffs", required=True)
    fv.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    {"depex": build_depex, "dec": build_dec, "ffs": build_ffs, "fv": build_fv}[args.command](args)


if __name__ == "__main__":
    main()
