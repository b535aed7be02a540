"""Checks that hold for any machine and any script."""

from q35_layout import *  # noqa: F401,F403
from trace_reader import peek
from walks import *  # noqa: F401,F403


class Checks:
    """Prints each check; counts failures by kind, so that a machine built to
    show a fault can say which failures it must produce."""

    def __init__(self):
        self.failures = 0
        self.failed_kinds = {}
        self.notes = []

    def expect(self, condition, what, kind="other"):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            self.failures += 1
            self.failed_kinds[kind] = self.failed_kinds.get(kind, 0) + 1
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
    limits = {(r.get("reason"), r.get("path", "?"), r.get("buses")) for r in run.of("limit")}
    for reason, path, buses in sorted(limits):
        checks.expect(False, f"{tag} the harness's walk stopped at {path}: {reason} (the limit of {buses} buses: "
                             "nothing below it was reported or checked)", kind="limit")
    check_named_ports(run, checks)
    check_routing(run, checks)
    for name, marker in passes:
        check_bridges_before(run, name, checks)
        check_pass_generic(run, name, marker, checks)
    check_unwalked_ports(run, checks)


def check_named_ports(run, checks):
    """Every port the harness was told to clear is a root port of the machine."""
    tag = f"[{run.name}]"
    for kind, why in (("absent-port", "is not in the machine"), ("named-not-bridge", "is not a bridge")):
        for r in run.of(kind)[:len(run.ports)]:
            port = port_path(r["bus"], r["device"], r["function"])
            if run.ports_given:
                checks.expect(False, f"{tag} PORTS names {port}, which {why}", kind="ports")
            else:
                checks.note(f"{tag} root port {port} named by the script {why}: its entries reach nothing")
    facts = run.functions("facts")
    for port in run.ports:
        f = facts.get(port)
        if f is None:
            continue
        port_type = (f.get("pcie-caps", 0) >> PCIE_CAPABILITIES_PORT_TYPE_SHIFT) & PCIE_CAPABILITIES_PORT_TYPE_MASK
        checks.expect(f.get("cap") and port_type == PCIE_PORT_TYPE_ROOT_PORT,
                      f"{tag} {port} ({f['id']:#010x}) is a root port (Device/Port Type {port_type})", kind="ports")


def check_routing(run, checks):
    """The model names in QEMU's trace agree with where the bus numbers lead."""
    mismatches = run.router.mismatches if run.router else []
    checks.expect(not mismatches, f"[{run.name}] every access the bus numbers route to one function names the "
                                  "model the harness found there"
                  + "".join(f" ({a['dev']} {a['bus']:02x}:{a['slot']:02x}.{a['fn']:x} routed to {p}, "
                            f"where QEMU named {known})" for a, p, known in mismatches[:3]), kind="routing")


def check_bridges_before(run, name, checks):
    """Below a cleared port nothing has bus numbers; any other bridge of a
    root bus keeps what the boot firmware gave it."""
    tag = f"[{run.name}] {name}:"
    records = before_records(run, name)
    for path, bridge in sorted(run.bridges(name).items()):
        if bridge.get("state") == "kept":
            secondary, subordinate = numbers_of(bridge)
            below_it = sum(1 for p in records if p.startswith(path + "/"))
            checks.note(f"{tag} {path} is not in PORTS and keeps "
                        + (f"buses {secondary}..{subordinate} ({below_it} functions below): entries for it are "
                           "judged by the rules for kept numbers" if secondary else
                           f"no bus numbers ({below_it} functions below): entries for it lend their own"))
            continue
        numbered = [p for p, f in records.items() if below(p, path) and f.get("busnum", 0) & PCI_BUS_NUMBERS_MASK]
        checks.expect(not numbered, f"{tag} {path} and every bridge below it: no bus numbers before the replay"
                      + (f" (numbered: {numbered[:4]})" if numbered else ""), kind="numbers")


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
    run.stats["entries"] += len(entries)
    before = before_records(run, name)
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
        changed = [p for p, f in after.items() if "busnum" in f and f["busnum"] & PCI_BUS_NUMBERS_MASK
                   != before.get(p, {}).get("busnum", 0) & PCI_BUS_NUMBERS_MASK]
        checks.expect(not changed, f"{label}: every bridge's bits 23:0 of 0x18 read as before the replay afterwards "
                                   "(0 below the cleared ports, the kept numbers elsewhere)"
                      + (f" (changed: {changed[:4]})" if changed else ""), kind="numbers")
        check_write_bounds(run, e, run.segments.get(key, []), label, checks, key, name)


