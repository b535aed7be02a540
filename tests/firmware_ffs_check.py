#!/usr/bin/env python3
"""The PEIM firmware file as a platform's firmware volume holds it.

The firmware file of `make firmware` goes into a minimal firmware volume of
flash (erase polarity 1) and is read back twice: by UEFIExtract, a firmware
volume parser written elsewhere, and by a short reading of the layouts here.
Both must find the file by its GUID as a PEIM with valid checksums, a
dependency expression of exactly "PUSH <read-only variable PPI>; END", the
PE32 section holding the image byte for byte at the alignment its sections
need, and the module's name. The binary module description must name files
that exist and a PPI whose declared GUID is the one the module locates.
"""
import argparse
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import uuid

failures = []


def expect(condition, message):
    print(("ok      " if condition else "FAILED  ") + message)
    if not condition:
        failures.append(message)


def header_guid(source_dir):
    """The PPI's GUID as the module's header spells it."""
    text = (source_dir / "include" / "ResumeScript.h").read_text()
    match = re.search(r"#define PEI_READ_ONLY_VARIABLE_PPI_GUID[\s\\]*\{([^{}]*)\{([^}]*)\}", text)
    # The macro may span lines: drop the continuation backslashes.
    head = [int(v, 16) for v in match.group(1).replace("\\", " ").replace(",", " ").split()]
    tail = bytes(int(v, 16) for v in match.group(2).replace("\\", " ").replace(",", " ").split())
    return uuid.UUID(bytes_le=struct.pack("<IHH", *head) + tail)


def inf_defines(inf_text):
    return dict(re.findall(r"^\s*(\w+)\s*=\s*(\S+)", inf_text.split("[Packages]")[0], re.M))


def inf_section(inf_text, name):
    match = re.search(rf"^\[{re.escape(name)}\]\s*$(.*?)(?=^\[|\Z)", inf_text, re.M | re.S)
    lines = match.group(1).splitlines() if match else []
    return [line.split("#", 1)[0].strip() for line in lines if line.split("#", 1)[0].strip()]


def check_description(firmware_dir, ppi):
    inf = (firmware_dir / "S3Resume.inf").read_text()
    defines = inf_defines(inf)
    expect(defines.get("MODULE_TYPE") == "PEIM" and defines.get("ENTRY_POINT") == "ResumeDispatchEntryPoint",
           "description: a PEIM entered at ResumeDispatchEntryPoint")
    binaries = [line.split("|") for line in inf_section(inf, "Binaries.IA32")]
    kinds = {fields[0]: fields[1] for fields in binaries}
    expect(set(kinds) == {"PE32", "PEI_DEPEX"} and all((firmware_dir / f).is_file() for f in kinds.values()),
           f"description: [Binaries.IA32] names the image and the dependency expression beside it ({kinds})")
    ppis = [line.split()[0] for line in inf_section(inf, "Ppis")]
    depex = inf_section(inf, "Depex")
    declared = dict(re.findall(r"^\s*(\w+)\s*=\s*(\{.*\})\s*$", (firmware_dir / "S3ResumePkg.dec").read_text(),
                               re.M))
    numbers = [int(v, 16) for v in re.findall(r"0x([0-9a-fA-F]+)", declared.get(ppis[0] if ppis else "", ""))]
    declared_guid = (uuid.UUID(bytes_le=struct.pack("<IHH", *numbers[:3]) + bytes(numbers[3:]))
                     if len(numbers) == 11 else None)
    expect(len(ppis) == 1 and depex == ppis and declared_guid == ppi,
           f"description: the PPI {ppis} in [Ppis] and [Depex], declared as {declared_guid}")
    return uuid.UUID(defines["FILE_GUID"]), defines["BASE_NAME"]


# --- UEFIExtract's reading -----------------------------------------------------

def info_fields(info):
    return dict(line.split(": ", 1) for line in info.read_text().splitlines() if ": " in line)


def check_with_uefiextract(uefiextract, volume, image, file_guid, name, ppi, work):
    run = subprocess.run([uefiextract, str(volume), "all"], cwd=work, capture_output=True, text=True)
    # The one note it gives any volume that is not the top of a boot flash.
    notes = [line for line in (run.stdout + run.stderr).splitlines()
             if line.strip() and "Volume Top File" not in line]
    expect(run.returncode == 0 and not notes, f"UEFIExtract parses the volume without complaint {notes}")
    dump = pathlib.Path(str(volume) + ".dump")
    files = [info.parent for info in dump.rglob("info.txt")
             if info_fields(info).get("File GUID") == str(file_guid).upper()]
    expect(len(files) == 1, f"UEFIExtract finds one file {str(file_guid).upper()}")
    if len(files) != 1:
        return
    fields = info_fields(files[0] / "info.txt")
    state = 0x07 ^ 0xFF  # header and data valid, stored inverted
    expect(fields.get("Type") == "06h" and fields.get("Subtype") == "PEI module", f"its type is PEIM ({fields})")
    expect(fields.get("Header checksum", "").endswith(", valid") and
           fields.get("Data checksum", "").endswith(", valid"), "both of its checksums are valid")
    expect(fields.get("State") == f"{state:02X}h", f"its state is header and data valid ({fields.get('State')})")
    expect(fields.get("Text") == name, f"it carries the name {name}")

    sections = {}
    for info in files[0].glob("*/info.txt"):
        sections.setdefault(info_fields(info).get("Subtype"), []).append(info.parent)
    depex = sections.get("PEI dependency", [])
    expression = (depex[0] / "info.txt").read_text().split("Parsed expression:\n", 1)[-1].split() if depex else []
    expect(len(depex) == 1 and expression == ["PUSH", str(ppi).upper(), "END"],
           f"the dependency expression is PUSH {str(ppi).upper()}; END ({expression})")
    pe32 = sections.get("PE32 image", [])
    expect(len(pe32) == 1 and (pe32[0] / "body.bin").read_bytes() == image,
           "the PE32 section holds the image byte for byte")

    # Looked up by its GUID alone, as a platform tool would.
    out = work / "by-guid"
    run = subprocess.run([uefiextract, str(volume), str(file_guid).upper(), "-o", str(out), "-m", "body", "-t", "10"],
                         cwd=work, capture_output=True, text=True)
    found = out / "body.bin"
    expect(run.returncode == 0 and found.is_file() and found.read_bytes() == image,
           "UEFIExtract finds the file by its GUID and extracts the PE32 image from it")


