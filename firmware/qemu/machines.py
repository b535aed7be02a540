"""The QEMU machines of the bench: the base machine every run has and the
rows of the test's topologies."""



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
    {
        "name": "chain",
        "script": "chain.script.yaml",
        # 1c.0: four switches one below the other, e1000e at the bottom: ten
        # levels of functions, buses 1 to 9.
        "args": [
            "-device", "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,chassis=1,slot=1",
            *[word for level in range(4) for word in (
                "-device", f"x3130-upstream,id=up{level},bus={'rp0' if level == 0 else f'dn{level - 1}'}",
                "-device", f"xio3130-downstream,id=dn{level},bus=up{level},chassis={10 + level},slot=0")],
            *nic("e1000e", "dn3", 0),
        ],
        "memory_trace": False,
        "deepest": {"1c.0": 9},
    },
    {
        "name": "overlap",
        "script": "overlap.script.yaml",
        # 1c.0: an e1000e; 1c.1, not cleared, holds bus 2 with a
        # virtio-net-pci, which the entry for 1c.0 lends itself.
        "args": [
            "-device", "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,multifunction=on,chassis=1,slot=1",
            "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x1c.1,chassis=2,slot=2",
            *nic("e1000e", "rp0", 0),
            *nic("virtio-net-pci", "rp1", 1),
        ],
        "ports": ["1c.0"],
        "memory_trace": False,
        # Only the generic checks, which must see the walk go below the
        # other port: these kinds of failure and no others.
        "builtin": False,
        "must_fail": ["overlap", "another-port", "walk"],
        # The hardened module refuses buses another bridge of bus 0 routes:
        # no walk goes astray, the overlap is still there.
        "must_fail_hardened": ["overlap"],
    },
    {
        "name": "kept",
        "script": "kept.script.yaml",
        # 1c.0: an e1000e (cleared); 1c.1: a switch with an nvme and an
        # e1000e, keeping its numbers; 20:00.0: a root port behind an
        # expander host bridge (root bus 0x20) with a virtio-rng (cleared).
        "args": [
            "-device", "pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,multifunction=on,chassis=1,slot=1",
            "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x1c.1,chassis=2,slot=2",
            *nic("e1000e", "rp0", 0),
            "-device", "x3130-upstream,id=up0,bus=rp1",
            "-device", "xio3130-downstream,id=dn0,bus=up0,addr=0x0,chassis=4,slot=0",
            "-device", "xio3130-downstream,id=dn1,bus=up0,addr=0x1,chassis=5,slot=1",
            "-blockdev", "driver=null-co,node-name=nvm0",
            "-device", "nvme,bus=dn0,serial=s3r0002,drive=nvm0",
            *nic("e1000e", "dn1", 1),
            "-device", "pxb-pcie,id=pxb0,bus_nr=0x20,bus=pcie.0",
            "-device", "pcie-root-port,id=rp2,bus=pxb0,addr=0x0,chassis=6,slot=6",
            "-device", "virtio-rng-pci,bus=rp2",
        ],
        "ports": ["1c.0", "20:00.0"],
        "memory_trace": False,
    },
]
