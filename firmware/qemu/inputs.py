"""A run's inputs, checked before QEMU starts: the script and its table,
where the assembled image lies in the machine's RAM, the root ports to
clear and the machine's shape as QEMU's -device arguments give it. Each
fault is one line that names the input."""

import os
import re

import yaml

# Memory the harness takes (firmware/qemu/Platform.h, Harness.ld): its
# image at 1 MiB and its state at 0x280000; a table goes above.
TABLE_LOWEST = 0x300000
# The firmware's ACPI tables at the top of RAM.
FIRMWARE_TABLES_AT_TOP = 0x20000
MIB = 1 << 20
SIZE_UNITS = {"": MIB, "k": 1 << 10, "m": MIB, "g": 1 << 30, "t": 1 << 40}
ROOT_PORT_MODELS = ("pcie-root-port", "ioh3420")
EXPANDER_MODELS = ("pxb-pcie",)
ROOT_BUS_ID = "pcie.0"
PORT_WORD = re.compile(r"(?:(?P<bus>[0-9a-fA-F]{1,2}):)?(?P<device>[0-9a-fA-F]{1,2})\.(?P<function>[0-7])")
RUN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
MAX_DEVICE = 0x1F


class InputError(Exception):
    """A fault of an input, said in one line."""


def port_name(bus, device, function):
    """A root port as the harness's paths name it: dd.f on bus 0, bb:dd.f elsewhere."""
    return (f"{bus:02x}:" if bus else "") + f"{device:02x}.{function:x}"


def load_script(path):
    """The script as YAML, with a table address."""
    if not os.path.isfile(path):
        raise InputError(f"SCRIPT {path}: no such file")
    try:
        with open(path) as f:
            script = yaml.safe_load(f)
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        where = f" at line {mark.line + 1}, column {mark.column + 1}" if mark else ""
        raise InputError(f"SCRIPT {path}: not YAML{where}: {getattr(error, 'problem', None) or error}")
    if not isinstance(script, dict) or "table" not in script:
        raise InputError(f"SCRIPT {path}: no `table:` (the address the harness finds the table at)")
    if not isinstance(script["table"], int) or isinstance(script["table"], bool):
        raise InputError(f"SCRIPT {path}: `table: {script['table']}` is not an address")
    return script


def ports_of_script(script):
    """The root ports that the script's type-1 and type-2 entries name."""
    ports = []
    for entry in script.get("entries") or []:
        if isinstance(entry, dict) and entry.get("type") in ("downstream-init", "port-pm"):
            try:
                port = port_name(int(entry.get("RootPortBus", 0)), int(entry["RootPortDevice"]),
                                 int(entry["RootPortFunction"]))
            except (KeyError, TypeError, ValueError):
                continue
            if port not in ports:
                ports.append(port)
    return ports


def parse_ports(text):
    """PORTS: dd.f or bb:dd.f, comma-separated, hexadecimal."""
    ports = []
    for word in text.split(","):
        m = PORT_WORD.fullmatch(word.strip())
        if not m or int(m["device"], 16) > MAX_DEVICE:
            raise InputError(f"PORTS: {word.strip()!r} is not dd.f or bb:dd.f (hexadecimal device up to 1f, "
                             "function 0 to 7; e.g. 1c.0 or 20:00.0)")
        ports.append(port_name(int(m["bus"] or "0", 16), int(m["device"], 16), int(m["function"])))
    return ports


def ram_bytes(words):
    """The machine's RAM: the last -m of the command line."""
    size = None
    for flag, value in zip(words, words[1:]):
        if flag != "-m":
            continue
        value = value.split(",")[0]
        value = value[len("size="):] if value.startswith("size=") else value
        m = re.fullmatch(r"(\d+)([kKmMgGtT]?)[bB]?", value)
        if not m:
            raise InputError(f"QEMU_ARGS: -m {value} is not a memory size")
        size = int(m[1]) * SIZE_UNITS[m[2].lower()]
    return size


def check_placement(path, memory, ram):
    """The table and its records lie in RAM the harness leaves free."""
    if not memory:
        raise InputError(f"SCRIPT {path}: the assembled image holds no bytes")
    low, high = min(memory), max(memory) + 1
    if low < TABLE_LOWEST:
        raise InputError(f"SCRIPT {path}: the table or a record at {low:#x} lies in the harness's memory "
                         f"(its image at 0x100000, its state at 0x280000): place it at {TABLE_LOWEST:#x} or above")
    top = ram - FIRMWARE_TABLES_AT_TOP
    if high > top:
        raise InputError(f"SCRIPT {path}: the image ends at {high:#x}, beyond the machine's free RAM (up to "
                         f"{top:#x} with {ram // MIB} MiB): give QEMU more with -m")


def device_options(words):
    """Each -device as (model, {option: value})."""
    devices = []
    for flag, value in zip(words, words[1:]):
        if flag == "-device":
            model, *options = value.split(",")
            devices.append((model, dict(o.split("=", 1) for o in options if "=" in o)))
    return devices


def parse_addr(text):
    """QEMU's addr=slot[.function], hexadecimal."""
    slot, _, function = text.partition(".")
    return int(slot, 16), int(function or "0", 16)


def machine_root_ports(words):
    """The root ports the arguments place, as port names; None when one of
    them has no address QEMU would keep (QEMU then picks the slot)."""
    buses = {ROOT_BUS_ID: 0}
    devices = device_options(words)
    for model, options in devices:
        if model in EXPANDER_MODELS and "id" in options:
            buses[options["id"]] = int(options.get("bus_nr", "0"), 0)
    ports = set()
    for model, options in devices:
        if model not in ROOT_PORT_MODELS:
            continue
        bus = buses.get(options.get("bus", ROOT_BUS_ID))
        if bus is None or "addr" not in options:
            return None
        try:
            ports.add(port_name(bus, *parse_addr(options["addr"])))
        except ValueError:
            return None
    return ports


def check_ports(ports, words):
    """Each port to clear is a root port the arguments place."""
    known = machine_root_ports(words)
    if known is None:
        return
    for port in ports:
        if port not in known:
            raise InputError(f"PORTS: {port} is not a root port of the machine (its root ports: "
                             f"{', '.join(sorted(known)) or 'none'})")


def check_run_name(name):
    if not RUN_NAME.fullmatch(name):
        raise InputError(f"RUN: {name!r} is not a directory name (letters, digits, '.', '_', '-')")
