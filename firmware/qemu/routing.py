"""Which function each configuration access in QEMU's trace reached.

QEMU's trace names a function by its model and by the bus number the
bridges above it give it at that moment; the same number may lead to
different functions over a run, or, when two bridges' numbers overlap, to
either. The router follows every bus number the trace shows (each read and
write of a bridge's register 0x18 from the harness's routing marker on)
and routes each access as a PCI Express switch does: a bus number equal to
a bridge's secondary number, or inside its secondary..subordinate range,
goes below it. The functions and bridges are those the harness reported
(`S3R function` records: path of bridges, identity), so every access gets
the path of the function it reached, or the paths it may have reached when
the numbers overlap; the model's name in the trace then picks among them.
"""

from q35_layout import *  # noqa: F401,F403

BUS_NUMBERS_SECONDARY_OFFSET, BUS_NUMBERS_SUBORDINATE_OFFSET = PCI_BUS_NUMBERS + 1, PCI_BUS_NUMBERS + 2
PCI_HEADER_LAYOUT_MASK, PCI_HEADER_LAYOUT_BRIDGE = 0x7F, 0x01


def root_prefix(bus):
    """How a path starts on a root bus: nothing on bus 0, 'bb:' on an expander's root bus."""
    return "" if bus == 0 else f"{bus:02x}:"


def function_name(slot, fn):
    return f"{slot:02x}.{fn:x}"


def parent_of(path):
    """The bus a path's function sits on: ('root', bus) or ('bridge', path of the bridge)."""
    if "/" in path:
        return ("bridge", path.rsplit("/", 1)[0])
    return ("root", int(path.split(":")[0], 16) if ":" in path else 0)


class Machine:
    """The machine as the harness reported it: root buses, every function by
    its path, which of them are bridges."""

    def __init__(self, records):
        self.root_buses = {0} | {r["bus"] for r in records if r["kind"] == "root-bus"}
        self.functions = {}
        for r in records:
            if r["kind"] == "function" and isinstance(r.get("path"), str):
                self.functions.setdefault(r["path"], r)
        self.bridges = {p for p, f in self.functions.items()
                        if f.get("header", 0) & PCI_HEADER_LAYOUT_MASK == PCI_HEADER_LAYOUT_BRIDGE}
        self.children = {}
        for path in self.bridges:
            self.children.setdefault(parent_of(path), []).append(path)


class Router:
    """Bus numbers as the trace shows them, and the route of each access."""

    def __init__(self, machine):
        self.machine = machine
        self.numbers = {}       # bridge path -> (secondary, subordinate)
        self.names = {}         # path -> QEMU model name, from accesses that could go one way only
        self.mismatches = []    # (access, path, name seen before)
        self.started = False

    def reset(self):
        """The harness's routing marker: from here every live number is read again."""
        self.numbers = {}
        self.started = True

    def buses_below(self, parent, bus):
        """Bus nodes with number `bus` reachable from the node `parent`."""
        found = []
        for bridge in self.machine.children.get(parent, []):
            secondary, subordinate = self.numbers.get(bridge, (0, 0))
            if secondary == 0:
                continue
            if secondary == bus:
                found.append(("bridge", bridge))
            elif secondary < bus <= subordinate:
                found += self.buses_below(("bridge", bridge), bus)
        return found

    def candidates(self, bus, slot, fn):
        if bus in self.machine.root_buses:
            nodes = [("root", bus)]
        else:
            nodes = []
            for root in sorted(self.machine.root_buses):
                nodes += self.buses_below(("root", root), bus)
        paths = []
        for kind, where in nodes:
            path = (root_prefix(where) if kind == "root" else where + "/") + function_name(slot, fn)
            if kind == "root" or path in self.machine.functions:
                paths.append(path)
        return paths

    def route(self, access):
        """Sets access['path'] (None when the trace cannot tell) and access['candidates']."""
        if not self.started:
            access["path"], access["candidates"] = None, []
            return
        paths = self.candidates(access["bus"], access["slot"], access["fn"])
        if len(paths) > 1:
            # A function QEMU named as another model before is not the one
            # this access reached.
            fitting = [p for p in paths if self.names.get(p, access["dev"]) == access["dev"]]
            paths = fitting or paths
        access["candidates"] = paths
        access["path"] = paths[0] if len(paths) == 1 else None
        path = access["path"]
        if path is None:
            return
        known = self.names.setdefault(path, access["dev"])
        if known != access["dev"]:
            self.mismatches.append((access, path, known))
        if path in self.machine.bridges:
            self.follow_numbers(path, access)

    def follow_numbers(self, path, access):
        secondary, subordinate = self.numbers.get(path, (0, 0))
        value = access["val"]
        if access["off"] == PCI_BUS_NUMBERS:
            secondary = (value >> PCI_SECONDARY_BUS_SHIFT) & PCI_BUS_NUMBER_MASK
            subordinate = (value >> PCI_SUBORDINATE_BUS_SHIFT) & PCI_BUS_NUMBER_MASK
        elif access["off"] == BUS_NUMBERS_SECONDARY_OFFSET:
            secondary = value & PCI_BUS_NUMBER_MASK
        elif access["off"] == BUS_NUMBERS_SUBORDINATE_OFFSET:
            subordinate = value & PCI_BUS_NUMBER_MASK
        else:
            return
        self.numbers[path] = (secondary, subordinate)

    def live_ranges(self):
        """Every numbered bridge of a root bus: {path: (secondary, subordinate)}."""
        return {p: n for p, n in self.numbers.items() if "/" not in p and n[0] != 0}


def route_trace(events, machine):
    """Routes every configuration access of the trace in order; returns the
    router, and the live numbers of the root buses' bridges at each call's
    start marker ({marker number: {path: (secondary, subordinate)}})."""
    router, at_start = Router(machine), {}
    for a in events:
        if a["kind"] == "marker":
            if a["marker"] == "routing":
                router.reset()
            elif a["marker"] == "begin":
                at_start[a["index"]] = router.live_ranges()
            continue
        if a["kind"] == "cfg":
            router.route(a)
    return router, at_start
