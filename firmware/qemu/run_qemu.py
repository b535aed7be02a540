#!/usr/bin/env python3
"""Boots the module's freestanding build on QEMU's q35 machine and checks
what it did to the emulated hardware.

A script in the replay tool's YAML format is assembled with `s3replay asm`
into a hex-record image, which QEMU's generic loader puts into memory. The
harness image (s3resume-qemu.elf) takes the table's address and the root
ports to clear from its command line, replays the table through the
platform's resume caller (RunResumeScript, one entry per call of the
module's entry point) before a suspend to S3 and again after the wake, and reports every status
and the registers that matter over the serial line ("S3R <kind>
key=value ..." records). QEMU's trace of configuration accesses
(pci_cfg_read / pci_cfg_write) shows what each entry touched; the harness
brackets every call with marker writes to the host bridge's read-only
Vendor ID.

Without --script the built-in machines of the test run (TOPOLOGIES, one
QEMU boot each, in parallel). With --script the given script runs on the
machine that --qemu-args describes, under the generic checks alone.

--hardened says that the harness links the hardened module (a build with
RESUME_HARDENED, docs/security.md), which reads what the machine decodes
before every entry: the host bridge's window register, the LPC bridge's
register block base and the headers of bus 0's functions. The checks then
expect those reads ahead of each entry's own accesses.

Exit status: 0 all checks hold, 1 a check failed, 2 bad arguments, 77
QEMU is not installed (CTest reports the test as skipped).
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))

EFI_SUCCESS = 0x00000000
EFI_UNSUPPORTED = 0x80000003
EFI_NOT_FOUND = 0x8000000E
EFI_TIMEOUT = 0x80000012
EFI_OUT_OF_RESOURCES = 0x80000009
STATUS_NAMES = {EFI_SUCCESS: "EFI_SUCCESS", EFI_UNSUPPORTED: "EFI_UNSUPPORTED", EFI_NOT_FOUND: "EFI_NOT_FOUND",
                EFI_TIMEOUT: "EFI_TIMEOUT", EFI_OUT_OF_RESOURCES: "EFI_OUT_OF_RESOURCES",
                0x80000007: "EFI_DEVICE_ERROR"}

# Entry types and the cursor step of each (header 8 + payload).
HDA_VERB, DOWNSTREAM_INIT, PORT_PM, SIDEBAND_RMW = 0, 1, 2, 3
ADVANCE = {HDA_VERB: 16, DOWNSTREAM_INIT: 16, PORT_PM: 48, SIDEBAND_RMW: 24}
HEADER = 8
FIRST_ENTRY = 8
ENTRY_ALIGNMENT = 8

# Machine settings the harness relies on (firmware/qemu/Platform.h).
HDA_BASE = 0xFEB00000
REGISTER_BLOCK = 0xFED1C000
HDA_ICW, HDA_ICS = 0x60, 0x68
SIDEBAND_STATUS = 0x2338
SIDEBAND_POLL_LIMIT = 10000        # indirect/Sideband.h: back-to-back status polls
HDA_POLL_LIMIT, HDA_STALL_US = 10, 100  # indirect/HdaVerb.h: polls, each followed by a stall
PM_TIMER_HZ = 3579545
TICKS_PER_100_US = 358
ACPI_BASE = 0x600
SIDEBAND_DATA_SENTINEL = 0x5A5A5A5A  # firmware/qemu/Harness.cpp: what it leaves in the data register
HDA_DUPLEX_VENDOR_ID = 0x1AF40022   # QEMU's hda-duplex codec
IOH3420_ID = 0x34208086              # QEMU's ioh3420 root port: device and vendor ID

# Registers and fields the checks read in QEMU's traces and in the harness's
# reports, as include/*.h and indirect/*.h name them for the module.
# PCI header:
PCI_HEADER_MULTI_FUNCTION = 0x80     # Header Type
PCI_TYPE_0_1_HEADER_SIZE = 0x40      # the registers every function has, Vendor ID to Interrupt Pin
PCI_HIGHEST_FUNCTION = 7
PCI_BASE_CLASS_BRIDGE = 0x06
PCI_BUS_NUMBERS = 0x18               # type 1: primary 7:0, secondary 15:8, subordinate 23:16
PCI_BUS_NUMBERS_MASK = 0xFFFFFF
PCI_SECONDARY_BUS_SHIFT, PCI_SUBORDINATE_BUS_SHIFT = 8, 16
PCI_BUS_NUMBER_MASK = 0xFF
# PCI Express capability, from its header:
PCIE_LINK_CONTROL = 0x10
PCIE_DEVICE_CONTROL_2 = 0x28
ASPM_L0S, ASPM_L1, ASPM_L0S_AND_L1 = 0x1, 0x2, 0x3  # ASPM Support and ASPM Control
LINK_CONTROL_ASPM_KEEP = 0xFFFC
LINK_CONTROL_CLOCKING = 0xC0         # Common Clock Configuration, Extended Synch
LINK_CAPABILITIES_ASPM_SHIFT = 10
LINK_CAPABILITIES_L0S_EXIT_SHIFT, LINK_CAPABILITIES_L1_EXIT_SHIFT = 12, 15
DEVICE_CAPABILITIES_L0S_ACCEPTABLE_SHIFT, DEVICE_CAPABILITIES_L1_ACCEPTABLE_SHIFT = 6, 9
LATENCY_CODE_MASK = 0x7
DEVICE_CAPABILITIES_ROLE_BASED_ERRORS = 1 << 15
DEVICE_CAPABILITIES_2_LTR, DEVICE_CAPABILITIES_2_OBFF_WAKE = 1 << 11, 1 << 19
SLOT_STATUS_PRESENCE_DETECT = 0x40
# Extended capabilities, from their headers:
L1SS_CONTROL_1, L1SS_CONTROL_2 = 0x08, 0x0C
LTR_MAX_SNOOP, LTR_MAX_NO_SNOOP = 0x04, 0x06
LTR_REQUIREMENT, LTR_SCALE_SHIFT = 0x8000, 10  # LTR latency encoding
# Chipset: host bridge, LPC bridge, root ports, register block:
HOST_BRIDGE_PCIEXBAR = 0x60
LPC_ACPI_BASE_MASK = 0xFFFC
LPC_ACPI_CONTROL_ENABLE = 0x80
LPC_BRIDGE_DEVICE, LPC_BRIDGE_FUNCTION = 0x1F, 0
LPC_ROOT_COMPLEX_BASE = 0xF0
ROOT_COMPLEX_BASE_ENABLE = 0x1
ROOT_PORT_FIXED_PCIE_CAPABILITY = 0x40
ROOT_PORT_SLOT_STATUS = ROOT_PORT_FIXED_PCIE_CAPABILITY + 0x1A
ROOT_PORT_PRIVATE_D4, ROOT_PORT_PRIVATE_E8 = 0xD4, 0xE8
ROOT_PORT_D4_ERROR_REPORTING_KEEP = 0xE3
ROOT_PORT_D4_NO_ROLE_BASED_ERRORS = 0x18  # bits 4:2 = 110b
ROOT_PORT_D4_ERROR_REPORTING_SHIFT = 2
ROOT_PORT_PRIVATE_400, ROOT_PORT_PRIVATE_404, ROOT_PORT_PRIVATE_420 = 0x400, 0x404, 0x420
ROOT_PORT_400_SNOOP_MASK, ROOT_PORT_400_NO_SNOOP_SHIFT = 0xFFFF, 16
ROOT_PORT_404_SNOOP_OVERRIDE, ROOT_PORT_404_NO_SNOOP_OVERRIDE = 0x1, 0x2
SIDEBAND_START_BUSY = 0x0001
SIDEBAND_OPCODE_SHIFT, SIDEBAND_OPCODE_REGISTER_READ = 8, 6
SIDEBAND_ROUTING_FIXED = 0xF000
SIDEBAND_READ_STARTED = (SIDEBAND_OPCODE_REGISTER_READ << SIDEBAND_OPCODE_SHIFT) | SIDEBAND_START_BUSY
SIDEBAND_SCRIPT_ADDRESS = 0xE0       # the target of the built-in scripts' sideband entry
# HD Audio: Immediate Command Status, STATESTS, verbs:
HDA_ICS_BUSY = 0x1
HDA_STATESTS_CODEC_0 = 0x1
HDA_VERB_CODEC_SHIFT = 28
HDA_GET_VENDOR_ID = 0x000F0000       # GET_PARAMETER(Vendor ID) to node 0
HDA_PRESENT_CODEC, HDA_ABSENT_CODEC = 0, 2  # the codec addresses the built-in scripts send to
# ACPI PM timer:
PM_TIMER_BITS = 24
PM_TIMER_MASK = (1 << PM_TIMER_BITS) - 1
EFI_ERROR_BIT = 0x80000000

BASE_MACHINE = [
    "-M", "q35", "-m", "128M", "-nodefaults", "-display", "none", "-serial", "stdio", "-no-reboot",
    # Without this QEMU's ports report no presence.
    "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off",
    "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
]


def nic(model, bus, n, extra=""):
    return ["-device", f"{model},bus={bus},netdev=net{n}{extra}", "-netdev", f"hubport,id=net{n},hubid={n}"]


# The machines of the test. Bus 0: HD Audio controller at 1b.0 with one
# codec (address 0); root ports at 1c.x. Each machine has its script in
# scripts/.
TOPOLOGIES = [
    {
        "name": "chipset",
        "script": "chipset.script.yaml",
        # 1c.0: an endpoint; 1c.1: a switch, NVMe below its downstream port
        # 00.0 and e1000e below 01.0; 1c.2: empty slot.
        "args": [
            "-audiodev", "none,id=audio0",
            "-device", "ich9-intel-hda,id=hda,bus=pcie.0,addr=0x1b.0",
            "-device", "hda-duplex,bus=hda.0,audiodev=audio0",
            "-device", "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,multifunction=on,chassis=1,slot=1",
            "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x1c.1,chassis=2,slot=2",
            "-device", "pcie-root-port,id=rp2,bus=pcie.0,addr=0x1c.2,chassis=3,slot=3",
            *nic("e1000e", "rp0", 0),
            "-device", "x3130-upstream,id=up0,bus=rp1",
            "-device", "xio3130-downstream,id=dn0,bus=up0,addr=0x0,chassis=4,slot=0",
            "-device", "xio3130-downstream,id=dn1,bus=up0,addr=0x1,chassis=5,slot=1",
            "-blockdev", "driver=null-co,node-name=nvm0",
            "-device", "nvme,bus=dn0,serial=s3r0001,drive=nvm0",
            *nic("e1000e", "dn1", 1),
        ],
        # The indirect interfaces' waits are counted in the trace of MMIO
        # and I/O accesses.
        "memory_trace": True,
    },
    {
        "name": "hierarchy",
        "script": "hierarchy.script.yaml",
        # 1c.0: switch below switch, e1000e at the bottom (five buses);
        # 1c.1: ioh3420 root port with virtio-rng; 1c.2: a two-function
        # endpoint (virtio-net, e1000e); 1c.3: PCI Express to PCI bridge with
        # a conventional e1000 in slot 1.
        "args": [
            "-device", "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,multifunction=on,chassis=1,slot=1",
            "-device", "ioh3420,id=rp1,bus=pcie.0,addr=0x1c.1,chassis=2,slot=2",
            "-device", "pcie-root-port,id=rp2,bus=pcie.0,addr=0x1c.2,chassis=3,slot=3",
            "-device", "pcie-root-port,id=rp3,bus=pcie.0,addr=0x1c.3,chassis=4,slot=4",
            "-device", "x3130-upstream,id=up0,bus=rp0",
            "-device", "xio3130-downstream,id=dn0,bus=up0,chassis=10,slot=0",
            "-device", "x3130-upstream,id=up1,bus=dn0",
            "-device", "xio3130-downstream,id=dn1,bus=up1,chassis=11,slot=0",
            *nic("e1000e", "dn1", 0),
            "-device", "virtio-rng-pci,bus=rp1",
            *nic("virtio-net-pci", "rp2", 1, ",addr=0x0.0,multifunction=on"),
            *nic("e1000e", "rp2", 2, ",addr=0x0.1"),
            "-device", "pcie-pci-bridge,id=pb0,bus=rp3",
            *nic("e1000", "pb0", 3, ",addr=0x1"),
        ],
        "memory_trace": False,
    },
]

CFG_LINE = re.compile(
    r"pci_cfg_(?P<op>read|write) (?P<dev>\S+) (?P<bus>[0-9a-f]{2}):(?P<slot>[0-9a-f]{2})\.(?P<fn>[0-9a-f]) "
    r"@0x(?P<off>[0-9a-f]+) (?:->|<-) 0x(?P<val>[0-9a-f]+)")
MEM_LINE = re.compile(
    r"memory_region_ops_(?P<op>read|write) cpu \d+ mr 0x[0-9a-f]+ addr 0x(?P<addr>[0-9a-f]+) "
    r"value 0x(?P<val>[0-9a-f]+) size (?P<size>\d+) name '(?P<name>[^']*)'")
MARKER_BEGIN = 0x5E5E0000
MARKER_END = 0x5E5F0000
MARKER_AFTER_WAKE = 0x8000
MARKER_KIND_MASK, MARKER_INDEX_MASK = 0xFFFF0000, 0xFFFF
PCI_VENDOR_ID = 0x00                 # the host bridge's, read-only, takes the markers
PASSES = (("boot", 0), ("wake", MARKER_AFTER_WAKE))


def status_name(value):
    return STATUS_NAMES.get(value, f"{value:#010x}")


# --- Inputs ----------------------------------------------------------------------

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


def ports_of_script(script):
    """The bus-0 root ports that the script's type-1 and type-2 entries name, as 'dd.f'."""
    ports = []
    for entry in script.get("entries", []):
        if entry.get("type") in ("downstream-init", "port-pm") and int(entry.get("RootPortBus", 0)) == 0:
            port = f"{int(entry['RootPortDevice']):02x}.{int(entry['RootPortFunction']):x}"
            if port not in ports:
                ports.append(port)
    return ports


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


