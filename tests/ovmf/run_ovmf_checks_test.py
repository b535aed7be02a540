#!/usr/bin/env python3
"""The OVMF resume test's checks (run_ovmf.py) on a small recorded walk:
a port-pm entry for root port 1c.0 numbering buses 1..4 over a switch with
an endpoint below each downstream port, while 1c.1 holds another endpoint.
The walk as the module makes it passes; each fault a wrong run can show
fails the check that is there to see it, in particular an access whose bus
number lies in the entry's range but that reached the device below the
other port, which a check of bus numbers alone would pass.
"""
import contextlib
import copy
import io
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_ovmf  # noqa: E402
from run_ovmf import q35  # noqa: E402

BRIDGE = 0x0604


def fn(qdev_id, numbers=None):
    record = {"qdev_id": qdev_id, "bus": 0, "class": BRIDGE if numbers else 0x0200}
    if numbers:
        record["numbers"] = numbers
    return record


# What query-pci reported at the suspend, with the firmware's numbering.
AT_SUSPEND = {
    "1c.0": fn("rp0", (0, 1, 4)), "1c.0/00.0": fn("up0", (1, 2, 4)),
    "1c.0/00.0/00.0": fn("dn0", (2, 3, 3)), "1c.0/00.0/01.0": fn("dn1", (2, 4, 4)),
    "1c.0/00.0/00.0/00.0": fn("nic0"), "1c.0/00.0/01.0/00.0": fn("rng0"),
    "1c.1": fn("rp1", (0, 5, 5)), "1c.1/00.0": fn("ser0"),
}
AFTER = {"1c.0": fn("rp0", (0, 0, 0)), "1c.1": fn("rp1", (0, 0, 0))}


def access(op, dev, bus, slot, function, offset, value=0):
    return {"kind": "cfg", "op": op, "dev": dev, "bus": bus, "slot": slot, "fn": function, "off": offset,
            "val": value}


def walk():
    """The accesses of the entry: number, look at every function, clear."""
    numbers = q35.PCI_BUS_NUMBERS
    return [
        access("read", "pcie-root-port", 0, 0x1C, 0, 0x0, 0x1B36),
        access("write", "pcie-root-port", 0, 0x1C, 0, numbers, 0x040100),
        access("read", "x3130-upstream", 1, 0, 0, 0x0, 0x104C),
        access("write", "x3130-upstream", 1, 0, 0, numbers, 0x040201),
        access("read", "xio3130-downstream", 2, 0, 0, 0x0, 0x104C),
        access("write", "xio3130-downstream", 2, 0, 0, numbers, 0x030302),
        access("read", "e1000e", 3, 0, 0, 0x0, 0x8086),
        access("write", "e1000e", 3, 0, 0, 0xE0, 0x1),
        access("read", "xio3130-downstream", 2, 1, 0, 0x0, 0x104C),
        access("write", "xio3130-downstream", 2, 1, 0, numbers, 0x040402),
        access("read", "virtio-rng-pci", 4, 0, 0, 0x0, 0x1AF4),
        access("write", "xio3130-downstream", 2, 1, 0, numbers, 0),
        access("write", "xio3130-downstream", 2, 0, 0, numbers, 0),
        access("write", "x3130-upstream", 1, 0, 0, numbers, 0),
        access("write", "pcie-root-port", 0, 0x1C, 0, numbers, 0),
    ]


class Run:
    name = "one-entry"
    one_entry = True
    args = types.SimpleNamespace(machine=run_ovmf.machine_arguments())
    serial = run_ovmf.APP_PREFIX + " entering S3"
    debug = run_ovmf.STUB_REPORT

    def __init__(self):
        self.at_suspend, self.after = copy.deepcopy(AT_SUSPEND), copy.deepcopy(AFTER)
        self.cursor = 0x38
        self.segments = [[], walk()]


def landed_below_the_other_port(run):
    # Bus 3 routed below 1c.1, as when that port keeps bus 3 from the
    # firmware: the access carries bus 3, inside the entry's range.
    run.segments[1][6]["dev"] = "virtio-serial-pci"


def wrote_the_lpc_bridge(run):
    run.segments[1].insert(3, access("write", "ICH9-LPC", 0, 0x1F, 0, 0x44, 0x80))


def wrote_a_bus_outside(run):
    run.segments[1].insert(3, access("write", "e1000e", 6, 0, 0, 0x4, 0x6))


def skipped_an_endpoint(run):
    del run.segments[1][10]


def kept_bus_numbers(run):
    del run.segments[1][11]


def qemu_kept_numbers(run):
    run.after["1c.0"]["numbers"] = (0, 1, 4)


def touched_hardware_on_the_normal_boot(run):
    run.segments[0] = [access("read", "pcie-root-port", 0, 0x1C, 0, 0x0, 0x1B36)]


def left_the_cursor(run):
    run.cursor = 0x8


def no_stub(run):
    run.debug = ""


CASES = [
    # (name, fault, fragment of the check that must fail; None: all pass)
    ("the walk as the module makes it", None, None),
    ("an access in the entry's bus range reached the device below 1c.1", landed_below_the_other_port,
     "every access below a root port reached the function QEMU has"),
    ("a write to the LPC bridge", wrote_the_lpc_bridge, "writes only to root ports"),
    ("a write to bus 6", wrote_a_bus_outside, "writes only to root ports"),
    ("an endpoint the walk did not reach", skipped_an_endpoint, "the walk reaches all 5 functions below 1c.0"),
    ("a downstream port left numbered", kept_bus_numbers, "is left with no bus numbers"),
    ("QEMU still reports numbers after the resume", qemu_kept_numbers, "QEMU reports no bus numbers"),
    ("a configuration access on the normal boot", touched_hardware_on_the_normal_boot,
     "normal boot: the PEIM made no configuration access"),
    ("the cursor not moved on", left_the_cursor, "cursor 0x8 after the resume (expected 0x38)"),
    ("no report from the waking stub", no_stub, "the resume ended in the waking stub"),
]

ENTRIES = [{"offset": 8, "type": q35.PORT_PM, "port": (0, 0x1C, 0), "buses": (1, 4)}]
TABLE_SIZE = 0x78


def main():
    failures = 0
    for name, fault, fragment in CASES:
        run = Run()
        if fault:
            fault(run)
        checks, said = q35.Checks(), io.StringIO()
        with contextlib.redirect_stdout(said):
            run_ovmf.check_run(run, ENTRIES, TABLE_SIZE, checks)
        failed = [line for line in said.getvalue().splitlines() if line.startswith("FAILED")]
        ok = not failed if fragment is None else any(fragment in line for line in failed)
        print(("ok      " if ok else "FAILED  ") + name)
        if not ok:
            print(said.getvalue())
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