def describe(accesses):
    return ", ".join(f"{a['dev']} {a['bus']:02x}:{a['slot']:02x}.{a['fn']:x} @{a['off']:#x}"
                     + (f"<-{a['val']:#x}" if a["op"] == "write" else "")
                     + (f" ({a['path']})" if a.get("path") else
                        (f" (one of {', '.join(a['candidates'])})" if a.get("candidates") else ""))
                     for a in accesses)


def check_write_bounds(run, entry, accesses, label, checks, key, pass_name):
    """Configuration writes of an entry only reach its root port's hierarchy,
    at the buses the numbering gives it; temporary numbers overlap no live bus."""
    writes = [a for a in accesses if a["kind"] == "cfg" and a["op"] == "write"]
    kind = entry["type"]
    if kind not in (DOWNSTREAM_INIT, PORT_PM) or not entry_runs(entry["offset"], kind, entry["size"]):
        checks.expect(not writes, f"{label}: no configuration write" + (f" (made {len(writes)})" if writes else ""),
                      kind="writes")
        return
    port = entry_port(run, entry["offset"])
    secondary, subordinate = entry_buses(run, entry)
    live = run.numbers_at_start.get(key, {})
    own = live.get(port) if kind == PORT_PM else None
    elsewhere = [a for a in writes if a.get("path") and not below(a["path"], port)]
    unplaced = [a for a in writes if not a.get("path")]
    checks.expect(not elsewhere and not unplaced,
                  f"{label}: writes only to root port {port} and the functions below it"
                  + (f" (to devices of another port: {describe(elsewhere[:3])})" if elsewhere else "")
                  + (f" (the trace cannot place: {describe(unplaced[:3])})" if unplaced else ""),
                  kind="another-port" if elsewhere else "unplaced")
    low, high = own if own else (secondary, subordinate)
    off_range = [a for a in writes if a.get("path") and a["path"] != port and below(a["path"], port)
                 and not low <= a["bus"] <= high]
    checks.expect(not off_range, f"{label}: below {port} writes only at buses {low}..{high} "
                                 + ("(the numbers it keeps)" if own else "(the entry's temporary numbers)")
                  + (f" (outside: {describe(off_range[:3])})" if off_range else ""), kind="buses")
    if own:
        renumbered = [a for a in writes if a.get("path") == port and a["off"] == PCI_BUS_NUMBERS]
        checks.expect(not renumbered, f"{label}: {port} keeps buses {own[0]}..{own[1]}: its register 0x18 is not "
                                      "written" + (f" ({describe(renumbered)})" if renumbered else ""), kind="kept")
    elif secondary != 0:
        overlapping = {q: n for q, n in sorted(live.items())
                       if q != port and n[0] <= subordinate and secondary <= n[1]}
        functions = run.functions("facts")
        populated = {q for q in overlapping if any(p.startswith(q + "/") for p in functions)}
        clash = [f"buses {n[0]}..{n[1]} of {q}, which keeps them with functions below"
                 for q, n in overlapping.items() if q in populated]
        clash += [f"root bus {r:#04x}" for r in sorted(run.machine.root_buses) if secondary <= r <= subordinate]
        checks.expect(not clash, f"{label}: temporary buses {secondary}..{subordinate} of {port} overlap no live bus "
                                 "with functions on it" + (f" (they overlap {', '.join(clash)})" if clash else ""),
                      kind="overlap")
        for q, n in overlapping.items():
            if q not in populated:
                checks.note(f"{label}: temporary buses {secondary}..{subordinate} of {port} overlap buses "
                            f"{n[0]}..{n[1]} of {q}, which keeps them with nothing below: the walk checks say "
                            "where its accesses went")
    if kind == PORT_PM:
        check_walk_reach(run, entry, accesses, label, checks, pass_name)