def parse_trace(text):
    """Accesses made during each call of the entry point, keyed by marker number."""
    segments, current = {}, None
    for line in text.splitlines():
        m = CFG_LINE.search(line)
        if m:
            access = {"kind": "cfg", "op": m["op"], "dev": m["dev"], "bus": int(m["bus"], 16),
                      "slot": int(m["slot"], 16), "fn": int(m["fn"], 16), "off": int(m["off"], 16),
                      "val": int(m["val"], 16)}
            if access["op"] == "write" and access["dev"] == "mch" and access["off"] == PCI_VENDOR_ID:
                if access["val"] & MARKER_KIND_MASK == MARKER_BEGIN:
                    current = access["val"] & MARKER_INDEX_MASK
                    segments[current] = []
                    continue
                if access["val"] & MARKER_KIND_MASK == MARKER_END:
                    current = None
                    continue
            if current is not None:
                segments[current].append(access)
            continue
        m = MEM_LINE.search(line)
        if m and current is not None and m["name"] not in ("pci-conf-idx", "pci-conf-data", "pcie-mmcfg-mmio"):
            segments[current].append({"kind": "mem", "op": m["op"], "addr": int(m["addr"], 16),
                                      "val": int(m["val"], 16), "size": int(m["size"]), "name": m["name"]})
    return segments


