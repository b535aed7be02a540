#!/usr/bin/env python3
"""Inserts firmware files into the PEI firmware volume of a flash image whose
PEI and DXE volumes are kept LZMA-compressed inside a volume image file, as
OVMF builds its code flash (the layouts of UEFI Platform Initialization,
volume 3):

  flash image
    firmware volume (the compressed one; other volumes, such as SEC's, follow)
      file EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE
        EFI_SECTION_GUID_DEFINED, LZMA: 5 property bytes, 8-byte size, stream
          section stream: EFI_SECTION_RAW pads, EFI_SECTION_FIRMWARE_VOLUME_IMAGE
            the PEI volume (holds the PEI core) and the DXE volume

  fv-insert.py --image IN.fd -o OUT.fd [FILE.ffs ...]   insert, or only rebuild
  fv-insert.py --image IN.fd --list                     volumes and PEI files

The files go after the PEI volume's last file, in the order given; existing
files keep their offsets and bytes.  Each file's data lands on the alignment
its attributes ask for, counted from the volume's start (a pad file fills
the gap), which the volume's own alignment has to cover.  The tool writes
both checksums and the state (header and data valid, stored for the
volume's erase polarity) whatever the given file holds there.  The stream
is compressed again and put back into the compressed volume, whose length
stays the same; a file behind the compressed one keeps its place.

Errors print one line "fv-insert: ..." and exit with status 1; nothing is
written then.
"""
import argparse
import dataclasses
import lzma
import struct
import sys
import uuid

TOOL = "fv-insert"

# --- EFI_FIRMWARE_VOLUME_HEADER -----------------------------------------------
# ZeroVector, FileSystemGuid, FvLength, Signature, Attributes, HeaderLength,
# Checksum, ExtHeaderOffset, Reserved, Revision; the block map follows.
FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_OFFSET = 40
FV_SCAN_STEP = 8  # volumes start on 8-byte (in flash: 4 KiB) boundaries
EFI_FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
EFI_FIRMWARE_FILE_SYSTEM3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
FILE_SYSTEM_NAMES = {EFI_FIRMWARE_FILE_SYSTEM2_GUID: "FFSv2", EFI_FIRMWARE_FILE_SYSTEM3_GUID: "FFSv3"}
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_ALIGNMENT = 0x001F0000
EFI_FVB2_ALIGNMENT_SHIFT = 16

# --- EFI_FIRMWARE_VOLUME_EXT_HEADER: FvName, ExtHeaderSize ---------------------
FV_EXT_HEADER = struct.Struct("<16sI")

# --- EFI_FFS_FILE_HEADER / EFI_FFS_FILE_HEADER2 ---------------------------------
# Name, IntegrityCheck.Checksum.Header, IntegrityCheck.Checksum.File, Type,
# Attributes, Size[3], State; the large-file form adds ExtendedSize.
FFS_FILE_HEADER = struct.Struct("<16sBBBB3sB")
FFS_EXTENDED_SIZE = struct.Struct("<Q")
FFS_FILE_HEADER_SIZE = FFS_FILE_HEADER.size
FFS_FILE_HEADER2_SIZE = FFS_FILE_HEADER_SIZE + FFS_EXTENDED_SIZE.size
GUID_SIZE = 16
FFS_HEADER_CHECKSUM_OFFSET = 16
FFS_FILE_CHECKSUM_OFFSET = 17
FFS_STATE_OFFSET = 23
FFS_MAX_SIZE = 0xFFFFFF  # the 24-bit Size field; larger files take the large-file header
FFS_FILE_ALIGNMENT = 8  # every file header starts on an 8-byte boundary of the volume
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# Data alignments by FFS_ATTRIB_DATA_ALIGNMENT value, without and with
# FFS_ATTRIB_DATA_ALIGNMENT_2.
FFS_DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)
FFS_DATA_ALIGNMENTS_2 = tuple(0x20000 << value for value in range(8))
# State bits as they read on a volume whose erased bits are 0; a volume with
# EFI_FVB2_ERASE_POLARITY stores their complement.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_STATE_VALID = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
BYTE_MASK = 0xFF
PAD_FILE_NAME = uuid.UUID(bytes=b"\xff" * 16)

