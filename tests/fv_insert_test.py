#!/usr/bin/env python3
"""The firmware-volume insertion tool (scripts/fv-insert.py) on a real OVMF
code flash: files it inserts land in the PEI volume after the existing ones,
which keep their offsets and bytes, each file with its data aligned, its
checksums recomputed and its state stored for the volume's erase polarity;
UEFIExtract parses the result without a message; an image rebuilt without
new files decompresses to the same section stream; and each refusal leaves
no output and says why on one line.

The test reads the images with a small reader of its own, not the tool's,
for the layout it expects: the compressed volume at the image's start, its
first file the volume image file whose first section is the LZMA one.

  fv_insert_test.py --tool scripts/fv-insert.py [--image OVMF32_CODE_4M.secboot.fd]

Exit status 0 pass, 1 fail, 77 when the image or UEFIExtract is missing.
"""
import argparse
import functools
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

DEFAULT_IMAGE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
SKIP = 77

LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
FILE_HEADER = struct.Struct("<16sBBBB3sB")
FILE_HEADER_SIZE = FILE_HEADER.size
HEADER_CHECKSUM, FILE_CHECKSUM, TYPE, ATTRIBUTES, STATE = 16, 17, 18, 19, 23  # offsets in the file header
FIXED_CHECKSUM = 0xAA  # the file checksum of a file without FFS_ATTRIB_CHECKSUM
ERASE_POLARITY = 0x800
ERASED = 0xFF  # the OVMF volumes have erase polarity 1
STATE_VALID = 0x07  # header construction, header valid, data valid
STATE_VALID_AS_STORED = STATE_VALID ^ ERASED  # as a volume of erase polarity 1 stores it
RAW_FILE = 0x01
FREEFORM = 0x02
PEI_CORE = 0x04
PEIM = 0x06
FV_IMAGE_FILE = 0x0B
PAD = 0xF0
SECTION_GUID_DEFINED = 0x02
SECTION_UI = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_RAW = 0x19
LARGE = 0xFFFFFF  # a Size field saying the large-section size follows
ATTRIB_CHECKSUM = 0x40
ALIGNMENT_16 = 1 << 3
ALIGNMENT_128 = 2 << 3
ALIGNMENT_4K = 5 << 3

TOOL = None
IMAGE = None
EXTRACT = None


# --- A reader of the expected layout, independent of the tool --------------------

def name_of(header):
    return uuid.UUID(bytes_le=bytes(header[:16]))


def erased_byte(volume):
    return ERASED if FV_HEADER.unpack_from(volume)[4] & ERASE_POLARITY else 0


def first_file(volume):
    _, _, _, signature, _, header_length, _, ext_offset, _, _ = FV_HEADER.unpack_from(volume)
    assert signature == b"_FVH"
    start = ext_offset + struct.unpack_from("<I", volume, ext_offset + 16)[0] if ext_offset else header_length
    return (start + 7) & ~7


def volume_files(volume):
    """(offset, header, body) of each file of a volume, in order, and where
    the free space starts."""
    length = FV_HEADER.unpack_from(volume)[2]
    erased = bytes([erased_byte(volume)]) * FILE_HEADER_SIZE
    offset = first_file(volume)
    files = []
    while offset + FILE_HEADER_SIZE <= length and volume[offset:offset + FILE_HEADER_SIZE] != erased:
        size = int.from_bytes(volume[offset + 20:offset + 23], "little")
        files.append((offset, volume[offset:offset + FILE_HEADER_SIZE], volume[offset + FILE_HEADER_SIZE:offset + size]))
        offset = (offset + size + 7) & ~7
    return files, offset


def compressed_section(image):
    """Offset, size and DataOffset of the LZMA section of the image's
    compressed file."""
    section = first_file(image) + FILE_HEADER_SIZE
    assert uuid.UUID(bytes_le=image[section + 4:section + 20]) == LZMA_GUID, "no LZMA section where expected"
    size = int.from_bytes(image[section:section + 3], "little")
    data_offset, = struct.unpack_from("<H", image, section + 20)
    return section, size, data_offset


@functools.lru_cache(maxsize=None)
def decompressed(image):
    section, size, data_offset = compressed_section(image)
    return lzma.decompress(image[section + data_offset:section + size], format=lzma.FORMAT_ALONE)