# --- A run ------------------------------------------------------------------------

class Run:
    """One QEMU boot: its inputs, its serial records and its trace."""

    def __init__(self, name, script_path, qemu_args, ports, workdir, memory_trace, hardened):
        self.name, self.script_path, self.qemu_args, self.ports = name, script_path, qemu_args, ports
        self.workdir, self.memory_trace, self.hardened = workdir, memory_trace, hardened
        self.records, self.segments, self.exit_code, self.serial, self.stderr = [], {}, None, "", ""
        self.command, self.elapsed, self.error = [], 0.0, None
        with open(script_path) as f:
            self.script = yaml.safe_load(f)
        self.table = int(self.script["table"])
        self.image_path = os.path.join(workdir, "script.hex")
        self.memory = {}

    def assemble(self, s3replay):
        done = subprocess.run([s3replay, "asm", "-q", "-o", self.image_path, self.script_path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            self.error = "s3replay asm failed:\n" + done.stdout.decode(errors="replace")
            return False
        self.memory = read_hex_image(self.image_path)
        return True

    def boot(self, qemu, kernel, timeout):
        trace_path = os.path.join(self.workdir, "pci-trace.log")
        events = ["-trace", "pci_cfg_read", "-trace", "pci_cfg_write"]
        if self.memory_trace:
            events += ["-trace", "memory_region_ops_read", "-trace", "memory_region_ops_write"]
        self.command = [qemu, *BASE_MACHINE, *self.qemu_args, *events, "-D", trace_path,
                        "-device", f"loader,file={self.image_path}",
                        "-kernel", kernel, "-append", f"table={self.table:#x} ports={','.join(self.ports)}"]
        started = time.monotonic()
        try:
            run = subprocess.run(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
            self.serial, self.stderr = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
            self.exit_code = run.returncode
        except subprocess.TimeoutExpired as expired:
            self.serial = (expired.stdout or b"").decode(errors="replace")
            self.error = f"QEMU did not finish within {timeout} s: something hangs"
        self.elapsed = time.monotonic() - started
        with open(os.path.join(self.workdir, "serial.log"), "w") as log:
            log.write(self.serial)
        self.records = parse_records(self.serial)
        if os.path.exists(trace_path):
            with open(trace_path, errors="replace") as trace:
                self.segments = parse_trace(trace.read())

    # Views of the records.
    def of(self, kind, **match):
        return [r for r in self.records if r["kind"] == kind and all(r.get(k) == v for k, v in match.items())]

    def first(self, kind, **match):
        found = self.of(kind, **match)
        return found[0] if found else {}

    def functions(self, phase, entry=None):
        return {r["path"]: r for r in self.of("function", phase=phase)
                if entry is None or r.get("entry") == entry}

    def payload(self, offset):
        return self.table + offset + HEADER


class Checks:
    def __init__(self):
        self.failures = 0
        self.notes = []

    def expect(self, condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            self.failures += 1
        return condition

    def note(self, what):
        print("note    " + what)
        self.notes.append(what)


def entry_runs(offset, entry_type, size):
    """Whether the cursor designates a whole entry inside the table, on an
    entry boundary, which the dispatcher then runs."""
    return HEADER <= size and HEADER <= offset <= size - HEADER and offset % ENTRY_ALIGNMENT == 0 \
        and ADVANCE.get(entry_type, HEADER) <= size - offset


def expected_next(offset, entry_type, size):
    """The dispatcher's cursor after one call."""
    if not entry_runs(offset, entry_type, size):
        return FIRST_ENTRY
    step = ADVANCE.get(entry_type, HEADER)
    return FIRST_ENTRY if offset + step >= size else offset + step


def port_path(bus, device, function):
    return f"{device:02x}.{function:x}" if bus == 0 else None


# --- The power-management walk on the functions QEMU reported -------------------------

def children(functions, path):
    """Direct children of path: {(device, function): record}."""
    prefix = path + "/"
    found = {}
    for p, f in functions.items():
        rest = p[len(prefix):] if p.startswith(prefix) else None
        if rest and "/" not in rest:
            device, function = rest.split(".")
            found[(int(device, 16), int(function, 16))] = f
    return found


def walk_model(functions, root, secondary, subordinate):
    """Which functions a walk below root visits, at which bus, and its status:
    every device number of a bus; functions up to 7 when function 0 sets the
    multi-function bit; a highest function without a PCI Express capability
    ends the bus with EFI_NOT_FOUND; a bridge gets bus + 1 and the root
    port's subordinate number while the walk is below it, unless that number
    is not above its bus (EFI_OUT_OF_RESOURCES)."""
    visited, looked_at, bridges = [], [], []

    def walk(path, bus):
        kids = children(functions, path)
        for device in sorted({d for d, _ in kids}):
            first = kids.get((device, 0))
            if first is None:
                continue
            highest = PCI_HIGHEST_FUNCTION if first.get("header", 0) & PCI_HEADER_MULTI_FUNCTION else 0
            for function in range(highest + 1):
                f = kids.get((device, function))
                if f is not None:
                    looked_at.append((f["path"], bus, device, function))
                if f is None or not f.get("cap"):
                    if function < highest:
                        continue
                    return EFI_NOT_FOUND
                visited.append((f["path"], bus, device, function))
                if f.get("class") == PCI_BASE_CLASS_BRIDGE:
                    if subordinate <= bus:
                        return EFI_OUT_OF_RESOURCES
                    bridges.append((f["path"], bus, device, function))
                    walk(f["path"], bus + 1)
        return EFI_SUCCESS

    status = walk(root, secondary) if subordinate >= secondary else EFI_SUCCESS
    return visited, looked_at, bridges, status


def allowed_writes(f, is_root_port):
    """Registers of a function a power-management entry may write."""
    cap, l1ss, ltr = f.get("cap", 0), f.get("l1ss", 0), f.get("ltr", 0)
    allowed = {PCI_BUS_NUMBERS} if f.get("class") == PCI_BASE_CLASS_BRIDGE else set()
    if cap:
        allowed |= {cap + PCIE_LINK_CONTROL, cap + PCIE_DEVICE_CONTROL_2}
    if l1ss:
        allowed |= {l1ss + L1SS_CONTROL_1, l1ss + L1SS_CONTROL_2}
    if is_root_port:
        allowed |= {ROOT_PORT_PRIVATE_400, ROOT_PORT_PRIVATE_404, ROOT_PORT_PRIVATE_420, ROOT_PORT_PRIVATE_D4,
                    ROOT_PORT_PRIVATE_E8}
    elif ltr:
        allowed |= {ltr + LTR_MAX_SNOOP, ltr + LTR_MAX_NO_SNOOP}
    return allowed


def walk_of_entry(run, offset):
    """The walk a power-management entry at offset makes on what QEMU reported."""
    payload = run.payload(offset)
    bus, device, function = (peek(run.memory, payload + i, 1) for i in range(3))
    secondary, subordinate = peek(run.memory, payload + 0x10, 1), peek(run.memory, payload + 0x11, 1)
    port = port_path(bus, device, function)
    facts = run.functions("facts")
    root = facts.get(port)
    if root is None or not root.get("cap"):
        return port, root, [], [], [], None, secondary, subordinate
    present = secondary != 0 and root.get("slotsta", 0) & SLOT_STATUS_PRESENCE_DETECT
    if not present:
        return port, root, [], [], [], None, secondary, subordinate
    visited, looked_at, bridges, status = walk_model(facts, port, secondary, subordinate)
    return port, root, visited, looked_at, bridges, status, secondary, subordinate


# --- Generic checks: any machine, any script --------------------------------------------

def check_generic(run, checks):
    tag = f"[{run.name}]"
    config = run.first("config")
    end = run.table + peek(run.memory, run.table, 4)
    if "ram-top" in config:
        checks.expect(end <= config["ram-top"], f"{tag} table {run.table:#x}..{end:#x} lies in the machine's RAM "
                                                f"(up to {config['ram-top']:#x}; more with -m)")
    fatal = run.first("fatal")
    checks.expect(not fatal, f"{tag} harness ran to its end" + (f" (fatal: {fatal.get('reason')})" if fatal else ""))
    window = run.first("window")
    checks.expect(bool(window) and window.get("window-host-id") == window.get("host-id"),
                  f"{tag} configuration window decodes at the bootstrap base {window.get('base', 0):#x}")
    slept = bool(run.of("suspend"))
    passes = [p for p in PASSES if p[0] == "boot" or slept or run.of("wake")]
    checks.expect(run.exit_code == 33, f"{tag} QEMU exit code {run.exit_code} (33: the harness finished)")
    checks.expect(slept and bool(run.of("wake")), f"{tag} machine suspended to S3 and came back through the "
                                                  "FACS waking vector")
    for port in run.ports:
        if run.first("absent-port", device=int(port.split(".")[0], 16), function=int(port.split(".")[1], 16)):
            checks.note(f"{tag} root port {port} named by the script is not in the machine")
    for f in run.of("function", phase="facts"):
        if "busnum" in f:
            checks.expect(f["busnum"] & PCI_BUS_NUMBERS_MASK == 0,
                          f"{tag} {f['path']}: no bus numbers before the replay")
    for name, marker in passes:
        check_pass_generic(run, name, marker, checks)


def check_pass_generic(run, name, marker, checks):
    tag = f"[{run.name}] {name}:"
    normal = run.first("normal-boot", **{"pass": name})
    checks.expect(normal.get("status") == EFI_SUCCESS and normal.get("next") == normal.get("before")
                  and normal.get("lookups") == 0, f"{tag} normal boot: success, no lookup, cursor untouched")
    entries = run.of("entry", **{"pass": name})
    done = run.first("done", **{"pass": name})
    limit = run.first("call-limit")
    checks.expect(bool(done), f"{tag} all {len(entries)} calls returned")
    if limit:
        checks.note(f"{tag} stopped after {limit.get('calls')} calls: the cursor did not come back to the first entry")
    else:
        checks.expect(bool(entries) and entries[-1].get("next") == FIRST_ENTRY,
                      f"{tag} cursor back on the first entry after the last call")
    # The resume caller counts the calls that ran an entry and keeps the
    # first error any call returned.
    replay = run.first("replay", **{"pass": name})
    ran = sum(1 for e in entries if entry_runs(e["offset"], e["type"], e["size"]))
    errors = [e["status"] for e in entries if e["status"] & EFI_ERROR_BIT]
    first_error = errors[0] if errors else EFI_SUCCESS
    checks.expect(replay.get("calls") == len(entries) and replay.get("ran") == ran
                  and replay.get("first-error") == first_error,
                  f"{tag} the resume caller reports {ran} entries run, first error {status_name(first_error)} "
                  f"(reported {replay.get('ran')}, {status_name(replay.get('first-error', EFI_SUCCESS))})")
    previous = None
    for e in entries:
        label = f"{tag} call {e['index']} (type {e['type']:#x} at {e['offset']:#x})"
        want = expected_next(e["offset"], e["type"], e["size"])
        chained = previous is None or e["offset"] == previous
        checks.expect(e["next"] == want and chained and e["lookups"] == 1,
                      f"{label}: cursor -> {e['next']:#x} (expected {want:#x}), one table lookup, "
                      f"{status_name(e['status'])}")
        previous = e["next"]
        key = marker | e["index"]
        after = run.functions("after", key)
        left = [p for p, f in after.items() if "busnum" in f and f["busnum"] & PCI_BUS_NUMBERS_MASK]
        checks.expect(not left, f"{label}: every bridge reads 0 in bits 23:0 of 0x18 afterwards"
                      + (f" (left: {left})" if left else ""))
        check_write_bounds(run, e, run.segments.get(key, []), label, checks)


def check_write_bounds(run, entry, accesses, label, checks):
    """No configuration write outside the entry's root port and the buses it numbered."""
    writes = [a for a in accesses if a["kind"] == "cfg" and a["op"] == "write"]
    kind = entry["type"]
    if kind not in (DOWNSTREAM_INIT, PORT_PM) or not entry_runs(entry["offset"], kind, entry["size"]):
        checks.expect(not writes, f"{label}: no configuration write" + (f" (made {len(writes)})" if writes else ""))
        return
    payload = run.payload(entry["offset"])
    bus, device, function = (peek(run.memory, payload + i, 1) for i in range(3))
    secondary, subordinate = ((peek(run.memory, payload + 3, 1), peek(run.memory, payload + 4, 1))
                              if kind == DOWNSTREAM_INIT else
                              (peek(run.memory, payload + 0x10, 1), peek(run.memory, payload + 0x11, 1)))
    outside = [a for a in writes
               if not ((a["bus"], a["slot"], a["fn"]) == (bus, device, function)
                       or (secondary != 0 and secondary <= a["bus"] <= subordinate))]
    checks.expect(not outside, f"{label}: writes only to root port {bus:02x}:{device:02x}.{function:x} and buses "
                               f"{secondary}..{subordinate}" + (f" (outside: {describe(outside[:4])})" if outside else ""))
    if kind == PORT_PM:
        check_walk_reach(run, entry, accesses, label, checks)


def describe(accesses):
    return ", ".join(f"{a['dev']} {a['bus']:02x}:{a['slot']:02x}.{a['fn']:x} @{a['off']:#x}"
                     + (f"<-{a['val']:#x}" if a["op"] == "write" else "") for a in accesses)


def split_walks(accesses, port_bdf, root):
    """Accesses before and after the root port's own Link Control write,
    which sits between the gathering walk and the applying walk."""
    link_control = root.get("cap", 0) + PCIE_LINK_CONTROL
    for i, a in enumerate(accesses):
        if a["kind"] == "cfg" and a["op"] == "write" and (a["bus"], a["slot"], a["fn"]) == port_bdf \
                and a["off"] == link_control:
            return accesses[:i], accesses[i + 1:], a
    return accesses, [], None


def resolve_paths(cfg, port_bdf, port):
    """The function each configuration access below the root port went to, as
    a path of the harness's reports: followed through the bus numbers the
    entry gives the root port and the bridges below, as QEMU routes them."""
    owner, resolved = {}, []
    for a in cfg:
        key = (a["bus"], a["slot"], a["fn"])
        if key == port_bdf:
            path = port
        elif a["bus"] != 0 and a["bus"] in owner:
            path = f"{owner[a['bus']]}/{a['slot']:02x}.{a['fn']:x}"
        else:
            path = None
        resolved.append((a, path))
        if path is not None and a["op"] == "write" and a["off"] == PCI_BUS_NUMBERS:
            for bus in [b for b, p in owner.items() if p == path]:
                del owner[bus]
            secondary = (a["val"] >> PCI_SECONDARY_BUS_SHIFT) & PCI_BUS_NUMBER_MASK
            if secondary:
                owner[secondary] = path
    return resolved


def check_walk_reach(run, entry, accesses, label, checks):
    """Both walks reach every function below the port at the bus the numbering
    gives it, and write only what a power-management entry may write."""
    port, root, visited, looked_at, bridges, status, secondary, subordinate = walk_of_entry(run, entry["offset"])
    if root is None:
        return
    device, function = (int(x, 16) for x in port.split("."))
    cfg = [a for a in accesses if a["kind"] == "cfg"]
    gather, apply, _ = split_walks(cfg, (0, device, function), root)
    if status is None:
        below = [a for a in cfg if a["bus"] != 0]
        checks.expect(not below, f"{label}: no device present below {port}, no walk "
                                 f"({len(below)} accesses below the port)")
        return
    expected = {path: bus for path, bus, dev, fn in looked_at}
    resolved = resolve_paths(cfg, (0, device, function), port)
    split = len(gather)
    for name, part in (("gathering", resolved[:split]), ("applying", resolved[split + 1:])):
        seen = {p for a, p in part if a["bus"] != 0 and p in expected and a["bus"] == expected[p]}
        missing = [p for p in expected if p not in seen]
        stray = [describe([a]) + f" ({p})" for a, p in part
                 if a["bus"] != 0 and (p not in expected or a["bus"] != expected[p])]
        checks.expect(not missing and not stray,
                      f"{label}: {name} walk reaches all {len(expected)} functions below {port} at their buses"
                      + (f" (missing {missing})" if missing else "") + (f" (elsewhere: {stray[:3]})" if stray else ""))
    facts = run.functions("facts")
    bad = [a for a, p in resolved if a["op"] == "write"
           and (p not in facts or a["off"] not in allowed_writes(facts[p], p == port))]
    checks.expect(not bad, f"{label}: writes only registers a power-management entry may write"
                  + (f" (also: {describe(bad[:4])})" if bad else ""))
    policy = [a for a in gather if a["op"] == "write" and a["bus"] != 0 and a["off"] != PCI_BUS_NUMBERS]
    checks.expect(not policy, f"{label}: the gathering walk writes only bridges' bus numbers"
                  + (f" (also: {describe(policy[:4])})" if policy else ""))


# --- Checks of the built-in machines: expectations from QEMU's registers ------------------

def check_qemu_facts(run, checks):
    """What the expectations rest on: the platform as the harness left it and
    what QEMU's models are like."""
    tag = f"[{run.name}]"
    chipset = run.first("chipset")
    checks.expect(chipset.get("acpi-base", 0) & LPC_ACPI_BASE_MASK == ACPI_BASE
                  and chipset.get("acpi-control", 0) & LPC_ACPI_CONTROL_ENABLE,
                  f"{tag} PM base 0x600 decoded (LPC 0x40, ACPI enable in 0x44)")
    checks.expect(chipset.get("register-block") == REGISTER_BLOCK | ROOT_COMPLEX_BASE_ENABLE,
                  f"{tag} chipset register block at 0xfed1c000")
    timer = run.first("pm-timer")
    checks.expect(timer.get("first", 1 << PM_TIMER_BITS) < 1 << PM_TIMER_BITS
                  and timer.get("last", 1 << PM_TIMER_BITS) < 1 << PM_TIMER_BITS
                  and timer.get("first") != timer.get("last"), f"{tag} PM timer is a running 24-bit counter")
    checks.expect(run.first("sideband-interface").get("started-status") == SIDEBAND_READ_STARTED,
                  f"{tag} register block is plain memory: a started sideband message stays busy")
    if run.first("hda-interface"):
        hda = run.first("hda-interface")
        checks.expect(chipset.get("hda-statests", 0) & HDA_STATESTS_CODEC_0,
                      f"{tag} codec at address 0 reported in STATESTS")
        checks.expect(hda.get("present-ics", HDA_ICS_BUSY) & HDA_ICS_BUSY == 0,
                      f"{tag} immediate command to the present codec completes")
        checks.expect(hda.get("absent-ics", 0) & HDA_ICS_BUSY == HDA_ICS_BUSY,
                      f"{tag} immediate command to an absent codec stays busy")
    for path, f in sorted(run.functions("facts").items()):
        if f.get("cap"):
            checks.expect(f.get("vc") == 0 and f.get("ltr") == 0 and f.get("l1ss") == 0,
                          f"{tag} {path} ({f['id']:#010x}): no VC, LTR or L1 PM Substates capability")
            checks.expect(f.get("devcap2", 0) & (DEVICE_CAPABILITIES_2_LTR | DEVICE_CAPABILITIES_2_OBFF_WAKE) == 0
                          and f.get("devctl2-rw") == 0,
                          f"{tag} {path}: no LTR or OBFF support, LTR/OBFF enables drop writes")


def check_hda_entry(run, e, accesses, verb, status, checks):
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 0, verb {verb:#010x})"
    checks.expect(e.get("status") == status, f"{label}: {status_name(e.get('status', 0))}, "
                                             f"expected {status_name(status)}")
    checks.expect(e.get("icw") == verb, f"{label}: verb in the Immediate Command Output register")
    checks.expect(e.get("ics", HDA_ICS_BUSY) & HDA_ICS_BUSY == 0, f"{label}: Immediate Command Busy clear afterwards")
    if status == EFI_SUCCESS:
        checks.expect(e.get("irr") == HDA_DUPLEX_VENDOR_ID, f"{label}: codec answered with its vendor ID")
    mem = [a for a in accesses if a["kind"] == "mem"]
    started = [i for i, a in enumerate(mem) if a["op"] == "write" and a["addr"] == HDA_BASE + HDA_ICS
               and a["val"] & HDA_ICS_BUSY]
    if not started:
        checks.expect(False, f"{label}: the module started the command (no busy write in the trace)")
        return
    after = mem[started[0] + 1:]
    polls = [i for i, a in enumerate(after) if a["op"] == "read" and a["addr"] == HDA_BASE + HDA_ICS]
    stalls = timer_stalls(after)
    if status == EFI_SUCCESS:
        checks.expect(len(polls) == 1 and not stalls,
                      f"{label}: one status poll after the start, no stall ({len(polls)} polls, {len(stalls)} stalls)")
    else:
        # The final read is the one that takes Busy back.
        polls = polls[:-1]
        checks.expect(len(polls) == HDA_POLL_LIMIT and len(stalls) == HDA_POLL_LIMIT,
                      f"{label}: {HDA_POLL_LIMIT} busy polls, each followed by a stall "
                      f"({len(polls)} polls, {len(stalls)} stalls)")
        short = [s for s in stalls if s["ticks"] < TICKS_PER_100_US + 1 or s["overshoot"]]
        checks.expect(stalls and not short, f"{label}: every stall ends at the first PM timer read "
                                            f"{TICKS_PER_100_US + 1} ticks past its start "
                                            f"(ticks {min(s['ticks'] for s in stalls) if stalls else 0}.."
                                            f"{max(s['ticks'] for s in stalls) if stalls else 0})")
    checks.note(f"{label}: {e['ticks']} PM timer ticks ({e['ticks'] * 1000.0 / PM_TIMER_HZ:.2f} ms) wall time")


def timer_stalls(mem):
    """Runs of back-to-back PM timer reads: ticks from the first read to the
    last, and whether a read before the last was already past the target."""
    runs, current = [], []
    for a in mem + [{"name": "", "op": "end"}]:
        if a["name"] == "acpi-tmr" and a["op"] == "read":
            current.append(a["val"] & PM_TIMER_MASK)
            continue
        if current:
            start = current[0]
            span = [(v - start) & PM_TIMER_MASK for v in current]
            runs.append({"ticks": span[-1], "reads": len(current),
                         "overshoot": any(s >= TICKS_PER_100_US + 1 for s in span[:-1])})
            current = []
    return runs


def check_sideband_entry(run, e, accesses, checks):
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 3)"
    checks.expect(e.get("status") == EFI_TIMEOUT,
                  f"{label}: message never completes, bounded wait ends with EFI_TIMEOUT ({status_name(e['status'])})")
    checks.expect(e.get("sb-address") == SIDEBAND_SCRIPT_ADDRESS and e.get("sb-routing") == SIDEBAND_ROUTING_FIXED,
                  f"{label}: read message addressed to 0xe0, route 0")
    checks.expect(e.get("sb-status") == SIDEBAND_READ_STARTED,
                  f"{label}: read opcode 6 started, no write message followed")
    checks.expect(e.get("sb-data") == SIDEBAND_DATA_SENTINEL, f"{label}: data register not written")
    mem = [a for a in accesses if a["kind"] == "mem"]
    status_address = REGISTER_BLOCK + SIDEBAND_STATUS
    starts = [i for i, a in enumerate(mem) if a["op"] == "write" and a["addr"] == status_address
              and a["val"] & SIDEBAND_START_BUSY]
    polls = [a for a in mem[starts[0] + 1:] if a["op"] == "read" and a["addr"] == status_address
             and a["size"] == 1] if starts else []
    timer = [a for a in mem if a["name"] == "acpi-tmr"]
    checks.expect(len(starts) == 1 and len(polls) == SIDEBAND_POLL_LIMIT and not timer,
                  f"{label}: {SIDEBAND_POLL_LIMIT} back-to-back status polls after the one start, no PM timer "
                  f"({len(starts)} starts, {len(polls)} polls, {len(timer)} timer reads)")
    checks.note(f"{label}: {e['ticks']} PM timer ticks ({e['ticks'] * 1000.0 / PM_TIMER_HZ:.2f} ms) wall time")


def live_machine_read(a):
    """One of the hardened module's reads of what the machine decodes
    (dispatch/RecordedAddressChecks.h): the host bridge's window register,
    the LPC bridge's register block base, or a register of the header of a
    function on bus 0 (Vendor ID, Command, class, header type, BAR 0, bus
    numbers)."""
    if a["kind"] != "cfg" or a["op"] != "read" or a["bus"] != 0:
        return False
    return a["off"] < PCI_TYPE_0_1_HEADER_SIZE or (a["dev"] == "mch" and a["off"] == HOST_BRIDGE_PCIEXBAR) \
        or ((a["slot"], a["fn"]) == (LPC_BRIDGE_DEVICE, LPC_BRIDGE_FUNCTION) and a["off"] == LPC_ROOT_COMPLEX_BASE)


def check_downstream_init_entry(run, e, accesses, checks):
    """The fixed presence read at 0x5a is another register on QEMU's root ports."""
    payload = run.payload(e["offset"])
    port = port_path(*(peek(run.memory, payload + i, 1) for i in range(3)))
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 1, root port {port})"
    facts = run.functions("facts").get(port, {})
    checks.expect(e["status"] == EFI_SUCCESS, f"{label}: {status_name(e['status'])}")
    if facts.get("fixed-slotsta", 0) & SLOT_STATUS_PRESENCE_DETECT:
        return
    slot = int(port.split(".")[1], 16)
    cfg = [a for a in accesses if a["kind"] == "cfg"]
    # The hardened module's checks read the machine and the root port's
    # header first; the handler's accesses are the last two.
    checked, handler = (cfg[:-2], cfg[-2:]) if run.hardened else ([], cfg)
    seen = [(a["op"], a["dev"], a["fn"] if a["dev"] != "mch" else 0, a["off"]) for a in handler]
    only = len(seen) == 2 and seen[0][1:] == ("mch", 0, HOST_BRIDGE_PCIEXBAR) and seen[1][0] == "read" \
        and seen[1][2:] == (slot, ROOT_PORT_SLOT_STATUS)
    if run.hardened:
        stray = [a for a in checked if not live_machine_read(a)]
        checks.expect(bool(checked) and not stray,
                      f"{label}: before the handler, only the hardened checks' reads of bus 0 "
                      f"({len(checked)} reads)" + (f" (also: {describe(stray[:4])})" if stray else ""))
    checks.expect(only, f"{label}: the fixed presence read at 0x5a says empty; only that read, nothing written"
                        + ("" if only else f" (accesses: {seen})"))


def ltr_registers(run, payload):
    """What the root port's LTR registers 0x400/0x404 receive after a first walk."""
    options = peek(run.memory, payload + 0x18, 4)
    revision = peek(run.memory, payload + 0x20, 1)
    flags = peek(run.memory, options, 1)
    if not flags & 1:
        return None
    snoop_mode, no_snoop_mode = peek(run.memory, options + 6, 1), peek(run.memory, options + 10, 1)
    value = 0  # no LTR override table, no function with an LTR capability
    if revision >= 7:
        if snoop_mode == 1:
            value = (value & ~ROOT_PORT_400_SNOOP_MASK) | LTR_REQUIREMENT | \
                (peek(run.memory, options + 7, 1) << LTR_SCALE_SHIFT) | peek(run.memory, options + 8, 2)
        if no_snoop_mode == 1:
            value = (value & ROOT_PORT_400_SNOOP_MASK) | \
                ((LTR_REQUIREMENT | (peek(run.memory, options + 11, 1) << LTR_SCALE_SHIFT) |
                  peek(run.memory, options + 12, 2)) << ROOT_PORT_400_NO_SNOOP_SHIFT)
    if value == 0:
        return None
    both = ROOT_PORT_404_SNOOP_OVERRIDE | ROOT_PORT_404_NO_SNOOP_OVERRIDE
    enables = both if revision < 7 else ((ROOT_PORT_404_SNOOP_OVERRIDE if snoop_mode != 0 else 0)
                                         | (ROOT_PORT_404_NO_SNOOP_OVERRIDE if no_snoop_mode != 0 else 0)
                                         | (flags & 4))
    return value, enables


def latency(register, shift):
    """A 3-bit exit or acceptable latency code of a capabilities register."""
    return (register >> shift) & LATENCY_CODE_MASK


def gathered_aspm(root, visited, facts, setting):
    """ASPM Control for the whole hierarchy: the root port's support, narrowed
    by every function's support and, in automatic mode, by the exit and
    acceptable latencies."""
    aspm = (root.get("lnkcap", 0) >> LINK_CAPABILITIES_ASPM_SHIFT) & ASPM_L0S_AND_L1
    automatic = setting == 4
    if not automatic:
        aspm &= setting
    for path, *_ in visited:
        f = facts[path]
        allowed = (f.get("lnkcap", 0) >> LINK_CAPABILITIES_ASPM_SHIFT) & ASPM_L0S_AND_L1
        if automatic:
            if allowed & ASPM_L1 and max(latency(root["lnkcap"], LINK_CAPABILITIES_L1_EXIT_SHIFT),
                                         latency(f["lnkcap"], LINK_CAPABILITIES_L1_EXIT_SHIFT)) \
                    > latency(f["devcap"], DEVICE_CAPABILITIES_L1_ACCEPTABLE_SHIFT):
                allowed &= ~ASPM_L1
            if allowed & ASPM_L0S and max(latency(root["lnkcap"], LINK_CAPABILITIES_L0S_EXIT_SHIFT),
                                          latency(f["lnkcap"], LINK_CAPABILITIES_L0S_EXIT_SHIFT)) \
                    > latency(f["devcap"], DEVICE_CAPABILITIES_L0S_ACCEPTABLE_SHIFT):
                allowed &= ~ASPM_L0S
        aspm &= allowed
    return aspm


def check_port_pm_entry(run, e, accesses, checks, report):
    """A power-management entry against QEMU's registers: statuses, the root
    port's programming, every function's Link Control as written and as read
    back."""
    marker = (MARKER_AFTER_WAKE if e["pass"] == "wake" else 0) | e["index"]
    payload = run.payload(e["offset"])
    port, root, visited, looked_at, bridges, walk_status, secondary, subordinate = walk_of_entry(run, e["offset"])
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 2, root port {port})"
    setting = peek(run.memory, payload + 4, 4)
    facts = run.functions("facts")
    before = run.functions("wake" if e["pass"] == "wake" else "facts")
    after = run.functions("after", marker)
    expected_status = EFI_SUCCESS if walk_status in (None, EFI_SUCCESS, EFI_NOT_FOUND) else walk_status
    checks.expect(e["status"] == expected_status,
                  f"{label}: {status_name(e['status'])}" + (f" (walk {status_name(walk_status)}, mapped to success)"
                                                             if walk_status == EFI_NOT_FOUND else ""))
    report.setdefault("statuses", {})[f"{run.name} {port}"] = (status_name(e["status"]),
                                                              status_name(walk_status) if walk_status is not None
                                                              else "no walk")
    device, function = (int(x, 16) for x in port.split("."))
    cfg = [a for a in accesses if a["kind"] == "cfg"]
    gather, apply, _ = split_walks(cfg, (0, device, function), root)
    aspm = gathered_aspm(root, visited, facts, setting)
    norbe = setting == 4 and any(not facts[p].get("devcap", 0) & DEVICE_CAPABILITIES_ROLE_BASED_ERRORS
                                       for p, *_ in visited)

    # The root port's own writes, in order.
    port_writes = [a for a in cfg if a["op"] == "write" and (a["bus"], a["slot"], a["fn"]) == (0, device, function)]
    cap = root["cap"]
    want = [(PCI_BUS_NUMBERS, (subordinate << PCI_SUBORDINATE_BUS_SHIFT) | (secondary << PCI_SECONDARY_BUS_SHIFT))]
    ltr = ltr_registers(run, payload) if walk_status is not None else None
    if ltr:
        want += [(ROOT_PORT_PRIVATE_400, ltr[0]), (ROOT_PORT_PRIVATE_404, ltr[1])]
    want += [(cap + PCIE_LINK_CONTROL, (before[port].get("lnkctl", 0) & LINK_CONTROL_ASPM_KEEP) | aspm),
             (ROOT_PORT_PRIVATE_D4, None), (PCI_BUS_NUMBERS, 0)]
    if aspm == ASPM_L0S_AND_L1 and expected_status == EFI_SUCCESS and walk_status != EFI_NOT_FOUND:
        want += [(ROOT_PORT_PRIVATE_E8, None)]
    got = [(a["off"], a["val"]) for a in port_writes]
    same = len(got) == len(want) and all(g[0] == w[0] and (w[1] is None or g[1] == w[1]) for g, w in zip(got, want))
    checks.expect(same, f"{label}: root port writes {fmt_writes(want)}" + ("" if same else f", got {fmt_writes(got)}"))
    d4 = [a for a in port_writes if a["off"] == ROOT_PORT_PRIVATE_D4]
    d4_read = [a for a in cfg if a["op"] == "read" and (a["bus"], a["slot"], a["fn"]) == (0, device, function)
               and a["off"] == ROOT_PORT_PRIVATE_D4]
    if d4 and d4_read:
        bits = ROOT_PORT_D4_NO_ROLE_BASED_ERRORS if norbe else 0
        checks.expect(d4[0]["val"] == (d4_read[-1]["val"] & ROOT_PORT_D4_ERROR_REPORTING_KEEP) | bits,
                      f"{label}: 0xd4 bits 4:2 become {bits >> ROOT_PORT_D4_ERROR_REPORTING_SHIFT:03b}b, "
                      "the others kept")
    rp_after = after.get(port, {})
    if ltr:
        kept = rp_after.get("x400") == ltr[0] and rp_after.get("x404") == ltr[1]
        report.setdefault("drops", set()).add(
            f"{root_model(run, device, function)}: LTR registers 0x400/0x404 write {'kept' if kept else 'dropped'}")
        checks.expect(True, f"{label}: LTR registers written {ltr[0]:#x}/{ltr[1]:#x}, read back "
                            f"{rp_after.get('x400', 0):#x}/{rp_after.get('x404', 0):#x} "
                            f"({'kept' if kept else 'dropped by the model'})")
    check_link_control(run, label, port, (0, device, function), root, before, after, port_writes, aspm, checks,
                       report)

    if walk_status is None:
        return
    # The applying walk: pre-order, every visited function's Link Control.
    resolved = resolve_paths(cfg, (0, device, function), port)[len(gather) + 1:]
    written = []
    for a, path in resolved:
        if a["op"] == "write" and a["bus"] != 0 and path in facts \
                and a["off"] == facts[path]["cap"] + PCIE_LINK_CONTROL and path not in written:
            written.append(path)
    order = [p for p, *_ in visited]
    checks.expect(written == order, f"{label}: applying walk writes Link Control of {len(order)} functions "
                                    f"in pre-order" + ("" if written == order else f" (got {written}, want {order})"))
    for path, bus, dev, fn in visited:
        writes = [a for a, p in resolved if a["op"] == "write" and p == path]
        check_link_control(run, label, path, (bus, dev, fn), facts[path], before, after, writes, aspm, checks,
                           report)
        if facts[path].get("class") == PCI_BASE_CLASS_BRIDGE:
            assigned = [a["val"] for a in writes if a["off"] == PCI_BUS_NUMBERS]
            want_bus = [(subordinate << PCI_SUBORDINATE_BUS_SHIFT) | ((bus + 1) << PCI_SECONDARY_BUS_SHIFT) | bus, 0]
            checks.expect(assigned == want_bus, f"{label}: {path} given {bus}/{bus + 1}/{subordinate} while the "
                                                f"walk is below it, then 0")
    everything = resolve_paths(cfg, (0, device, function), port)
    for path in [p for p, b, d, f in looked_at if not facts[p].get("cap")]:
        walks = (everything[:len(gather)], everything[len(gather) + 1:])
        looked = [[a for a, p in part if p == path] for part in walks]
        touched = [a for part in looked for a in part if a["op"] == "write"]
        checks.expect(all(looked) and not touched, f"{label}: {path} (no PCI Express capability) looked at in "
                                                   "both walks, nothing written")


def root_model(run, device, function):
    for segment in run.segments.values():
        for a in segment:
            if a["kind"] == "cfg" and (a["bus"], a["slot"], a["fn"]) == (0, device, function):
                return a["dev"]
    return "?"


def check_link_control(run, label, path, bdf, f, before, after, writes, aspm, checks, report):
    """Link Control as the rules write it and as the model keeps it."""
    offset = f.get("cap", 0) + PCIE_LINK_CONTROL
    mine = [a for a in writes if a["off"] == offset]
    prior = before.get(path, {}).get("lnkctl", 0)
    value = (prior & LINK_CONTROL_ASPM_KEEP) | aspm
    if not checks.expect([a["val"] for a in mine] == [value],
                         f"{label}: {path} ({mine[0]['dev'] if mine else '?'}) Link Control written {value:#06x}"):
        return
    writable = f.get("lnkctl-rw", 0)
    readback = after.get(path, {}).get("lnkctl")
    expected = (prior & ~writable) | (value & writable)
    model = mine[0]["dev"]
    verdict = "ASPM Control " + ("kept" if writable & ASPM_L0S_AND_L1 == ASPM_L0S_AND_L1 else f"dropped by {model}")
    if writable & LINK_CONTROL_CLOCKING:
        verdict += ", clocking bits kept as they were"
    checks.expect(readback == expected, f"{label}: {path} Link Control reads back "
                                        f"{readback if readback is not None else 0:#06x}: {verdict}")
    if aspm:
        report.setdefault("drops", set()).add(
            f"{model}: ASPM Control write {'kept' if writable & ASPM_L0S_AND_L1 == ASPM_L0S_AND_L1 else 'dropped'}; "
            "Common Clock Configuration/Extended Synch "
            f"{'writable, left as set' if writable & LINK_CONTROL_CLOCKING else 'read-only'}")


def fmt_writes(writes):
    return "[" + ", ".join(f"{o:#x}<-" + ("*" if v is None else f"{v:#x}") for o, v in writes) + "]"


def check_builtin(run, checks, report):
    check_qemu_facts(run, checks)
    for name, marker in PASSES:
        for e in run.of("entry", **{"pass": name}):
            accesses = run.segments.get(marker | e["index"], [])
            if e["type"] == HDA_VERB:
                verb = peek(run.memory, run.payload(e["offset"]) + 4, 4)
                status = EFI_SUCCESS if verb >> HDA_VERB_CODEC_SHIFT == HDA_PRESENT_CODEC else EFI_TIMEOUT
                check_hda_entry(run, e, accesses, verb, status, checks)
                report.setdefault("hda", []).append((verb, e["ticks"]))
            elif e["type"] == SIDEBAND_RMW:
                check_sideband_entry(run, e, accesses, checks)
                report.setdefault("sideband", []).append(e["ticks"])
            elif e["type"] == DOWNSTREAM_INIT:
                check_downstream_init_entry(run, e, accesses, checks)
            elif e["type"] == PORT_PM:
                check_port_pm_entry(run, e, accesses, checks, report)
            elif run.hardened:
                # The checks read what the machine decodes before they
                # look at the entry; an entry type without a handler
                # carries no address, so nothing follows.
                stray = [a for a in accesses if not live_machine_read(a)]
                checks.expect(e["status"] == EFI_SUCCESS and accesses and not stray,
                              f"[{run.name}] {name}: call {e['index']} (type {e['type']}): nothing runs, success; "
                              f"only the hardened checks' {len(accesses)} reads of bus 0"
                              + (f" (also: {describe(stray[:4])})" if stray else ""))
            else:
                hint = " (they are the hardened module's reads of bus 0: run with --hardened)" \
                    if accesses and all(live_machine_read(a) for a in accesses) else ""
                checks.expect(e["status"] == EFI_SUCCESS and not accesses,
                              f"[{run.name}] {name}: call {e['index']} (type {e['type']}): nothing runs, success"
                              + (f" ({len(accesses)} accesses){hint}" if accesses else ""))
    if run.name == "hierarchy":
        check_hierarchy_shape(run, checks)


def check_hierarchy_shape(run, checks):
    """The machine is what the test means it to be: the walks go that deep."""
    facts = run.functions("facts")
    deepest = max((p.count("/") for p in facts if p.startswith("1c.0/")), default=0)
    checks.expect(deepest == 5, f"[{run.name}] below 1c.0: switch below switch, endpoint five buses down")
    checks.expect(facts.get("1c.1", {}).get("id") == IOH3420_ID
                  and facts["1c.1"].get("cap") != ROOT_PORT_FIXED_PCIE_CAPABILITY,
                  f"[{run.name}] 1c.1 is an ioh3420 root port, PCI Express capability at "
                  f"{facts.get('1c.1', {}).get('cap', 0):#x}")
    checks.expect("1c.2/00.1" in facts and facts.get("1c.2/00.0", {}).get("header", 0) & PCI_HEADER_MULTI_FUNCTION,
                  f"[{run.name}] below 1c.2: a two-function device")
    checks.expect(facts.get("1c.3/00.0/01.0", {}).get("cap", 1) == 0,
                  f"[{run.name}] below 1c.3: a conventional device behind the PCI Express to PCI bridge")


# --- Main ---------------------------------------------------------------------------------

def summary(report):
    if report.get("drops"):
        print("QEMU models and the module's writes:")
        for line in sorted(report["drops"]):
            print("        " + line)
    if report.get("statuses"):
        print("power-management entries (dispatcher status, walk status):")
        for port, (status, walk) in sorted(report["statuses"].items()):
            print(f"        {port}: {status} ({walk})")
    for codec, name in ((HDA_PRESENT_CODEC, "present codec"), (HDA_ABSENT_CODEC, "absent codec")):
        verb = (codec << HDA_VERB_CODEC_SHIFT) | HDA_GET_VENDOR_ID
        ticks = [t for v, t in report.get("hda", []) if v == verb]
        if ticks:
            print(f"codec verb to the {name}: {min(ticks) / PM_TIMER_HZ * 1000:.2f}..{max(ticks) / PM_TIMER_HZ * 1000:.2f} ms")
    if report.get("sideband"):
        ticks = report["sideband"]
        print(f"sideband read-modify-write: {min(ticks) / PM_TIMER_HZ * 1000:.2f}..{max(ticks) / PM_TIMER_HZ * 1000:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kernel", required=True, help="harness image (s3resume-qemu.elf)")
    parser.add_argument("--s3replay", required=True, help="the replay tool, for `s3replay asm`")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per QEMU boot")
    parser.add_argument("--keep", metavar="DIR", help="keep serial logs, traces and images in DIR")
    parser.add_argument("--script", help="a script in the replay tool's YAML format (default: the built-in machines)")
    parser.add_argument("--qemu-args", default="", help="QEMU arguments that build the machine, one string")
    parser.add_argument("--ports", help="root ports to clear, dd.f,dd.f (default: those the script's entries name)")
    parser.add_argument("--hardened", action="store_true",
                        help="the harness links the hardened module (RESUME_HARDENED): expect its reads of bus 0 "
                             "before every entry")
    args = parser.parse_args()

    qemu = shutil.which(args.qemu)
    if qemu is None:
        print(f"{args.qemu} not found: install qemu-system-x86 (scripts/install-deps.sh)")
        return 77
    top = args.keep or tempfile.mkdtemp(prefix="s3resume-qemu-")
    runs = []
    if args.script:
        with open(args.script) as f:
            script = yaml.safe_load(f)
        ports = args.ports.split(",") if args.ports else ports_of_script(script)
        runs.append(("custom", args.script, shlex.split(args.qemu_args), ports, False))
    else:
        for t in TOPOLOGIES:
            path = os.path.join(HERE, "scripts", t["script"])
            with open(path) as f:
                script = yaml.safe_load(f)
            runs.append((t["name"], path, t["args"] + shlex.split(args.qemu_args), ports_of_script(script),
                         t["memory_trace"]))
    prepared = []
    for name, path, qemu_args, ports, memory_trace in runs:
        workdir = os.path.join(top, name)
        os.makedirs(workdir, exist_ok=True)
        run = Run(name, path, qemu_args, ports, workdir, memory_trace, args.hardened)
        if not run.assemble(args.s3replay):
            print(run.error)
            return 2
        prepared.append(run)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(prepared)) as pool:
        list(pool.map(lambda r: r.boot(qemu, args.kernel, args.timeout), prepared))
    elapsed = time.monotonic() - started

    checks, report = Checks(), {}
    for run in prepared:
        print(" ".join(shlex.quote(word) for word in run.command))
        print(f"[{run.name}] QEMU ran {run.elapsed:.1f} s; serial log and trace in {run.workdir}")
        if run.error:
            checks.expect(False, f"[{run.name}] {run.error}")
            continue
        check_generic(run, checks)
        if not args.script:
            check_builtin(run, checks, report)
    summary(report)
    print(f"{len(prepared)} QEMU boot(s) in {elapsed:.1f} s; {checks.failures} failed")
    if checks.failures:
        for run in prepared:
            print(f"--- [{run.name}] serial ---\n" + run.serial + f"--- [{run.name}] QEMU stderr ---\n" + run.stderr)
        return 1
    if not args.keep:
        shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