def split_walks(accesses, port, root):
    """Accesses before and after the root port's own Link Control write,
    which sits between the gathering walk and the applying walk."""
    link_control = root.get("cap", 0) + PCIE_LINK_CONTROL
    for i, a in enumerate(accesses):
        if a["kind"] == "cfg" and a["op"] == "write" and a.get("path") == port and a["off"] == link_control:
            return accesses[:i], accesses[i + 1:], a
    return accesses, [], None


def resolve_paths(cfg):
    """Each access with the path of the function it reached (None: the trace cannot tell)."""
    return [(a, a.get("path")) for a in cfg]


def below_root_bus(a):
    """An access that went below a bridge of a root bus (or that the trace cannot place)."""
    return not a.get("path") or "/" in a["path"]


def check_walk_reach(run, entry, accesses, label, checks, pass_name):
    """Both walks reach every function below the port at the bus the numbering
    gives it, and write only what a power-management entry may write."""
    port, root, visited, looked_at, bridges, status, secondary, subordinate = \
        walk_of_entry(run, entry["offset"], pass_name)
    if root is None:
        checks.note(f"{label}: {port} is not a function the harness found: no walk checked")
        run.unwalked.setdefault(port, "the harness found no function there")
        return
    cfg = [a for a in accesses if a["kind"] == "cfg"]
    gather, apply, _ = split_walks(cfg, port, root)
    if run.hardened and entry["status"] == EFI_SECURITY_VIOLATION:
        # The hardened module takes a port's buses only when they are the
        # port's own: a root port on bus 0 and buses no other bridge routes.
        touched = [a for a in cfg if below_root_bus(a) or a["op"] == "write"]
        checks.expect(not touched, f"{label}: the hardened module refuses the entry's addresses: no walk, nothing "
                                   "written" + (f" (but: {describe(touched[:3])})" if touched else ""), kind="refused")
        run.unwalked.setdefault(port, "the hardened module refuses its entry")
        return
    if status is None:
        deeper = [a for a in cfg if below_root_bus(a)]
        checks.expect(not deeper, f"{label}: no device present below {port}, no walk "
                                  f"({len(deeper)} accesses below the port)", kind="walk")
        run.unwalked.setdefault(port, "its slot reports no device present" if secondary else
                                "the entry lends it no buses")
        return
    expected = {path: bus for path, bus, dev, fn in looked_at}
    for name, part in (("gathering", gather), ("applying", apply)):
        seen = {a["path"] for a in part if a.get("path") in expected and a["bus"] == expected[a["path"]]}
        missing = [p for p in expected if p not in seen]
        stray = [a for a in part if below_root_bus(a) and (a.get("path") not in expected
                                                          or a["bus"] != expected[a["path"]])]
        checks.expect(not missing and not stray,
                      f"{label}: {name} walk reaches all {len(expected)} functions below {port} at their buses"
                      + (f" (missing {missing})" if missing else "") + (f" (elsewhere: {describe(stray[:3])})"
                                                                       if stray else ""), kind="walk")
        run.stats["walks"] += 1
        run.stats["functions"] += len(expected)
    run.walked.add(port)
    facts = run.functions("facts")
    bad = [a for a in cfg if a["op"] == "write"
           and (a.get("path") not in facts or a["off"] not in allowed_writes(facts[a["path"]], a["path"] == port))]
    checks.expect(not bad, f"{label}: writes only registers a power-management entry may write"
                  + (f" (also: {describe(bad[:4])})" if bad else ""), kind="writes")
    policy = [a for a in gather if a["op"] == "write" and below_root_bus(a) and a["off"] != PCI_BUS_NUMBERS]
    checks.expect(not policy, f"{label}: the gathering walk writes only bridges' bus numbers"
                  + (f" (also: {describe(policy[:4])})" if policy else ""), kind="writes")


def check_unwalked_ports(run, checks):
    """Every bridge of a root bus with functions below it gets its walk
    checks, or a line that says why not."""
    facts = run.functions("facts")
    for path in sorted(run.bridges("boot")):
        count = sum(1 for p in facts if p.startswith(path + "/"))
        if count == 0 or path in run.walked:
            continue
        why = run.unwalked.get(path, "no power-management entry names it")
        checks.note(f"[{run.name}] {path}: {count} functions below, no walk checked: {why}")