def stream_volumes(stream):
    volumes = []
    offset = 0
    while offset < len(stream):
        size, section_type, header = int.from_bytes(stream[offset:offset + 3], "little"), stream[offset + 3], 4
        if size == LARGE:
            size, header = struct.unpack_from("<I", stream, offset + 4)[0], 8
        if section_type == SECTION_FV_IMAGE:
            volumes.append((offset + header, stream[offset + header:offset + size]))
        offset = (offset + size + 3) & ~3
    return volumes


def pei_volume(image):
    for offset, volume in stream_volumes(decompressed(image)):
        if any(header[TYPE] == PEI_CORE for _, header, _ in volume_files(volume)[0]):
            return volume
    raise AssertionError("no PEI volume")


# --- Fixture files -----------------------------------------------------------------

def section(section_type, body):
    if 4 + len(body) >= LARGE:  # the large-section header: the size follows in 32 bits
        return b"\xff\xff\xff" + bytes([section_type]) + struct.pack("<I", 8 + len(body)) + body
    return (4 + len(body)).to_bytes(3, "little") + bytes([section_type]) + body


def sections(*items):
    """Sections one after another, each on a 4-byte boundary of the file data."""
    data = b""
    for item in items:
        data += bytes(-len(data) % 4) + item
    return data


def ffs(name, file_type, attributes, body, state=STATE_VALID):
    """A firmware file as a packer hands it over: both checksum bytes left
    zero (the tool computes them) and the state as given."""
    size = FILE_HEADER_SIZE + len(body)
    return FILE_HEADER.pack(name.bytes_le, 0, 0, file_type, attributes, size.to_bytes(3, "little"), state) + body


def ui(name):
    return section(SECTION_UI, (name + "\0").encode("utf-16-le"))


FREEFORM_NAME = uuid.UUID("3C0D8F0E-5A8A-4B8B-9D21-1F2E3D4C5B6A")
ALIGNED_NAME = uuid.UUID("7E1D1B6C-2C47-4F0F-8C1A-0A1B2C3D4E5F")
SIXTEEN_NAME = uuid.UUID("B2A5C3D4-0E1F-4A6B-8C9D-AEBFC0D1E2F3")


def fixtures(free_start):
    """Three files for the free space at free_start: a checksummed FREEFORM
    file, a PEIM whose data needs 128-byte alignment (its state already
    stored complemented), and a 16-byte-aligned file the FREEFORM file's
    size leaves 8 bytes short of its alignment: too small a gap for a pad
    file, so it has to go one alignment step further."""
    head = sections(ui("FvInsertFreeform"), section(SECTION_RAW, b"\x5a\xa5" * 0x21))
    # Make the next file start on 16 bytes: its data (after 24 header bytes)
    # then sits 8 bytes past a 16-byte boundary.
    end = free_start + FILE_HEADER_SIZE + len(sections(head, section(SECTION_RAW, b"")))
    freeform = ffs(FREEFORM_NAME, FREEFORM, ATTRIB_CHECKSUM, sections(head, section(SECTION_RAW, bytes(-end % 16))))
    assert (free_start + len(freeform)) % 16 == 0
    sixteen = ffs(SIXTEEN_NAME, FREEFORM, ALIGNMENT_16 | ATTRIB_CHECKSUM, section(SECTION_RAW, b"sixteen!"))
    aligned = ffs(ALIGNED_NAME, PEIM, ALIGNMENT_128,
                  sections(ui("FvInsertAligned"), section(SECTION_RAW, bytes(range(200)))),
                  state=STATE_VALID_AS_STORED)
    return [("freeform", freeform, 1), ("sixteen", sixteen, 16), ("aligned", aligned, 128)]


# --- A small image of the same layout, erasing to 0 -----------------------------------

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3 = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
BLOCK = 0x1000
VOLUME_ATTRIBUTES = 0x0007F6FF  # OVMF's, 128-byte alignment, without EFI_FVB2_ERASE_POLARITY