EFI_FV_FILETYPE_RAW = 0x01
EFI_FV_FILETYPE_PEI_CORE = 0x04
EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
EFI_FV_FILETYPE_FFS_PAD = 0xF0
FILE_TYPE_NAMES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
    0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM",
    0x0B: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE", 0x0E: "MM_STANDALONE",
    0x0F: "MM_CORE_STANDALONE", 0xF0: "FFS_PAD",
}
FILE_TYPES_WITHOUT_SECTIONS = (EFI_FV_FILETYPE_RAW, EFI_FV_FILETYPE_FFS_PAD)

# --- EFI_COMMON_SECTION_HEADER / EFI_COMMON_SECTION_HEADER2 ---------------------
SECTION_HEADER = struct.Struct("<3sB")  # Size[3], Type
SECTION_EXTENDED_SIZE = struct.Struct("<I")
SECTION_HEADER_SIZE = SECTION_HEADER.size
SECTION_HEADER2_SIZE = SECTION_HEADER_SIZE + SECTION_EXTENDED_SIZE.size
SECTION_SIZE_EXTENDED = 0xFFFFFF  # Size value saying ExtendedSize follows
SECTION_ALIGNMENT = 4
EFI_SECTION_GUID_DEFINED = 0x02
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
# EFI_GUID_DEFINED_SECTION after the common header: SectionDefinitionGuid,
# DataOffset (from the start of the section), Attributes.
GUID_DEFINED_SECTION = struct.Struct("<16sHH")
LZMA_CUSTOM_DECOMPRESS_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

# --- LZMA "alone" stream: properties, dictionary size, uncompressed size ------
LZMA_ALONE_HEADER = struct.Struct("<BIQ")
LZMA_SIZE_OFFSET = 5  # the uncompressed size the encoder leaves "unknown"
LZMA_SIZE = struct.Struct("<Q")
LZMA_LC, LZMA_LP, LZMA_PB = 3, 0, 2
LZMA_DICTIONARY_SIZE = 8 << 20
LZMA_DEFAULT_PRESET = 6

UINT8_MODULUS = 0x100
UINT16_MODULUS = 0x10000


class ToolError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    return (UINT8_MODULUS - sum(data) % UINT8_MODULUS) % UINT8_MODULUS


def sum16(data):
    return sum(struct.unpack(f"<{len(data) // 2}H", data)) % UINT16_MODULUS


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def size24(value):
    return value.to_bytes(3, "little")


# --- Firmware volumes -----------------------------------------------------------

