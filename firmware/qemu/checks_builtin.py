"""Checks of the test's own machines: expectations derived from what QEMU's
registers report and from the module's rules."""

from q35_layout import *  # noqa: F401,F403
from trace_reader import peek
from checks_generic import *  # noqa: F401,F403
from checks_interfaces import check_hda_entry, check_sideband_entry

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
    port, root, visited, looked_at, bridges, walk_status, secondary, subordinate = walk_of_entry(run, e["offset"], e["pass"])
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 2, root port {port})"
    setting = peek(run.memory, payload + 4, 4)
    facts = run.functions("facts")
    before = run.functions("wake" if e["pass"] == "wake" else "facts")
    after = run.functions("after", marker)
    if run.hardened and not port_on_bus_0(port):
        # The hardened module takes only root ports on bus 0.
        checks.expect(e["status"] == EFI_SECURITY_VIOLATION,
                      f"{label}: the hardened module refuses a root port off bus 0 ({status_name(e['status'])})")
        return
    expected_status = EFI_SUCCESS if walk_status in (None, EFI_SUCCESS, EFI_NOT_FOUND) else walk_status
    checks.expect(e["status"] == expected_status,
                  f"{label}: {status_name(e['status'])}" + (f" (walk {status_name(walk_status)}, mapped to success)"
                                                             if walk_status == EFI_NOT_FOUND else ""))
    report.setdefault("statuses", {})[f"{run.name} {port}"] = (status_name(e["status"]),
                                                              status_name(walk_status) if walk_status is not None
                                                              else "no walk")
    keeps = numbers_of(before.get(port, {}))[0] != 0
    cfg = [a for a in accesses if a["kind"] == "cfg"]
    gather, apply, _ = split_walks(cfg, port, root)
    aspm = gathered_aspm(root, visited, facts, setting)
    norbe = setting == 4 and any(not facts[p].get("devcap", 0) & DEVICE_CAPABILITIES_ROLE_BASED_ERRORS
                                       for p, *_ in visited)

    # The root port's own writes, in order.
    port_writes = [a for a in cfg if a["op"] == "write" and a.get("path") == port]
    cap = root["cap"]
    # A port that keeps its numbers is walked below them and never renumbered.
    want = [] if keeps else \
        [(PCI_BUS_NUMBERS, (subordinate << PCI_SUBORDINATE_BUS_SHIFT) | (secondary << PCI_SECONDARY_BUS_SHIFT))]
    ltr = ltr_registers(run, payload) if walk_status is not None else None
    if ltr:
        want += [(ROOT_PORT_PRIVATE_400, ltr[0]), (ROOT_PORT_PRIVATE_404, ltr[1])]
    want += [(cap + PCIE_LINK_CONTROL, (before[port].get("lnkctl", 0) & LINK_CONTROL_ASPM_KEEP) | aspm),
             (ROOT_PORT_PRIVATE_D4, None)] + ([] if keeps else [(PCI_BUS_NUMBERS, 0)])
    if aspm == ASPM_L0S_AND_L1 and expected_status == EFI_SUCCESS and walk_status != EFI_NOT_FOUND:
        want += [(ROOT_PORT_PRIVATE_E8, None)]
    got = [(a["off"], a["val"]) for a in port_writes]
    same = len(got) == len(want) and all(g[0] == w[0] and (w[1] is None or g[1] == w[1]) for g, w in zip(got, want))
    checks.expect(same, f"{label}: root port writes {fmt_writes(want)}" + ("" if same else f", got {fmt_writes(got)}"))
    d4 = [a for a in port_writes if a["off"] == ROOT_PORT_PRIVATE_D4]
    d4_read = [a for a in cfg if a["op"] == "read" and a.get("path") == port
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
            f"{root_model(run, port)}: LTR registers 0x400/0x404 write {'kept' if kept else 'dropped'}")
        checks.expect(True, f"{label}: LTR registers written {ltr[0]:#x}/{ltr[1]:#x}, read back "
                            f"{rp_after.get('x400', 0):#x}/{rp_after.get('x404', 0):#x} "
                            f"({'kept' if kept else 'dropped by the model'})")
    check_link_control(run, label, port, root, before, after, port_writes, aspm, checks,
                       report)

    if walk_status is None:
        return
    # The applying walk: pre-order, every visited function's Link Control.
    resolved = resolve_paths(cfg)[len(gather) + 1:]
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
        check_link_control(run, label, path, facts[path], before, after, writes, aspm, checks,
                           report)
        if facts[path].get("class") == PCI_BASE_CLASS_BRIDGE and path not in [b[0] for b in bridges]:
            kept = [a for a in writes if a["off"] == PCI_BUS_NUMBERS]
            checks.expect(not kept, f"{label}: {path} keeps its numbers: register 0x18 not written")
        elif facts[path].get("class") == PCI_BASE_CLASS_BRIDGE:
            assigned = [a["val"] for a in writes if a["off"] == PCI_BUS_NUMBERS]
            want_bus = [(subordinate << PCI_SUBORDINATE_BUS_SHIFT) | ((bus + 1) << PCI_SECONDARY_BUS_SHIFT) | bus, 0]
            checks.expect(assigned == want_bus, f"{label}: {path} given {bus}/{bus + 1}/{subordinate} while the "
                                                f"walk is below it, then 0")
    everything = resolve_paths(cfg)
    for path in [p for p, b, d, f in looked_at if not facts[p].get("cap")]:
        walks = (everything[:len(gather)], everything[len(gather) + 1:])
        looked = [[a for a, p in part if p == path] for part in walks]
        touched = [a for part in looked for a in part if a["op"] == "write"]
        checks.expect(all(looked) and not touched, f"{label}: {path} (no PCI Express capability) looked at in "
                                                   "both walks, nothing written")


def port_on_bus_0(port):
    return ":" not in port


def root_model(run, port):
    for segment in run.segments.values():
        for a in segment:
            if a["kind"] == "cfg" and a.get("path") == port:
                return a["dev"]
    return "?"


def check_link_control(run, label, path, f, before, after, writes, aspm, checks, report):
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