def sealed(name, file_type, attributes, body):
    """A firmware file as a volume erasing to 0 holds it."""
    header = bytearray(ffs(name, file_type, attributes, body, state=0)[:FILE_HEADER_SIZE])
    header[HEADER_CHECKSUM] = -sum(header) % 256
    header[FILE_CHECKSUM] = -sum(body) % 256 if attributes & ATTRIB_CHECKSUM else FIXED_CHECKSUM
    header[STATE] = STATE_VALID
    return bytes(header) + body


def volume(length, files, file_system):
    """A volume erasing to 0, without an extended header; files go one
    after another on 8-byte boundaries."""
    block_map = struct.pack("<IIII", length // BLOCK, BLOCK, 0, 0)
    header_length = FV_HEADER.size + len(block_map)
    header = bytearray(FV_HEADER.pack(bytes(16), file_system.bytes_le, length, b"_FVH", VOLUME_ATTRIBUTES,
                                      header_length, 0, 0, 0, 2) + block_map)
    struct.pack_into("<H", header, 50, -sum(struct.unpack(f"<{header_length // 2}H", header)) % 0x10000)
    data = bytearray(header)
    for file in files:
        data += bytes(-len(data) % 8) + file
    return bytes(data + bytes(length - len(data)))


def polarity_zero_image(pei_length):
    """The compressed volume with a RAW file at 0x1000 behind the compressed
    file (a pad file between): the file has to keep its place however the
    compressed file changes size.  A PEI volume past 16 MiB takes the
    large-section header in the stream, and FFSv3 volumes (UEFIExtract reads
    that header only in those)."""
    file_system = FFS3 if pei_length >= LARGE else FFS2
    pei = volume(pei_length, [sealed(uuid.uuid4(), PEI_CORE, 0, section(SECTION_RAW, b"core"))], file_system)
    volume_section = section(SECTION_FV_IMAGE, pei)
    header = len(volume_section) - len(pei)
    # A RAW section first puts the volume on 128 bytes of the stream, as in OVMF.
    stream = section(SECTION_RAW, bytes(0x80 - header - 4)) + volume_section
    packed = bytearray(lzma.compress(stream, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}]))
    packed[5:13] = struct.pack("<Q", len(stream))
    guided = section(SECTION_GUID_DEFINED, LZMA_GUID.bytes_le + struct.pack("<HH", 24, 1) + bytes(packed))
    compressed = sealed(uuid.uuid4(), FV_IMAGE_FILE, 0, guided)
    raw_at = 0x1000
    compressed_end = (FV_HEADER.size + 16 + len(compressed) + 7) & ~7
    pad = sealed(uuid.UUID(bytes=b"\xff" * 16), PAD, 0, bytes(raw_at - compressed_end - FILE_HEADER_SIZE))
    raw = sealed(uuid.uuid4(), RAW_FILE, 0, b"stays where it is")
    return volume(0x4000, [compressed, pad, raw], file_system)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def uefiextract_messages(path):
    """UEFIExtract's parser messages for the image (it prints nothing else
    in report mode) and its report."""
    run = subprocess.run([EXTRACT, path, "report"], capture_output=True, text=True, cwd=os.path.dirname(path))
    with open(path + ".report.txt", encoding="utf-8", errors="replace") as report:
        return (run.stdout + run.stderr).strip(), report.read()


POLARITY_ZERO_PEI_LENGTHS = (0x2000, 0x1100000)


class Runs:
    """The images the tool writes, made side by side (the real image spends
    about two seconds in LZMA): name -> (input, output, completed run)."""
    directory = None
    runs = {}