@dataclasses.dataclass
class Volume:
    offset: int  # in the buffer it was found in
    length: int
    file_system: uuid.UUID
    attributes: int
    header_length: int
    name: str  # FvName of the extended header, if the volume has one
    files_start: int  # offset of the first file, from the volume's start

    @property
    def erase_byte(self):
        return BYTE_MASK if self.attributes & EFI_FVB2_ERASE_POLARITY else 0

    @property
    def alignment(self):
        return 1 << ((self.attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT)


def parse_volume(data, offset, limit):
    """The volume whose header starts at offset and that ends by limit, or
    None if there is none."""
    if offset + FV_HEADER.size > limit:
        return None
    (_, file_system, length, signature, attributes, header_length, _, ext_offset, _,
     _) = FV_HEADER.unpack_from(data, offset)
    if signature != FV_SIGNATURE or header_length < FV_HEADER.size or header_length % 2:
        return None
    if header_length > length or offset + length > limit:
        return None
    if sum16(data[offset:offset + header_length]):
        return None
    name = ""
    files_start = header_length
    if ext_offset:
        if ext_offset + FV_EXT_HEADER.size > length:
            return None
        fv_name, ext_size = FV_EXT_HEADER.unpack_from(data, offset + ext_offset)
        name = guid_text(fv_name)
        files_start = ext_offset + ext_size
    return Volume(offset, length, uuid.UUID(bytes_le=file_system), attributes, header_length, name,
                  align_up(files_start, FFS_FILE_ALIGNMENT))


def find_volumes(data):
    volumes = []
    offset = 0
    while offset + FV_HEADER.size <= len(data):
        if data[offset + FV_SIGNATURE_OFFSET:offset + FV_SIGNATURE_OFFSET + len(FV_SIGNATURE)] == FV_SIGNATURE:
            volume = parse_volume(data, offset, len(data))
            if volume:
                volumes.append(volume)
                offset += align_up(volume.length, FV_SCAN_STEP)
                continue
        offset += FV_SCAN_STEP
    return volumes


# --- Firmware files ----------------------------------------------------------------

@dataclasses.dataclass
class Extent:
    """A header and the data after it: a firmware file or a section."""
    offset: int  # from the start of its volume (or of the buffer it came in)
    size: int  # header included
    header_size: int

    @property
    def end(self):
        return self.offset + self.size

    @property
    def data_offset(self):
        return self.offset + self.header_size


@dataclasses.dataclass
class FfsFile(Extent):
    name: str = ""
    type: int = 0
    attributes: int = 0


def parse_file_header(data, offset, limit, where):
    if offset + FFS_FILE_HEADER_SIZE > limit:
        raise ToolError(f"{where}: file header at {offset:#x} runs past the end")
    name, _, _, file_type, attributes, size, _ = FFS_FILE_HEADER.unpack_from(data, offset)
    size = int.from_bytes(size, "little")
    header_size = FFS_FILE_HEADER_SIZE
    if attributes & FFS_ATTRIB_LARGE_FILE:
        header_size = FFS_FILE_HEADER2_SIZE
        if offset + header_size > limit:
            raise ToolError(f"{where}: large-file header at {offset:#x} runs past the end")
        size, = FFS_EXTENDED_SIZE.unpack_from(data, offset + FFS_FILE_HEADER_SIZE)
    if size < header_size or offset + size > limit:
        raise ToolError(f"{where}: file at {offset:#x} has an impossible size {size:#x}")
    return FfsFile(offset, size, header_size, name=guid_text(name), type=file_type, attributes=attributes)


def walk_files(volume_data, volume, where):
    """The volume's files, and the offset where its free space starts."""
    files = []
    offset = volume.files_start
    erased_header = bytes([volume.erase_byte]) * FFS_FILE_HEADER_SIZE
    while offset + FFS_FILE_HEADER_SIZE <= volume.length:
        if volume_data[offset:offset + FFS_FILE_HEADER_SIZE] == erased_header:
            break
        ffs = parse_file_header(volume_data, offset, volume.length, where)
        files.append(ffs)
        offset = align_up(ffs.end, FFS_FILE_ALIGNMENT)
    free_start = min(offset, volume.length)
    erased = bytes([volume.erase_byte]) * (volume.length - free_start)
    if volume_data[free_start:volume.length] != erased:
        raise ToolError(f"{where}: bytes after the last file at {free_start:#x} are not erased")
    return files, free_start


def file_data_alignment(attributes):
    table = FFS_DATA_ALIGNMENTS_2 if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 else FFS_DATA_ALIGNMENTS
    return table[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT]


def stored_state(volume):
    return EFI_FILE_STATE_VALID ^ volume.erase_byte


def file_header(name_le, file_type, attributes, body_size, volume, where):
    """A file header with checksums and State zero, in the short form or, for a
    file that does not fit its 24-bit Size, the large-file form."""
    size = FFS_FILE_HEADER_SIZE + body_size
    if size > FFS_MAX_SIZE:
        size = FFS_FILE_HEADER2_SIZE + body_size
        if volume.file_system != EFI_FIRMWARE_FILE_SYSTEM3_GUID:
            raise ToolError(f"{where}: a file of {size:#x} bytes needs a large-file header, "
                            "which only an FFSv3 volume holds")
        return bytearray(FFS_FILE_HEADER.pack(name_le, 0, 0, file_type, attributes | FFS_ATTRIB_LARGE_FILE,
                                              size24(0), 0) + FFS_EXTENDED_SIZE.pack(size))
    return bytearray(FFS_FILE_HEADER.pack(name_le, 0, 0, file_type, attributes & ~FFS_ATTRIB_LARGE_FILE,
                                          size24(size), 0))


def make_file(name_le, file_type, attributes, body, volume, where):
    """The file with both checksums and the valid state, as the volume
    stores it.  The header checksum counts State and the file checksum as
    zero."""
    header = file_header(name_le, file_type, attributes, len(body), volume, where)
    header[FFS_HEADER_CHECKSUM_OFFSET] = checksum8(header)
    checksummed = attributes & FFS_ATTRIB_CHECKSUM
    header[FFS_FILE_CHECKSUM_OFFSET] = checksum8(body) if checksummed else FFS_FIXED_CHECKSUM
    header[FFS_STATE_OFFSET] = stored_state(volume)
    return bytes(header) + bytes(body)


def pad_file(size, volume, where):
    """A pad file of exactly `size` bytes, its data erased."""
    header_size = FFS_FILE_HEADER_SIZE if size <= FFS_MAX_SIZE else FFS_FILE_HEADER2_SIZE
    body = bytes([volume.erase_byte]) * (size - header_size)
    return make_file(PAD_FILE_NAME.bytes, EFI_FV_FILETYPE_FFS_PAD, 0, body, volume, where)


# --- Sections -------------------------------------------------------------------------

@dataclasses.dataclass
class Section(Extent):
    type: int = 0


def walk_sections(data, start, end, where):
    sections = []
    offset = start
    while offset + SECTION_HEADER_SIZE <= end:
        size, section_type = SECTION_HEADER.unpack_from(data, offset)
        size = int.from_bytes(size, "little")
        header_size = SECTION_HEADER_SIZE
        if size == SECTION_SIZE_EXTENDED:
            header_size = SECTION_HEADER2_SIZE
            if offset + header_size > end:
                raise ToolError(f"{where}: section header at {offset:#x} runs past the end")
            size, = SECTION_EXTENDED_SIZE.unpack_from(data, offset + SECTION_HEADER_SIZE)
        if size < header_size or offset + size > end:
            raise ToolError(f"{where}: section at {offset:#x} has an impossible size {size:#x}")
        sections.append(Section(offset, size, header_size, type=section_type))
        offset = align_up(offset + size, SECTION_ALIGNMENT)
    return sections


def section_header(section_type, size):
    if size + SECTION_HEADER_SIZE >= SECTION_SIZE_EXTENDED:
        return SECTION_HEADER.pack(size24(SECTION_SIZE_EXTENDED), section_type) + \
            SECTION_EXTENDED_SIZE.pack(size + SECTION_HEADER2_SIZE)
    return SECTION_HEADER.pack(size24(size + SECTION_HEADER_SIZE), section_type)


def ui_name(data, ffs):
    """The file's user-interface name, or "" if it has none."""
    if ffs.type in FILE_TYPES_WITHOUT_SECTIONS:
        return ""
    try:
        sections = walk_sections(data, ffs.data_offset, ffs.end, "")
    except ToolError:
        return ""
    for section in sections:
        if section.type == EFI_SECTION_USER_INTERFACE:
            text = data[section.data_offset:section.end].decode("utf-16-le", errors="replace")
            return text.split("\0", 1)[0]
    return ""


# --- The compressed volume file ----------------------------------------------------------

@dataclasses.dataclass
class CompressedFile:
    volume: Volume  # the flash volume that holds it
    ffs: FfsFile  # offsets from the volume's start
    sections: list  # of the file, offsets from the volume's start
    guided: Section  # the LZMA GUID-defined section
    data_offset: int  # its DataOffset field


def find_compressed_file(image, volumes, path):
    for volume in volumes:
        volume_data = image[volume.offset:volume.offset + volume.length]
        where = f"volume at {volume.offset:#x}"
        files, _ = walk_files(volume_data, volume, where)
        for ffs in files:
            if ffs.type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            sections = walk_sections(volume_data, ffs.data_offset, ffs.end, where)
            for section in sections:
                if section.type != EFI_SECTION_GUID_DEFINED:
                    continue
                guid, data_offset, _ = GUID_DEFINED_SECTION.unpack_from(volume_data, section.data_offset)
                if uuid.UUID(bytes_le=guid) == LZMA_CUSTOM_DECOMPRESS_GUID:
                    if not section.header_size + GUID_DEFINED_SECTION.size <= data_offset <= section.size:
                        raise ToolError(f"{where}: LZMA section at {section.offset:#x} has DataOffset "
                                        f"{data_offset:#x} outside the section")
                    return CompressedFile(volume, ffs, sections, section, data_offset)
    raise ToolError(f"{path}: no firmware volume image file with an LZMA-compressed section")


def compressed_bytes(image, compressed):
    base = compressed.volume.offset + compressed.guided.offset
    return image[base + compressed.data_offset:base + compressed.guided.size]


def lzma_decompress(data, path):
    if len(data) < LZMA_ALONE_HEADER.size:
        raise ToolError(f"{path}: LZMA section too short")
    size, = LZMA_SIZE.unpack_from(data, LZMA_SIZE_OFFSET)
    try:
        stream = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data)
    except lzma.LZMAError as error:
        raise ToolError(f"{path}: LZMA section does not decompress ({error})") from None
    if len(stream) != size:
        raise ToolError(f"{path}: LZMA section decompresses to {len(stream)} bytes, its header says {size}")
    return stream


