"""The power-management walk a type-2 entry makes, worked out from the
functions the harness reported, and the entry's port and buses."""

from q35_layout import *  # noqa: F401,F403
from routing import root_prefix
from trace_reader import peek


def port_path(bus, device, function):
    """A root port as the harness's paths name it: dd.f on bus 0, bb:dd.f elsewhere."""
    return f"{root_prefix(bus)}{device:02x}.{function:x}"


def below(path, port):
    """Whether path is the port itself or a function of its hierarchy."""
    return path == port or path.startswith(port + "/")


def numbers_of(record):
    """(secondary, subordinate) of a bridge's register 0x18 as a record reports it."""
    value = record.get("busnum", 0)
    return (value >> PCI_SECONDARY_BUS_SHIFT) & PCI_BUS_NUMBER_MASK, \
        (value >> PCI_SUBORDINATE_BUS_SHIFT) & PCI_BUS_NUMBER_MASK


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
    ends the bus with EFI_NOT_FOUND. A bridge with numbers of its own is
    followed to its secondary bus and never renumbered (nothing below it is
    visited when that bus is not above its own); a bridge without numbers
    gets bus + 1 and the root port's subordinate number while the walk is
    below it, unless that number is not above its bus (EFI_OUT_OF_RESOURCES).
    functions: the records of the pass ({path: record}, with busnum)."""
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
                if f.get("class") != PCI_BASE_CLASS_BRIDGE:
                    continue
                kept, _ = numbers_of(f)
                if kept > bus:
                    walk(f["path"], kept)
                elif kept == 0:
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


def entry_port(run, offset):
    payload = run.payload(offset)
    return port_path(*(peek(run.memory, payload + i, 1) for i in range(3)))


def entry_buses(run, entry):
    """The buses a type-1 or type-2 entry lends its root port."""
    payload = run.payload(entry["offset"])
    if entry["type"] == DOWNSTREAM_INIT:
        return peek(run.memory, payload + 3, 1), peek(run.memory, payload + 4, 1)
    return peek(run.memory, payload + 0x10, 1), peek(run.memory, payload + 0x11, 1)


def before_records(run, pass_name):
    """Every function as the harness reported it before the replay of a pass."""
    return run.functions("wake" if pass_name == "wake" else "facts")


def walk_of_entry(run, offset, pass_name="boot"):
    """The walk a power-management entry at offset makes on what QEMU
    reported: below the port's own numbers when it keeps them, else below the
    entry's temporary ones."""
    port = entry_port(run, offset)
    secondary, subordinate = entry_buses(run, {"offset": offset, "type": PORT_PM})
    records = before_records(run, pass_name)
    root = run.functions("facts").get(port)
    if root is None or not root.get("cap"):
        return port, root, [], [], [], None, secondary, subordinate
    kept_secondary, kept_subordinate = numbers_of(records.get(port, {}))
    if kept_secondary != 0:
        secondary, subordinate = kept_secondary, kept_subordinate
    present = secondary != 0 and run.functions("facts").get(port, {}).get("slotsta", 0) & SLOT_STATUS_PRESENCE_DETECT
    if not present:
        return port, root, [], [], [], None, secondary, subordinate
    visited, looked_at, bridges, status = walk_model(records, port, secondary, subordinate)
    return port, root, visited, looked_at, bridges, status, secondary, subordinate