def setUpModule():
    Runs.directory = tempfile.mkdtemp(prefix="fv-insert-test.")
    unittest.addModuleCleanup(shutil.rmtree, Runs.directory)
    original_pei = pei_volume(read(IMAGE))
    paths = []
    for label, data, _ in fixtures(volume_files(original_pei)[1]):
        paths.append(os.path.join(Runs.directory, label + ".ffs"))
        write(paths[-1], data)
    commands = {"inserted": (IMAGE, paths), "rebuilt": (IMAGE, [])}
    for pei_length in POLARITY_ZERO_PEI_LENGTHS:
        name = f"polarity-zero-{pei_length:x}"
        commands[name] = (os.path.join(Runs.directory, name + ".in.fd"), [paths[-1]])
        write(commands[name][0], polarity_zero_image(pei_length))
    started = {}
    for name, (image, files) in commands.items():
        output = os.path.join(Runs.directory, name + ".fd")
        started[name] = (image, output, subprocess.Popen([sys.executable, TOOL, "--image", image, "-o", output, *files],
                                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for name, (image, output, process) in started.items():
        stdout, stderr = process.communicate()
        Runs.runs[name] = (image, output, subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr))


class Insertion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.original = read(IMAGE)
        cls.original_pei = pei_volume(cls.original)
        cls.original_files, cls.free_start = volume_files(cls.original_pei)
        cls.fixtures = fixtures(cls.free_start)
        _, cls.output, cls.tool_run = Runs.runs["inserted"]
        assert cls.tool_run.returncode == 0, cls.tool_run.stderr
        cls.image = read(cls.output)
        cls.pei = pei_volume(cls.image)
        cls.files, cls.new_free_start = volume_files(cls.pei)

    def test_existing_files_keep_offsets_and_bytes(self):
        self.assertEqual(self.pei[:self.free_start], self.original_pei[:self.free_start])
        self.assertEqual(self.files[:len(self.original_files)], self.original_files)
        self.assertEqual(len(self.pei), len(self.original_pei))
        self.assertEqual(set(self.pei[self.new_free_start:]), {ERASED})

    def test_inserted_files_are_aligned_checksummed_and_valid(self):
        added = [f for f in self.files[len(self.original_files):] if f[1][TYPE] != PAD]
        self.assertEqual([name_of(h) for _, h, _ in added],
                         [FREEFORM_NAME, SIXTEEN_NAME, ALIGNED_NAME])
        for (offset, header, body), (label, source, alignment) in zip(added, self.fixtures):
            with self.subTest(label):
                self.assertEqual((offset + FILE_HEADER_SIZE) % alignment, 0, f"data at {offset + 24:#x}")
                self.assertEqual(body, source[FILE_HEADER_SIZE:])
                self.assertEqual(header[STATE], STATE_VALID_AS_STORED)
                self.assertEqual((sum(header) - header[FILE_CHECKSUM] - header[STATE]) % 256, 0, "header checksum")
                if header[ATTRIBUTES] & ATTRIB_CHECKSUM:
                    self.assertEqual((sum(body) + header[FILE_CHECKSUM]) % 256, 0, "file checksum")
                else:
                    self.assertEqual(header[FILE_CHECKSUM], FIXED_CHECKSUM)

    def test_gaps_are_pad_files(self):
        # Between the old last file and the new ones only pad files, each
        # at least a header long, with erased data and a valid state.
        added = self.files[len(self.original_files):]
        pads = [f for f in added if f[1][TYPE] == PAD]
        self.assertEqual(len(pads) + len(self.fixtures), len(added))
        self.assertTrue(pads, "the fixtures need padding")
        for offset, header, body in pads:
            self.assertEqual(header[STATE], STATE_VALID_AS_STORED)
            self.assertEqual((sum(header) - header[FILE_CHECKSUM] - header[STATE]) % 256, 0)
            self.assertEqual(set(body) | {ERASED}, {ERASED})
        # The 16-byte-aligned file was 8 bytes short: a whole pad file, not
        # an 8-byte sliver, has to end right where it starts.
        index = next(i for i, (_, h, _) in enumerate(added) if name_of(h) == SIXTEEN_NAME)
        before_offset, before, before_body = added[index - 1]
        self.assertEqual(before[TYPE], PAD)
        self.assertEqual(before_offset + FILE_HEADER_SIZE + len(before_body), added[index][0])

    def test_uefiextract_parses_result_and_lists_files_in_pei_volume(self):
        messages, report = uefiextract_messages(self.output)
        self.assertEqual(messages, "")
        lines = report.splitlines()
        pei_name = str(uuid.UUID(bytes_le=self.pei[FV_HEADER.unpack_from(self.pei)[7]:][:16])).upper()
        start = next(i for i, line in enumerate(lines) if line.startswith(" Volume") and pei_name in line)
        end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(" Volume"))
        inside = "\n".join(lines[start:end])
        for name in (FREEFORM_NAME, SIXTEEN_NAME, ALIGNED_NAME):
            self.assertIn(str(name).upper(), inside)
        self.assertIn("FvInsertAligned", inside)

    def test_outer_volume_and_rest_of_image(self):
        # The compressed volume keeps its header and length and is erased
        # after the grown file; what follows the volume is untouched.
        length = FV_HEADER.unpack_from(self.original)[2]
        header_length = FV_HEADER.unpack_from(self.original)[5]
        self.assertEqual(len(self.image), len(self.original))
        self.assertEqual(self.image[:header_length], self.original[:header_length])
        self.assertEqual(self.image[length:], self.original[length:])
        files, free = volume_files(self.image[:length])
        self.assertEqual(len(files), 1)
        self.assertEqual(set(self.image[free:length]), {ERASED})
        section, size, data_offset = compressed_section(self.image)
        props, dictionary, stored_size = struct.unpack_from("<BIQ", self.image, section + data_offset)
        self.assertEqual(props, (2 * 5 + 0) * 9 + 3, "lc=3 lp=0 pb=2")
        self.assertLessEqual(dictionary, 8 << 20)
        self.assertEqual(stored_size, len(decompressed(self.image)))

    def test_list_shows_inserted_files(self):
        run = run_tool("--image", self.output, "--list")
        self.assertEqual(run.returncode, 0, run.stderr)
        aligned_at = next(o for o, h, _ in self.files if name_of(h) == ALIGNED_NAME)
        line = next(line for line in run.stdout.splitlines() if str(ALIGNED_NAME).upper() in line)
        self.assertIn(f"{aligned_at:#010x}", line)
        self.assertIn("FvInsertAligned", line)
        self.assertIn("PeiCore", run.stdout)

    def test_summary_names_each_file_with_its_offset(self):
        lines = [line for line in self.tool_run.stdout.splitlines() if line.startswith("inserted")]
        self.assertEqual(len(lines), len(self.fixtures))
        for line, name in zip(lines, (FREEFORM_NAME, SIXTEEN_NAME, ALIGNED_NAME)):
            offset = next(o for o, h, _ in self.files if name_of(h) == name)
            self.assertIn(str(name).upper(), line)
            self.assertIn(f"{offset:#x}", line)