def lzma_compress(data, preset):
    """LZMA "alone" data the firmware's decompressor takes: lc=3 lp=0 pb=2 and
    the uncompressed size written into the header (it sizes the output
    buffer from it; the encoder leaves it "unknown")."""
    filters = [{"id": lzma.FILTER_LZMA1, "preset": preset, "dict_size": LZMA_DICTIONARY_SIZE,
                "lc": LZMA_LC, "lp": LZMA_LP, "pb": LZMA_PB}]
    packed = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters))
    LZMA_SIZE.pack_into(packed, LZMA_SIZE_OFFSET, len(data))
    return bytes(packed)


def stream_volumes(stream, where):
    """The volumes of the decompressed section stream's volume image
    sections, with offsets in the stream."""
    volumes = []
    for section in walk_sections(stream, 0, len(stream), where):
        if section.type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
            volume = parse_volume(stream, section.data_offset, section.end)
            if not volume:
                raise ToolError(f"{where}: volume image section at {section.offset:#x} holds no valid volume")
            volumes.append(volume)
    return volumes


def find_pei_volume(stream, path):
    for volume in stream_volumes(stream, f"{path}: decompressed stream"):
        volume_data = stream[volume.offset:volume.offset + volume.length]
        files, free_start = walk_files(volume_data, volume, f"{path}: stream volume at {volume.offset:#x}")
        if any(ffs.type == EFI_FV_FILETYPE_PEI_CORE for ffs in files):
            return volume, files, free_start
    raise ToolError(f"{path}: no volume in the compressed section stream holds a PEI core")


