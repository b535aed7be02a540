#!/usr/bin/env python3
"""The QEMU bench's router (firmware/qemu/routing.py) on small traces: two
root ports whose buses overlap, a chain of bridges, an expander's root bus.
Each case is a trace as QEMU writes it and the function every access must
be found to have reached; a router that compared bus numbers alone would
place the overlapping access below the wrong port."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "firmware", "qemu"))
from routing import Machine, route_trace  # noqa: E402
from trace_reader import read_trace, parse_records  # noqa: E402

ROUTING_MARKER = "pci_cfg_write mch 00:00.0 @0x0 <- 0x5e5d0000"
BEGIN, END = "pci_cfg_write mch 00:00.0 @0x0 <- 0x5e5e0000", "pci_cfg_write mch 00:00.0 @0x0 <- 0x5e5f0000"


def serial(*functions, root_buses=()):
    """The harness's records: (path, header type) per function."""
    lines = [f"S3R function phase=facts entry=0 path={p} id=0x0 class=0x06 header={h:#04x} cap=0x40"
             for p, h in functions]
    lines += [f"S3R root-bus bus={b:#04x}" for b in root_buses]
    return parse_records("\n".join(lines))


# Two root ports: 1c.1 keeps bus 2 (a virtio-net below), the entry for 1c.0
# lends 1c.0 bus 2 too (an e1000e below).
TWO_PORTS = serial(("1c.0", 0x01), ("1c.0/00.0", 0x00), ("1c.1", 0x01), ("1c.1/00.0", 0x00))
# 1c.0, a switch (upstream 00.0, downstream 00.0), an endpoint.
CHAIN = serial(("1c.0", 0x01), ("1c.0/00.0", 0x01), ("1c.0/00.0/00.0", 0x01), ("1c.0/00.0/00.0/00.0", 0x00))
# A root port behind an expander host bridge, root bus 0x20.
EXPANDER = serial(("20:00.0", 0x01), ("20:00.0/00.0", 0x00), root_buses=(0x20,))

CASES = [
    # (what, machine, trace lines, {line index: path, or a list of candidates})
    ("before the routing marker nothing is placed", TWO_PORTS,
     ["pci_cfg_read pcie-root-port 00:1c.1 @0x18 -> 0x20200"], {0: []}),
    ("the overlapping bus goes where QEMU's model name says", TWO_PORTS,
     [ROUTING_MARKER,
      "pci_cfg_read pcie-root-port 00:1c.1 @0x18 -> 0x20200",
      "pci_cfg_read virtio-net-pci 02:00.0 @0x0 -> 0x10001af4",
      "pci_cfg_write pcie-root-port 00:1c.0 @0x18 <- 0x20200",
      "pci_cfg_read e1000e 02:00.0 @0x0 -> 0x10d38086",
      "pci_cfg_write pcie-root-port 00:1c.0 @0x18 <- 0x0",
      BEGIN,
      "pci_cfg_write pcie-root-port 00:1c.0 @0x18 <- 0x20200",
      "pci_cfg_write virtio-net-pci 02:00.0 @0x50 <- 0xc1",
      END],
     {2: "1c.1/00.0", 4: "1c.0/00.0", 8: "1c.1/00.0"}),
    ("the same model below both ports: the trace cannot tell", TWO_PORTS,
     [ROUTING_MARKER,
      "pci_cfg_read pcie-root-port 00:1c.1 @0x18 -> 0x20200",
      "pci_cfg_write pcie-root-port 00:1c.0 @0x18 <- 0x20200",
      "pci_cfg_read e1000e 02:00.0 @0x0 -> 0x10d38086"],
     {3: ["1c.0/00.0", "1c.1/00.0"]}),
    ("numbers followed down a chain and taken away again", CHAIN,
     [ROUTING_MARKER,
      "pci_cfg_write pcie-root-port 00:1c.0 @0x18 <- 0x50100",
      "pci_cfg_write x3130-upstream 01:00.0 @0x18 <- 0x50201",
      "pci_cfg_write xio3130-downstream 02:00.0 @0x18 <- 0x50302",
      "pci_cfg_read e1000e 03:00.0 @0x0 -> 0x10d38086",
      "pci_cfg_write xio3130-downstream 02:00.0 @0x18 <- 0x0",
      "pci_cfg_read e1000e 03:00.0 @0x0 -> 0x10d38086"],
     {4: "1c.0/00.0/00.0/00.0", 6: []}),
    ("a byte write of the secondary bus number", CHAIN,
     [ROUTING_MARKER,
      "pci_cfg_write pcie-root-port 00:1c.0 @0x19 <- 0x7",
      "pci_cfg_write pcie-root-port 00:1c.0 @0x1a <- 0x7",
      "pci_cfg_read x3130-upstream 07:00.0 @0x0 -> 0x8232104c"],
     {3: "1c.0/00.0"}),
    ("an expander's root bus and the bus below its root port", EXPANDER,
     [ROUTING_MARKER,
      "pci_cfg_read pcie-root-port 20:00.0 @0x0 -> 0xc1b36",
      "pci_cfg_write pcie-root-port 20:00.0 @0x18 <- 0x212120",
      "pci_cfg_read virtio-rng-pci 21:00.0 @0x0 -> 0x10441af4"],
     {1: "20:00.0", 3: "20:00.0/00.0"}),
]


def run_case(machine_records, lines):
    events = read_trace("\n".join(lines))
    router, _ = route_trace(events, Machine(machine_records))
    cfg = [e for e in events if e["kind"] == "cfg"]
    placed = [i for i, line in enumerate(lines) if "5e5" not in line]
    return dict(zip(placed, cfg)), router


def main():
    failures = 0
    for what, records, lines, want in CASES:
        accesses, router = run_case(records, lines)
        for index, expected in want.items():
            a = accesses[index]
            got = a["path"] if a["path"] else sorted(a["candidates"])
            ok = got == expected
            failures += not ok
            print(("ok      " if ok else "FAILED  ") + f"{what}: line {index} reaches {expected}"
                  + ("" if ok else f", got {got}"))
    # The router trusts the model names it has seen: a later access that the
    # numbers place at a function QEMU named differently shows.
    accesses, router = run_case(CHAIN, [ROUTING_MARKER, "pci_cfg_write pcie-root-port 00:1c.0 @0x18 <- 0x10100",
                                        "pci_cfg_read x3130-upstream 01:00.0 @0x0 -> 0x8232104c",
                                        "pci_cfg_read e1000e 01:00.0 @0x0 -> 0x10d38086"])
    ok = len(router.mismatches) == 1 and router.mismatches[0][1] == "1c.0/00.0"
    failures += not ok
    print(("ok      " if ok else "FAILED  ") + "a model name that differs from the one seen there before is reported")
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