class RoundTrip(unittest.TestCase):
    def test_rebuild_without_files_keeps_the_section_stream(self):
        _, output, run = Runs.runs["rebuilt"]
        self.assertEqual(run.returncode, 0, run.stderr)
        original = read(IMAGE)
        rebuilt = read(output)
        self.assertEqual(decompressed(rebuilt), decompressed(original))
        self.assertEqual(len(stream_volumes(decompressed(rebuilt))), 2, "the PEI and DXE volumes")
        self.assertNotEqual(rebuilt, original, "the stream was compressed again")
        self.assertEqual(uefiextract_messages(output)[0], "")


class Refusals(unittest.TestCase):
    def test_refusals_are_one_clear_line(self):
        original = read(IMAGE)
        pei = pei_volume(original)
        files, free_start = volume_files(pei)
        pei_core = next(h for _, h, _ in files if h[TYPE] == PEI_CORE)
        free = len(pei) - free_start
        length = FV_HEADER.unpack_from(original)[2]
        corrupt = bytearray(original)
        lzma_at, _, data_offset = compressed_section(original)
        corrupt[lzma_at + data_offset + 0x100:lzma_at + data_offset + 0x140] = bytes(0x40)
        name = uuid.uuid4()
        cases = [
            # label, image bytes, files, words the message must hold
            ("duplicate of a PEI volume file", original,
             [ffs(name_of(pei_core), FREEFORM, 0, section(SECTION_RAW, b"x"))], "already"),
            ("same file twice", original, [ffs(name, FREEFORM, 0, b"")] * 2, "already"),
            ("larger than the free space", original,
             [ffs(uuid.uuid4(), FREEFORM, 0, section(SECTION_RAW, bytes(free)))], "do not fit"),
            ("second file no longer fits", original,
             [ffs(uuid.uuid4(), FREEFORM, 0, section(SECTION_RAW, bytes(free // 2))),
              ffs(uuid.uuid4(), FREEFORM, 0, section(SECTION_RAW, bytes(free // 2)))], "do not fit"),
            ("alignment above the volume's", original,
             [ffs(uuid.uuid4(), FREEFORM, ALIGNMENT_4K, section(SECTION_RAW, b"x"))], "alignment"),
            ("truncated file", original, [ffs(uuid.uuid4(), FREEFORM, 0, bytes(16))[:30]], "size"),
            # Data LZMA cannot shrink grows the compressed file past the
            # file that follows it at 0x1000.
            ("compressed file outgrows its room", polarity_zero_image(0x2000),
             [ffs(uuid.uuid4(), FREEFORM, 0, section(SECTION_RAW, random.Random(1).randbytes(0x1000)))],
             "no longer fits"),
            ("no volume at all", bytes(0x10000), [], "not a flash image"),
            ("volumes but no compressed file", original[length:], [], "LZMA"),
            ("corrupt compressed stream", bytes(corrupt), [], "decompress"),
        ]
        # The cases run side by side, each in a directory of its own.
        runs = []
        for case, (label, image, ffs_files, words) in enumerate(cases):
            directory = os.path.join(Runs.directory, f"refusal-{case}")
            os.mkdir(directory)
            write(os.path.join(directory, "in.fd"), image)
            paths = []
            for index, data in enumerate(ffs_files):
                paths.append(os.path.join(directory, f"{index}.ffs"))
                write(paths[-1], data)
            output = os.path.join(directory, "out.fd")
            process = subprocess.Popen([sys.executable, TOOL, "--image", os.path.join(directory, "in.fd"),
                                        "-o", output, *paths], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
            runs.append((label, words, output, process))
        for label, words, output, process in runs:
            stderr = process.communicate()[1]
            with self.subTest(label):
                self.assertEqual(process.returncode, 1)
                lines = stderr.splitlines()
                self.assertEqual(len(lines), 1, stderr)
                self.assertTrue(lines[0].startswith("fv-insert: "), lines[0])
                self.assertIn(words, lines[0])
                self.assertFalse(os.path.exists(output), "no output on refusal")


class ErasePolarityZero(unittest.TestCase):
    def test_insert_into_volumes_erasing_to_zero_keeps_the_following_file(self):
        for pei_length in POLARITY_ZERO_PEI_LENGTHS:
            with self.subTest(f"PEI volume {pei_length:#x} bytes"):
                self.check_insertion(*Runs.runs[f"polarity-zero-{pei_length:x}"])

    def check_insertion(self, input_path, output, run):
        self.assertEqual(run.returncode, 0, run.stderr)
        image, result = read(input_path), read(output)
        raw_at = volume_files(image)[0][-1][0]
        alignment = fixtures(0)[2][2]
        # UEFIExtract takes zeros for neither free space nor padding (its
        # messages on the image as built here): the tool adds no message.
        self.assertEqual(uefiextract_messages(output)[0], uefiextract_messages(input_path)[0])

        outer_files, free = volume_files(result)
        self.assertEqual(result[raw_at:], image[raw_at:], "the file behind the compressed one")
        self.assertEqual([h[TYPE] for _, h, _ in outer_files], [FV_IMAGE_FILE, PAD, RAW_FILE])
        pad_at, _, pad_body = outer_files[1]
        self.assertEqual(pad_at + FILE_HEADER_SIZE + len(pad_body), raw_at)
        self.assertEqual(set(pad_body), {0})

        pei = pei_volume(result)
        files, free = volume_files(pei)
        offset, header, body = files[-1]
        self.assertEqual(name_of(header), ALIGNED_NAME)
        self.assertEqual(header[STATE], STATE_VALID, "state bits as they read, not complemented")
        self.assertEqual((offset + FILE_HEADER_SIZE) % alignment, 0)
        self.assertTrue(all(h[STATE] == STATE_VALID for _, h, _ in files), "pad files too")
        self.assertEqual(set(pei[free:]), {0})


def main():
    global TOOL, IMAGE, EXTRACT
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--image", default=DEFAULT_IMAGE)
    args, rest = parser.parse_known_args()
    TOOL, IMAGE = os.path.abspath(args.tool), args.image
    EXTRACT = shutil.which("UEFIExtract") or shutil.which("uefiextract")
    if not os.path.exists(IMAGE) or not EXTRACT:
        print(f"skipped: needs {IMAGE} and UEFIExtract", file=sys.stderr)
        return SKIP
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