# --- Inserting files into the PEI volume -------------------------------------------------

@dataclasses.dataclass
class Placement:
    ffs: FfsFile
    ui_name: str
    pad_size: int


def read_bytes(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError as error:
        raise ToolError(f"{path}: {error.strerror}") from None


def read_ffs(path):
    data = read_bytes(path)
    ffs = parse_file_header(data, 0, len(data), path)
    # A packer may round the file up to the volume's 8-byte file alignment.
    if len(data) - ffs.size >= FFS_FILE_ALIGNMENT:
        raise ToolError(f"{path}: {len(data) - ffs.size} bytes follow the file's {ffs.size:#x} bytes")
    return ffs, data[:ffs.size]


def place_file(cursor, header_size, alignment):
    """Where the free space from cursor starts for a file (on the file
    alignment), and where a file whose data needs `alignment` goes: its data
    on the alignment and the gap before it either empty or big enough for a
    pad file (else one alignment step further)."""
    gap_start = align_up(cursor, FFS_FILE_ALIGNMENT)
    file_offset = align_up(gap_start + header_size, alignment) - header_size
    while file_offset != gap_start and file_offset - gap_start < FFS_FILE_HEADER_SIZE:
        file_offset += alignment
    return gap_start, file_offset


def insert_files(volume_data, volume, files, free_start, paths):
    """The PEI volume with the files appended in order after its last file,
    and where each went.  Nothing before free_start changes."""
    volume_data = bytearray(volume_data)
    existing = {ffs.name for ffs in files if ffs.type != EFI_FV_FILETYPE_FFS_PAD}
    given = set()
    placements = []
    cursor = free_start
    for path in paths:
        source, data = read_ffs(path)
        if source.name in existing:
            raise ToolError(f"{path}: a file named {source.name} is already in the PEI volume")
        if source.name in given:
            raise ToolError(f"{path}: a file named {source.name} is already among the files to insert")
        given.add(source.name)
        alignment = file_data_alignment(source.attributes)
        # Offsets within the volume keep an alignment only up to the one
        # the volume itself is placed on.
        if alignment > volume.alignment:
            raise ToolError(f"{path}: its data needs {alignment}-byte alignment, more than the PEI volume's "
                            f"{volume.alignment}")
        body = data[source.header_size:]
        sealed = make_file(data[:GUID_SIZE], source.type, source.attributes, body, volume, path)
        header_size = parse_file_header(sealed, 0, len(sealed), path).header_size
        gap_start, file_offset = place_file(cursor, header_size, alignment)
        if file_offset + len(sealed) > volume.length:
            raise ToolError(f"{path}: {len(sealed):#x} bytes (at {file_offset:#x}) do not fit the PEI volume's "
                            f"free space ({volume.length - gap_start:#x} bytes from {gap_start:#x})")
        if file_offset != gap_start:
            volume_data[gap_start:file_offset] = pad_file(file_offset - gap_start, volume, path)
        volume_data[file_offset:file_offset + len(sealed)] = sealed
        placed = parse_file_header(volume_data, file_offset, volume.length, path)
        placements.append(Placement(placed, ui_name(volume_data, placed), file_offset - gap_start))
        cursor = placed.end
    return bytes(volume_data), placements


# --- Rebuilding the compressed volume ------------------------------------------------------

def rebuild_compressed_file(volume_data, compressed, packed):
    """The volume image file with its LZMA section holding `packed`."""
    volume = compressed.volume
    guided = compressed.guided
    where = f"volume at {volume.offset:#x}"
    # Bytes between the fixed GUID-defined header and DataOffset belong to
    # the GUID's own header (none for LZMA); they stay as they are.
    fixed_end = guided.data_offset + GUID_DEFINED_SECTION.size
    guid, _, guided_attributes = GUID_DEFINED_SECTION.unpack_from(volume_data, guided.data_offset)
    guid_header = volume_data[fixed_end:guided.offset + compressed.data_offset]
    fixed_size = GUID_DEFINED_SECTION.size + len(guid_header)
    common = section_header(EFI_SECTION_GUID_DEFINED, fixed_size + len(packed))
    data_offset = len(common) + fixed_size
    new_guided = common + GUID_DEFINED_SECTION.pack(guid, data_offset, guided_attributes) + guid_header + packed

    body = bytearray()
    for section in compressed.sections:
        body += bytes(align_up(len(body), SECTION_ALIGNMENT) - len(body))
        body += new_guided if section is guided else volume_data[section.offset:section.end]
    ffs = compressed.ffs
    name = volume_data[ffs.offset:ffs.offset + GUID_SIZE]
    return make_file(name, ffs.type, ffs.attributes, bytes(body), volume, where)


def relay_compressed_volume(volume_data, compressed, new_file):
    """The compressed file's volume with new_file in place of the old file,
    and the room left after it.  The file keeps its offset; pad files behind
    it are dropped, the next other file keeps its place (a pad file fills
    the gap before it) and, if none follows, erased free space fills the
    rest of the volume.  The volume's header does not change."""
    volume = compressed.volume
    where = f"volume at {volume.offset:#x}"
    files, _ = walk_files(volume_data, volume, where)
    following = [ffs for ffs in files if ffs.offset > compressed.ffs.offset and ffs.type != EFI_FV_FILETYPE_FFS_PAD]
    limit = following[0].offset if following else volume.length
    start = compressed.ffs.offset
    end = align_up(start + len(new_file), FFS_FILE_ALIGNMENT)
    if start + len(new_file) > limit:
        raise ToolError(f"{where}: the compressed file grows to {len(new_file):#x} bytes and no longer fits "
                        f"({limit - start:#x} bytes from {start:#x})")
    relaid = bytearray(volume_data)
    erased = bytes([volume.erase_byte])
    relaid[start:limit] = erased * (limit - start)
    relaid[start:start + len(new_file)] = new_file
    gap = limit - end
    if following and gap > 0:
        if gap < FFS_FILE_HEADER_SIZE:
            raise ToolError(f"{where}: a {gap}-byte gap before the file at {limit:#x} is too small for a pad file")
        relaid[end:limit] = pad_file(gap, volume, where)
    return bytes(relaid), max(gap, 0)


# --- Reading an image ------------------------------------------------------------------------

@dataclasses.dataclass
class Image:
    data: bytes
    volumes: list
    compressed: CompressedFile
    stream: bytes
    pei: Volume  # offsets in the stream
    pei_files: list
    pei_free_start: int


def read_image(path):
    data = read_bytes(path)
    volumes = find_volumes(data)
    if not volumes:
        raise ToolError(f"{path}: no firmware volume found, not a flash image")
    compressed = find_compressed_file(data, volumes, path)
    stream = lzma_decompress(compressed_bytes(data, compressed), path)
    pei, pei_files, pei_free_start = find_pei_volume(stream, path)
    return Image(data, volumes, compressed, stream, pei, pei_files, pei_free_start)


def volume_bytes(data, volume):
    return data[volume.offset:volume.offset + volume.length]


def describe_volume(volume):
    file_system = FILE_SYSTEM_NAMES.get(volume.file_system, str(volume.file_system).upper())
    polarity = 1 if volume.attributes & EFI_FVB2_ERASE_POLARITY else 0
    return (f"{volume.offset:#010x} length {volume.length:#010x} {file_system} {volume.name or '(no name)'} "
            f"erase polarity {polarity}, alignment {volume.alignment}")


def list_image(image):
    compressed = image.compressed
    print("volumes of the image:")
    for volume in image.volumes:
        print(f"  {describe_volume(volume)}")
        if volume is compressed.volume:
            print(f"    compressed file {compressed.ffs.name} at {compressed.ffs.offset:#x}, "
                  f"{compressed.ffs.size:#x} bytes: LZMA {compressed.guided.size - compressed.data_offset:#x} -> "
                  f"{len(image.stream):#x} bytes")
            for inner in stream_volumes(image.stream, "decompressed stream"):
                role = "  (PEI volume)" if inner.offset == image.pei.offset else ""
                print(f"      stream {describe_volume(inner)}{role}")
    pei_data = volume_bytes(image.stream, image.pei)
    print(f"PEI volume {image.pei.name or '(no name)'}: {len(image.pei_files)} files, free space "
          f"{image.pei.length - image.pei_free_start:#x} bytes from {image.pei_free_start:#x}")
    print(f"  {'offset':>10} {'size':>10}  {'type':<21} {'GUID':<36}  name")
    for ffs in image.pei_files:
        type_name = FILE_TYPE_NAMES.get(ffs.type, f"{ffs.type:#04x}")
        print(f"  {ffs.offset:#010x} {ffs.size:#010x}  {type_name:<21} {ffs.name:<36}  {ui_name(pei_data, ffs)}")


def insert(image, paths, output, preset):
    pei_data, placements = insert_files(volume_bytes(image.stream, image.pei), image.pei,
                                        image.pei_files, image.pei_free_start, paths)
    pei = image.pei
    stream = image.stream[:pei.offset] + pei_data + image.stream[pei.offset + pei.length:]
    packed = lzma_compress(stream, preset)
    compressed = image.compressed
    outer = compressed.volume
    outer_data = volume_bytes(image.data, outer)
    new_file = rebuild_compressed_file(outer_data, compressed, packed)
    relaid, room = relay_compressed_volume(outer_data, compressed, new_file)
    data = image.data[:outer.offset] + relaid + image.data[outer.offset + outer.length:]
    try:
        with open(output, "wb") as out:
            out.write(data)
    except OSError as error:
        raise ToolError(f"{output}: {error.strerror}") from None

    for placement in placements:
        ffs = placement.ffs
        pad = f", after a {placement.pad_size:#x}-byte pad file" if placement.pad_size else ""
        label = f"{placement.ui_name} " if placement.ui_name else ""
        print(f"inserted {label}{ffs.name} {FILE_TYPE_NAMES.get(ffs.type, hex(ffs.type))} at {ffs.offset:#x} "
              f"in the PEI volume, {ffs.size:#x} bytes, data at {ffs.data_offset:#x} "
              f"({file_data_alignment(ffs.attributes)}-byte aligned){pad}")
    print(f"compressed file {compressed.ffs.name}: {compressed.ffs.size:#x} -> {len(new_file):#x} bytes "
          f"(LZMA {len(packed):#x} for {len(stream):#x}), {room:#x} bytes of room left after it in the volume "
          f"at {outer.offset:#x}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True, help="flash image to read (OVMF code flash)")
    parser.add_argument("-o", "--output", help="image to write")
    parser.add_argument("--list", action="store_true", help="show the volumes and the PEI volume's files")
    parser.add_argument("--preset", type=int, default=LZMA_DEFAULT_PRESET, choices=range(10),
                        help=f"LZMA preset for the recompression (default {LZMA_DEFAULT_PRESET})")
    parser.add_argument("files", nargs="*", metavar="FILE.ffs", help="firmware files to insert, in order")
    args = parser.parse_args()
    if not args.output and (args.files or not args.list):
        parser.error("give -o OUT.fd to write an image (or --list alone)")
    try:
        image = read_image(args.image)
        if args.list:
            list_image(image)
        if args.output:
            insert(image, args.files, args.output, args.preset)
    except ToolError as error:
        print(f"{TOOL}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
