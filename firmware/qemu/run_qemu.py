#!/usr/bin/env python3
"""Boots the module's freestanding build on QEMU's q35 machine and checks
what it did to the emulated hardware.

The harness image (s3resume-qemu.elf) replays a resume script with entries
of all four types and reports every status and the registers that matter
over the serial line ("S3R <kind> key=value ..." records). QEMU's trace of
configuration accesses (pci_cfg_read / pci_cfg_write) shows which functions
each entry touched; the harness brackets every entry with marker writes to
the host bridge's read-only Vendor ID.

Exit status: 0 all checks hold, 1 a check failed, 77 QEMU is not installed
(CTest reports the test as skipped).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EFI_SUCCESS = 0x00000000
EFI_UNSUPPORTED = 0x80000003
EFI_TIMEOUT = 0x80000012

# The machine. Bus 0: HD Audio controller at 1b.0 with one codec (address
# 0), root ports at 1c.0 (an endpoint below), 1c.1 (a switch: upstream port,
# downstream ports at 00.0 and 01.0, an endpoint below 01.0) and 1c.2
# (empty slot). firmware/qemu/Platform.h holds the same topology.
TOPOLOGY = [
    "-audiodev", "none,id=audio0",
    "-device", "ich9-intel-hda,id=hda,bus=pcie.0,addr=0x1b.0",
    "-device", "hda-duplex,bus=hda.0,audiodev=audio0",
    "-device", "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,multifunction=on,chassis=1,slot=1",
    "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x1c.1,chassis=2,slot=2",
    "-device", "pcie-root-port,id=rp2,bus=pcie.0,addr=0x1c.2,chassis=3,slot=3",
    "-device", "e1000e,bus=rp0,netdev=net0",
    "-netdev", "hubport,id=net0,hubid=0",
    "-device", "x3130-upstream,id=up0,bus=rp1",
    "-device", "xio3130-downstream,id=dn0,bus=up0,addr=0x0,chassis=4,slot=0",
    "-device", "xio3130-downstream,id=dn1,bus=up0,addr=0x1,chassis=5,slot=1",
    "-device", "e1000e,bus=dn1,netdev=net1",
    "-netdev", "hubport,id=net1,hubid=1",
]

ROOT_PORTS = {"endpoint": "1c.0", "switch": "1c.1", "empty": "1c.2"}
# Functions below each root port, as paths of the harness's reports.
BELOW = {
    "1c.0": ["1c.0/00.0"],
    "1c.1": ["1c.1/00.0", "1c.1/00.0/00.0", "1c.1/00.0/01.0", "1c.1/00.0/01.0/00.0"],
    "1c.2": [],
}

TRACE_LINE = re.compile(
    r"pci_cfg_(?P<op>read|write) (?P<dev>\S+) (?P<bus>[0-9a-f]{2}):(?P<slot>[0-9a-f]{2})\.(?P<fn>[0-9a-f]) "
    r"@0x(?P<off>[0-9a-f]+) (?:->|<-) 0x(?P<val>[0-9a-f]+)")
MARKER_BEGIN = 0x5E5E0000
MARKER_END = 0x5E5E0100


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
    """Config accesses made while each entry ran, keyed by entry index."""
    segments, current = {}, None
    for line in text.splitlines():
        m = TRACE_LINE.search(line)
        if not m:
            continue
        access = {
            "op": m["op"], "dev": m["dev"], "bus": int(m["bus"], 16), "slot": int(m["slot"], 16),
            "fn": int(m["fn"], 16), "off": int(m["off"], 16), "val": int(m["val"], 16),
        }
        if access["op"] == "write" and access["dev"] == "mch" and access["off"] == 0:
            if access["val"] & 0xFFFFFF00 == MARKER_BEGIN:
                current = access["val"] & 0xFF
                segments[current] = []
                continue
            if access["val"] & 0xFFFFFF00 == MARKER_END:
                current = None
                continue
        if current is not None:
            segments[current].append(access)
    return segments


class Checks:
    def __init__(self):
        self.failures = 0
        self.pending = []

    def expect(self, condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            self.failures += 1
        return condition

    def pend(self, what):
        print("pending " + what)
        self.pending.append(what)


def is_writes_to(accesses, dev, off, slot=None, fn=None):
    return [a for a in accesses if a["op"] == "write" and a["dev"] == dev and a["off"] == off
            and (slot is None or a["slot"] == slot) and (fn is None or a["fn"] == fn)]


def check(records, segments, exit_code, checks):
    by_kind = {}
    for r in records:
        by_kind.setdefault(r["kind"], []).append(r)

    def one(kind):
        found = by_kind.get(kind, [])
        return found[0] if found else {}

    checks.expect(exit_code == 33 and len(by_kind.get("done", [])) == 2,
                  f"harness replayed before the sleep and after the wake (QEMU exit code {exit_code})")
    window = one("window")
    checks.expect(window.get("window-host-id") == window.get("host-id") and window.get("lpc-id", 0) & 0xFFFF == 0x8086,
                  f"configuration window decodes at the bootstrap base {window.get('base', 0):#x}")

    # What the expectations rest on: the platform as the harness left it,
    # and what QEMU's models are like.
    chipset = one("chipset")
    checks.expect(chipset.get("acpi-base", 0) & 0xFFFC == 0x600 and chipset.get("acpi-control", 0) & 0x80,
                  "PM base 0x600 decoded (LPC 0x40, ACPI enable in 0x44)")
    checks.expect(chipset.get("register-block") == 0xFED1C001, "chipset register block at 0xfed1c000 (LPC 0xf0)")
    checks.expect(chipset.get("hda-statests", 0) & 1, "codec at address 0 reported in STATESTS")
    timer = one("pm-timer")
    checks.expect(timer.get("first", 0) < 1 << 24 and timer.get("last", 0) < 1 << 24
                  and timer.get("first") != timer.get("last"), "PM timer at PM base + 8 is a running 24-bit counter")
    hda = one("hda-interface")
    checks.expect(hda.get("present-ics", 1) & 1 == 0, "immediate command to the present codec completes at once")
    checks.expect(hda.get("absent-ics", 0) & 1 == 1, "immediate command to an absent codec stays busy")
    checks.expect(one("sideband-interface").get("started-status") == 0x0601,
                  "register block is plain memory: a started sideband message stays busy")

    facts = {r["path"]: r for r in records if r["kind"] == "function" and r.get("phase") == "facts"}
    for name, port in ROOT_PORTS.items():
        expected = [port] + BELOW[port]
        checks.expect(all(p in facts for p in expected), f"{name} root port {port}: functions {expected} present")
    for path, f in sorted(facts.items()):
        checks.expect(f.get("vc") == 0 and f.get("ltr") == 0 and f.get("l1ss") == 0,
                      f"{path}: no VC, LTR or L1 PM Substates capability")
        checks.expect(f.get("lnkctl-rw") == 0 and f.get("devctl-rw") == 0 and f.get("devctl2-rw") == 0,
                      f"{path}: ASPM, common clock, Max_Payload_Size, LTR and OBFF enables drop writes")
        if "busnum" in f:
            checks.expect(f["busnum"] & 0xFFFFFF == 0, f"{path}: no bus numbers before the replay")

    check_replay(records, segments, facts, "boot", 0, checks)
    checks.expect("suspend" in by_kind, "machine suspended to S3 (PM1 control SLP_TYP/SLP_EN)")
    wake = one("wake")
    checks.expect(bool(wake), "machine came back through the FACS waking vector")
    if wake:
        checks.expect(wake.get("pciexbar", 1) & 1 == 0 and wake.get("hda-bar", 1) == 0,
                      "the wake reset the chipset: configuration window and HD Audio BAR gone until restored")
        woken = [r for r in records if r["kind"] == "function" and r.get("phase") == "wake"]
        checks.expect(woken and all(r.get("busnum", 0) & 0xFFFFFF == 0 for r in woken),
                      "after the wake no bridge has bus numbers")
        check_replay(records, segments, facts, "wake", 0x80, checks)


def check_replay(records, segments, facts, replay, marker_base, checks):
    """One replay of the whole table: the dispatcher and every entry."""
    def one(kind):
        found = [r for r in records if r["kind"] == kind and r.get("pass") == replay]
        return found[0] if found else {}

    # The dispatcher: boot-mode gate, one lookup, cursor advance and wrap.
    normal = one("normal-boot")
    checks.expect(normal.get("status") == EFI_SUCCESS and normal.get("next") == 8 and normal.get("lookups") == 0,
                  f"{replay}: normal boot: success, no lookup, cursor untouched")
    entries = [r for r in records if r["kind"] == "entry" and r.get("pass") == replay]
    table = [r for r in records if r["kind"] == "table"]
    size = table[0].get("size") if table else 0
    advance = {0: 16, 1: 16, 2: 48, 3: 24}
    checks.expect(len(entries) == 10, f"{replay}: all {len(entries)} entries returned")
    for e in entries:
        step = advance.get(e["type"], 8)
        expected_next = e["offset"] + step if e["offset"] + step < size else 8
        checks.expect(e["next"] == expected_next and e["lookups"] == 1,
                      f"{replay}: entry {e['index']} (type {e['type']}): cursor {e['offset']:#x} -> {e['next']:#x}, "
                      "one lookup")
    checks.expect(one("done").get("next") == 8, f"{replay}: cursor back on the first entry after the last")
    errors = [e["status"] for e in entries if e["status"] & 0x80000000]
    checks.expect(one("replay").get("ran") == len(entries) and
                  one("replay").get("first-error") == (errors[0] if errors else EFI_SUCCESS),
                  f"{replay}: the resume caller reports {len(entries)} entries run and the first error")

    after = {}
    for r in records:
        if r["kind"] == "function" and r.get("phase") == "after" and r["entry"] & 0x80 == marker_base:
            after.setdefault(r["entry"] & 0x7F, {})[r["path"]] = r
    for index, functions in sorted(after.items()):
        left = [p for p, f in functions.items() if "busnum" in f and f["busnum"] & 0xFFFFFF]
        checks.expect(not left, f"{replay}: entry {index}: no bridge left with bus numbers {left if left else ''}")

    by_index = {e["index"]: dict(e, label=f"{replay}: entry {e['index']}") for e in entries}
    segment = {index: segments.get(marker_base + index, []) for index in range(10)}
    check_hda(by_index.get(0, {}), 0x000F0000, EFI_SUCCESS, checks)
    check_hda(by_index.get(1, {}), 0x200F0000, EFI_TIMEOUT, checks)
    for index, port in ((2, ROOT_PORTS["endpoint"]), (3, ROOT_PORTS["switch"]), (4, ROOT_PORTS["empty"])):
        check_downstream_init(by_index.get(index, {}), segment[index], facts.get(port, {}), port, checks)
    for index, port, buses in ((5, ROOT_PORTS["switch"], (2, 5)), (6, ROOT_PORTS["endpoint"], (1, 1)),
                               (7, ROOT_PORTS["empty"], (6, 6))):
        check_port_pm(by_index.get(index, {}), segment[index], facts, port, buses, checks)
    check_sideband(by_index.get(8, {}), checks)
    unknown = by_index.get(9, {})
    checks.expect(unknown.get("status") == EFI_SUCCESS and not segment[9],
                  f"{replay}: entry 9 (type 7): nothing runs, success")


def stub(entry, accesses):
    """A handler not built yet: EFI_UNSUPPORTED without touching anything."""
    return entry.get("status") == EFI_UNSUPPORTED and not accesses


def check_hda(entry, verb, status, checks):
    label = f"{entry.get('label')} (type 0, verb {verb:#010x})"
    if entry.get("status") == EFI_UNSUPPORTED and entry.get("icw") != verb:
        checks.pend(f"{label}: codec-verb handler not built (EFI_UNSUPPORTED, nothing sent)")
        return
    checks.expect(entry.get("status") == status, f"{label}: status {entry.get('status', 0):#x}, expected {status:#x}")
    checks.expect(entry.get("icw") == verb, f"{label}: verb in the Immediate Command Output register")
    checks.expect(entry.get("ics", 1) & 1 == 0, f"{label}: Immediate Command Busy clear afterwards")
    if status == EFI_SUCCESS:
        checks.expect(entry.get("irr") == 0x1AF40022, f"{label}: codec answered with its vendor ID")
    else:
        # Ten 100 us stalls on the PM timer (358 ticks each) before giving up.
        checks.expect(entry.get("ticks", 0) >= 10 * 358, f"{label}: waited at least 1 ms on the PM timer "
                                                          f"({entry.get('ticks')} ticks)")
    checks.expect(entry.get("ticks", 1 << 24) < 3579545 // 100, f"{label}: returned within 10 ms")


def check_downstream_init(entry, accesses, port_facts, port, checks):
    label = f"{entry.get('label')} (type 1, root port {port})"
    if stub(entry, accesses):
        checks.pend(f"{label}: downstream bring-up handler not built (EFI_UNSUPPORTED)")
        return
    checks.expect(entry.get("status") == EFI_SUCCESS, f"{label}: status {entry.get('status', 0):#x}")
    # The handler reads presence at the fixed offset 0x5a. QEMU's root
    # ports carry the PCI Express capability at 0x54, so that is the upper
    # half of Device Capabilities, not Slot Status.
    present = port_facts.get("fixed-slotsta", 0) & 0x40
    if not present:
        # The window base from the host bridge, then the presence read;
        # nothing else is read and nothing is written.
        slot = int(port.split(".")[1])
        seen = [(a["op"], a["dev"], a["fn"] if a["dev"] != "mch" else 0, a["off"]) for a in accesses]
        only = seen == [("read", "mch", 0, 0x60), ("read", "pcie-root-port", slot, 0x5A)]
        checks.expect(only, f"{label}: fixed presence read says empty; only that read, nothing written"
                            + ("" if only else f" (accesses: {seen})"))
    else:
        bus_writes = is_writes_to(accesses, "pcie-root-port", 0x18)
        checks.expect(len(bus_writes) >= 2, f"{label}: temporary bus numbers given and removed")


def check_port_pm(entry, accesses, facts, port, temp_buses, checks):
    label = f"{entry.get('label')} (type 2, root port {port})"
    if stub(entry, accesses):
        checks.pend(f"{label}: power-management handler not built (EFI_UNSUPPORTED)")
        return
    checks.expect(entry.get("status") == EFI_SUCCESS, f"{label}: status {entry.get('status', 0):#x}")
    port_fn = int(port.split(".")[1])
    port_facts = facts.get(port, {})
    port_cap = port_facts.get("cap", 0)
    port_writes = [(a["off"], a["val"]) for a in accesses
                   if a["op"] == "write" and a["dev"] == "pcie-root-port" and a["bus"] == 0 and a["fn"] == port_fn]
    # Everything below a root port sits on a bus other than 0.
    below_accesses = [a for a in accesses if a["bus"] != 0]
    # Presence gates both walks: Presence Detect State in the root port's own
    # Slot Status (capability + 0x1a).
    if not port_facts.get("slotsta", 0) & 0x40 or not BELOW[port]:
        checks.expect(not below_accesses, f"{label}: presence read clear, no walk "
                                          f"({len(below_accesses)} accesses below the port)")
        # The port's own programming: temporary bus numbers, ASPM Control =
        # its ASPM Support (L0s only, so register 0xe8 stays untouched),
        # 0xd4 bits 4:2 cleared, the numbers removed. No LTR registers
        # without a first walk; no LTR or OBFF enable without support.
        secondary, subordinate = temp_buses
        aspm = (port_facts.get("lnkcap", 0) >> 10) & 3
        expected = [(0x18, (subordinate << 16) | (secondary << 8)),
                    (port_cap + 0x10, (port_facts.get("lnkctl", 0) & 0xFFFC) | aspm),
                    (0xD4, 0x00), (0x18, 0x0)]
        checks.expect(port_writes == expected, f"{label}: root port writes {[(hex(o), hex(v)) for o, v in expected]}"
                      + ("" if port_writes == expected else f", got {[(hex(o), hex(v)) for o, v in port_writes]}"))
        return
    checks.expect(bool(is_writes_to(accesses, "pcie-root-port", port_cap + 0x10, fn=port_fn)),
                  f"{label}: root port's Link Control written")
    for path in BELOW[port]:
        f = facts.get(path, {})
        dev = {0x10D38086: "e1000e", 0x8232104C: "x3130-upstream", 0x8233104C: "xio3130-downstream"}.get(f.get("id"))
        last = path.split("/")[-1]
        checks.expect(bool(is_writes_to(accesses, dev, f.get("cap", 0) + 0x10, int(last[:2], 16))),
                      f"{label}: walk reached {path} ({dev}) and wrote its Link Control")
    # The gathering walk ran and LTR is enabled in the options: the root
    # port's LTR registers take the recorded snoop latency (mode 1, scale
    # 2, value 0x40) and the enables of the options record.
    ltr = is_writes_to(accesses, "pcie-root-port", 0x400, fn=port_fn)
    checks.expect([a["val"] for a in ltr] == [0x00008840], f"{label}: root port LTR value 0x00008840 written")
    enables = is_writes_to(accesses, "pcie-root-port", 0x404, fn=port_fn)
    checks.expect([a["val"] for a in enables] == [0x1], f"{label}: root port LTR enables 0x1 written")


def check_sideband(entry, checks):
    label = f"{entry.get('label')} (type 3)"
    checks.expect(entry.get("status") == EFI_TIMEOUT,
                  f"{label}: message never completes, bounded wait ends with EFI_TIMEOUT "
                  f"(status {entry.get('status', 0):#x})")
    checks.expect(entry.get("sb-address") == 0xE0 and entry.get("sb-routing") == 0xF000,
                  f"{label}: read message addressed to 0xe0, route 0")
    checks.expect(entry.get("sb-status") == 0x0601, f"{label}: read opcode 6 started, no write message followed")
    checks.expect(entry.get("sb-data") == 0x5A5A5A5A, f"{label}: data register not written")
    checks.expect(entry.get("ticks", 1 << 24) < 3579545, f"{label}: returned within one second")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kernel", required=True, help="harness image (s3resume-qemu.elf)")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--keep", metavar="DIR", help="keep the serial log and trace in DIR")
    args = parser.parse_args()

    qemu = shutil.which(args.qemu)
    if qemu is None:
        print(f"{args.qemu} not found: install qemu-system-x86 (scripts/install-deps.sh)")
        return 77

    workdir = args.keep or tempfile.mkdtemp(prefix="s3resume-qemu-")
    os.makedirs(workdir, exist_ok=True)
    trace_path = os.path.join(workdir, "pci-trace.log")
    command = [
        qemu, "-M", "q35", "-m", "128M", "-nodefaults", "-display", "none", "-serial", "stdio",
        "-no-reboot", "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        *TOPOLOGY,
        "-trace", "pci_cfg_read", "-trace", "pci_cfg_write", "-D", trace_path,
        "-kernel", args.kernel,
    ]
    started = time.monotonic()
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=args.timeout)
        serial, stderr, exit_code = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace"), run.returncode
    except subprocess.TimeoutExpired as timeout:
        serial = (timeout.stdout or b"").decode(errors="replace")
        stderr, exit_code = "", None
        print(f"QEMU did not finish within {args.timeout} s: something hangs")
    elapsed = time.monotonic() - started
    with open(os.path.join(workdir, "serial.log"), "w") as log:
        log.write(serial)
    trace = open(trace_path).read() if os.path.exists(trace_path) else ""

    print(" ".join(command))
    print(f"QEMU ran {elapsed:.1f} s; serial log and trace in {workdir}")
    checks = Checks()
    check(parse_records(serial), parse_trace(trace), exit_code, checks)
    print(f"{checks.failures} failed, {len(checks.pending)} pending (handler not built yet)")
    if checks.failures:
        print("--- serial ---\n" + serial + "--- QEMU stderr ---\n" + stderr)
        return 1
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
