"""Checks that hold for any machine and any script."""

from q35_layout import *  # noqa: F401,F403
from trace_reader import peek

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


