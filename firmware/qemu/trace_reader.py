"""Reading what a run left: the script's hex-record image, the harness's
serial records and QEMU's trace of configuration and memory accesses."""

import re

from q35_layout import *  # noqa: F401,F403

CFG_LINE = re.compile(
    r"pci_cfg_(?P<op>read|write) (?P<dev>\S+) (?P<bus>[0-9a-f]{2}):(?P<slot>[0-9a-f]{2})\.(?P<fn>[0-9a-f]) "
    r"@0x(?P<off>[0-9a-f]+) (?:->|<-) 0x(?P<val>[0-9a-f]+)")
MEM_LINE = re.compile(
    r"memory_region_ops_(?P<op>read|write) cpu \d+ mr 0x[0-9a-f]+ addr 0x(?P<addr>[0-9a-f]+) "
    r"value 0x(?P<val>[0-9a-f]+) size (?P<size>\d+) name '(?P<name>[^']*)'")


def read_hex_image(path):
    """Hex records (what `s3replay asm -o` writes) as {address: byte}."""
    memory, upper = {}, 0
    with open(path) as image:
        for line in image:
            line = line.strip()
            if not line.startswith(":"):
                continue
            raw = bytes.fromhex(line[1:])
            count, offset, kind, data = raw[0], (raw[1] << 8) | raw[2], raw[3], raw[4:4 + raw[0]]
            if kind == 0:
                for i, byte in enumerate(data[:count]):
                    memory[upper + offset + i] = byte
            elif kind == 4:
                upper = ((data[0] << 8) | data[1]) << 16
            elif kind == 2:
                upper = ((data[0] << 8) | data[1]) << 4
    return memory


def peek(memory, address, width):
    return sum(memory.get(address + i, 0) << (8 * i) for i in range(width))


def parse_records(serial):
    records = []
    for line in serial.splitlines():
        line = line.strip()
        if not line.startswith("S3R "):
            continue
        words = line.split()
        record = {"kind": words[1]}
        for word in words[2:]:
            key, _, value = word.partition("=")
            record[key] = int(value, 16) if value.startswith("0x") else (int(value) if value.isdigit() else value)
        records.append(record)
    return records


MARKERS = {MARKER_ROUTING: "routing", MARKER_BEGIN: "begin", MARKER_END: "end"}


def read_trace(text):
    """Every configuration access and marker of the trace in order, with the
    memory accesses made inside a call of the entry point."""
    events, inside = [], False
    for line in text.splitlines():
        m = CFG_LINE.search(line)
        if m:
            access = {"kind": "cfg", "op": m["op"], "dev": m["dev"], "bus": int(m["bus"], 16),
                      "slot": int(m["slot"], 16), "fn": int(m["fn"], 16), "off": int(m["off"], 16),
                      "val": int(m["val"], 16)}
            marker = MARKERS.get(access["val"] & MARKER_KIND_MASK)
            if marker and access["op"] == "write" and access["dev"] == "mch" and access["off"] == PCI_VENDOR_ID:
                events.append({"kind": "marker", "marker": marker, "index": access["val"] & MARKER_INDEX_MASK})
                inside = marker == "begin"
                continue
            events.append(access)
            continue
        m = MEM_LINE.search(line)
        if m and inside and m["name"] not in ("pci-conf-idx", "pci-conf-data", "pcie-mmcfg-mmio"):
            events.append({"kind": "mem", "op": m["op"], "addr": int(m["addr"], 16),
                           "val": int(m["val"], 16), "size": int(m["size"]), "name": m["name"]})
    return events


def segments_of(events):
    """Accesses made during each call of the entry point, keyed by marker number."""
    segments, current = {}, None
    for a in events:
        if a["kind"] == "marker":
            current = a["index"] if a["marker"] == "begin" else None
            if current is not None:
                segments[current] = []
        elif current is not None:
            segments[current].append(a)
    return segments


def parse_trace(text):
    """Accesses made during each call of the entry point, keyed by marker number."""
    return segments_of(read_trace(text))