def check_parser_sees_damage(uefiextract, volume, image, work):
    """One bit of the image flipped: the parser must call the data checksum
    invalid, so its "valid" above means something."""
    damaged = bytearray(volume.read_bytes())
    damaged[damaged.index(image) + len(image) // 2] ^= 0x01
    path = work / "damaged.bin"
    path.write_bytes(damaged)
    run = subprocess.run([uefiextract, str(path), "report"], cwd=work, capture_output=True, text=True)
    expect("invalid data checksum" in run.stdout + run.stderr,
           "UEFIExtract reports the data checksum of a volume with one bit of the image flipped as invalid")


# --- The layouts read here -----------------------------------------------------

def check_layout(volume_bytes, image, file_guid, ppi, name):
    header_length, checksum = struct.unpack_from("<HH", volume_bytes, 48)
    expect(sum(struct.unpack_from(f"<{header_length // 2}H", volume_bytes)) & 0xFFFF == 0,
           "layout: the volume header sums to zero")
    attributes = struct.unpack_from("<I", volume_bytes, 44)[0]
    expect(attributes & 0x800, "layout: the volume states erase polarity 1")
    offset, found = header_length, None
    while offset + 24 <= len(volume_bytes):
        header = volume_bytes[offset:offset + 24]
        if header == b"\xff" * 24:  # free space
            break
        size = int.from_bytes(header[20:23], "little")
        if uuid.UUID(bytes_le=header[:16]) == file_guid:
            found = (offset, header, volume_bytes[offset + 24:offset + size])
        offset = (offset + size + 7) & ~7
    expect(found is not None, "layout: the file is in the volume's list of files")
    if found is None:
        return
    offset, header, body = found
    zeroed = bytearray(header)
    zeroed[17] = zeroed[23] = 0
    expect(header[18] == 0x06 and sum(zeroed) & 0xFF == 0, "layout: a PEIM file whose header sums to zero")
    expect(header[23] == 0x07 ^ 0xFF, "layout: its state is header and data valid, stored inverted")
    expect(header[19] & 0x40 and (sum(body) + header[17]) & 0xFF == 0, "layout: its data checksum holds")
    alignment = (1, 16, 128, 512, 1024, 4096, 32768, 65536)[(header[19] >> 3) & 7]
    section_alignment = struct.unpack_from("<I", image, struct.unpack_from("<I", image, 0x3C)[0] + 24 + 32)[0]
    expect((offset + 24) % alignment == 0 and alignment % section_alignment == 0,
           f"layout: the file data sits on its {alignment}-byte alignment, a multiple of the image's "
           f"{section_alignment}")
    sections, at = [], 0
    while at + 4 <= len(body):
        size = int.from_bytes(body[at:at + 3], "little")
        sections.append((body[at + 3], offset + 24 + at + 4, body[at + 4:at + size]))
        at = (at + size + 3) & ~3
    kinds = [kind for kind, _, _ in sections]
    expect(kinds.count(0x1B) == 1 and kinds.count(0x10) == 1 and kinds.count(0x15) == 1,
           f"layout: one dependency expression, one PE32 and one name section ({[hex(k) for k in kinds]})")
    for kind, where, data in sections:
        if kind == 0x1B:
            expect(data == b"\x02" + ppi.bytes_le + b"\x08", "layout: the dependency expression is PUSH PPI; END")
        elif kind == 0x10:
            expect(data == image and where % section_alignment == 0,
                   f"layout: the PE32 section holds the image at volume offset {where:#x}")
        elif kind == 0x15:
            expect(data == (name + "\0").encode("utf-16-le"), "layout: the name section holds the module's name")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", type=pathlib.Path, required=True)
    parser.add_argument("--firmware-dir", type=pathlib.Path, required=True)
    parser.add_argument("--uefiextract", default="UEFIExtract")
    args = parser.parse_args()
    tool = args.source_dir / "scripts" / "pi-firmware-file.py"
    image = (args.firmware_dir / "s3resume.efi").read_bytes()
    ppi = header_guid(args.source_dir)
    expect((args.firmware_dir / "s3resume.depex").read_bytes() == b"\x02" + ppi.bytes_le + b"\x08",
           f"s3resume.depex is PUSH {ppi}; END")
    file_guid, name = check_description(args.firmware_dir, ppi)
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        volume = work / "fv.bin"
        subprocess.run([sys.executable, str(tool), "fv", "--ffs", str(args.firmware_dir / "s3resume.ffs"),
                        "-o", str(volume)], check=True)
        check_layout(volume.read_bytes(), image, file_guid, ppi, name)
        check_with_uefiextract(args.uefiextract, volume, image, file_guid, name, ppi, work)
        check_parser_sees_damage(args.uefiextract, volume, image, work)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
