#!/usr/bin/env python3
"""The module under a real PEI core: Debian's OVMF image for QEMU's q35
(SMM, secure flash), through a real S3 resume.

Each run inserts the variable adapter, a trace marker, the PEIM under test
and a second marker into the PEI volume of the OVMF image (scripts/fv-insert.py),
boots it on q35 under TCG with the script's table in memory (`s3replay
asm`, QEMU's generic loader) and a FAT drive whose startup.nsh publishes
"VekInit" and runs the waking application (wake/): it sets the FACS waking
vector to a real-mode stub and suspends to S3 through the FADT's PM1a
control register. QMP's system_wakeup wakes the machine; the firmware's S3
path runs the PEI phase, where the core dispatches the PEIMs, and then
jumps to the stub, which reports on the debug console and powers off.

Judged from QEMU's own view: its configuration-access trace, bracketed by
the markers, for every access the PEIM under test made, and the
functions QEMU reports (query-pci) with the device types the machine's
-device arguments gave them; UEFIExtract's reading of each image. Accesses below a root port are followed through the bus numbers the
entry wrote, as QEMU routes them, to the function they reached, and that
function's device type must be the one the trace names.

Runs (in parallel):
  one-entry   the shipped module PEIM: the core dispatches it once per boot,
              it replays entry 0 on the resume and moves the cursor on by one
  runner      the resume runner PEIM: it replays every entry, the cursor ends
              back on the first entry
  runner-x64  the same in the 64-bit OVMF image, whose PEI phase is 32-bit
  rebuilt     the image rebuilt with no new files still boots to the shell
Runs other than runner-x64 use the 32-bit OVMF image.

Exit status: 0 all checks hold, 1 a check failed, 2 bad arguments, 77
QEMU, the OVMF image or the application is missing (CTest: skipped).
"""

import argparse
import concurrent.futures
import json
import os
import queue
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "firmware", "qemu"))
import run_qemu as q35  # noqa: E402  the q35 harness's trace reader, layouts and check rules

RESUME_TABLE_VARIABLE = "VekInit"
RESUME_TABLE_VARIABLE_GUID = "E6C2F70A-B604-4877-85BA-DEEC89E117EB"
TABLE_SIZE_OFFSET, NEXT_OFFSET_OFFSET = 0, 4
# The waking stub's line on the debug console (wake/s3wake_stub.S).
STUB_REPORT = "s3wake: waking vector reached"
APP_PREFIX = "s3wake:"
SHELL_COUNTDOWN = "to skip"
DEBUG_CONSOLE_PORT = 0x402
REBUILT_REPORT = "s3resume-test: rebuilt image reached the shell"

# The machine: two root ports at 1c.0 and 1c.1; below 1c.0 a switch with an
# endpoint below each of its two downstream ports, below 1c.1 an endpoint.
# Every device has its own type, so that the type QEMU's trace names shows
# which device an access reached. (qdev id, type, parent bus, properties)
TOPOLOGY = [
    ("rp0", "pcie-root-port", "pcie.0", "addr=0x1c.0,multifunction=on,chassis=1,slot=1"),
    ("rp1", "pcie-root-port", "pcie.0", "addr=0x1c.1,chassis=2,slot=2"),
    ("up0", "x3130-upstream", "rp0", ""),
    ("dn0", "xio3130-downstream", "up0", "addr=0x0,chassis=3,slot=0"),
    ("dn1", "xio3130-downstream", "up0", "addr=0x1,chassis=4,slot=1"),
    # No option ROM: the firmware must not try a network boot from it.
    ("nic0", "e1000e", "dn0", "romfile="),
    ("rng0", "virtio-rng-pci", "dn1", ""),
    ("ser0", "virtio-serial-pci", "rp1", ""),
]

MACHINE = [
    "-M", "q35,smm=on,accel=tcg", "-m", "256M", "-nodefaults", "-display", "none", "-no-reboot", "-no-shutdown",
    # OVMF's SMM build keeps its variable store behind SMM-only flash writes.
    "-global", "driver=cfi.pflash01,property=secure,value=on",
    "-global", "ICH9-LPC.disable_s3=0",
    # Without this QEMU's ports report no presence.
    "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off",
    "-debugcon", "file:{debug}", "-global", f"isa-debugcon.iobase={DEBUG_CONSOLE_PORT:#x}",
    "-serial", "stdio",
]


def machine_arguments():
    """The QEMU arguments of the test's machine."""
    words = []
    for qdev_id, kind, bus, properties in TOPOLOGY:
        words += ["-device", ",".join(p for p in (kind, f"id={qdev_id}", f"bus={bus}", properties) if p)]
    return words


def device_types(words):
    """{qdev id: device type} of the -device arguments of a machine: the
    type QEMU's trace names for an access to that device."""
    types = {}
    for option, value in zip(words, words[1:]):
        if option == "-device":
            kind, *properties = value.split(",")
            for p in properties:
                if p.startswith("id="):
                    types[p[len("id="):]] = kind
    return types


# --- QMP --------------------------------------------------------------------------------

class Qmp:
    """QEMU's machine protocol over a Unix socket: commands, and the events
    that arrive between them. A reader thread takes every message off the
    socket, so that a wait for an event can end at its deadline and the
    connection still serves the commands after it."""

    def __init__(self, path, deadline, process):
        while not os.path.exists(path):
            if process.poll() is not None:
                raise RuntimeError(f"QEMU ended with status {process.returncode} before it opened its QMP socket "
                                   "(its messages are in serial.log)")
            if time.monotonic() > deadline:
                raise TimeoutError("QEMU opened no QMP socket")
            time.sleep(0.05)
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(path)
        self.stream = self.socket.makefile("rw")
        self.messages = queue.Queue()
        self.events = []
        threading.Thread(target=self._read_all, daemon=True).start()
        self._next(deadline)  # the greeting
        self.command("qmp_capabilities")

    def _read_all(self):
        try:
            for line in self.stream:
                self.messages.put(json.loads(line))
        except (OSError, ValueError):
            pass  # QEMU went away (quit, or killed at the end of a failed run)
        self.messages.put(None)  # QEMU closed the socket

    def _next(self, deadline=None):
        timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
        try:
            message = self.messages.get(timeout=timeout)
        except queue.Empty:
            return {}
        if message is None:
            raise EOFError("QEMU closed the QMP socket")
        return message

    def command(self, name, **arguments):
        self.stream.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.stream.flush()
        deadline = time.monotonic() + 30
        while True:
            message = self._next(deadline)
            if not message:
                raise TimeoutError(f"QMP {name}: no answer within 30 s")
            if "event" in message:
                self.events.append(message)
                continue
            if "error" in message:
                raise RuntimeError(f"QMP {name}: {message['error'].get('desc')}")
            return message.get("return")

    def wait_event(self, name, deadline):
        """Waits for an event; returns it, or None at the deadline."""
        for message in self.events:
            if message["event"] == name:
                self.events.remove(message)
                return message
        while True:
            message = self._next(deadline)
            if not message:
                return None
            if message.get("event") == name:
                return message
            if "event" in message:
                self.events.append(message)

    def peek32(self, address, count):
        text = self.command("human-monitor-command", **{"command-line": f"xp /{count}wx {address:#x}"})
        return [int(word, 16) for line in text.splitlines() for word in line.split(":", 1)[1].split()]


# --- QEMU's view of the functions -------------------------------------------------------------

def functions_of(query):
    """{path: record} of every function query-pci reports, paths as the q35
    harness writes them ('1c.0/00.0/01.0'); a bridge's record carries its
    bus numbers."""
    found = {}

    def visit(devices, prefix):
        for d in devices:
            path = prefix + f"{d['slot']:02x}.{d['function']:x}"
            record = {"qdev_id": d.get("qdev_id", ""), "bus": d["bus"], "class": d["class_info"]["class"]}
            bridge = d.get("pci_bridge")
            if bridge:
                numbers = bridge["bus"]
                record["numbers"] = (numbers["number"], numbers["secondary"], numbers["subordinate"])
                visit(bridge.get("devices", []), path + "/")
            found[path] = record

    for bus in query:
        if bus["bus"] == 0:
            visit(bus["devices"], "")
    return found


# --- One run ---------------------------------------------------------------------------------

class OvmfRun:
    def __init__(self, name, args, workdir, firmware, files, suspend, one_entry=False):
        self.name, self.args, self.workdir, self.files, self.suspend = name, args, workdir, files, suspend
        self.qemu, self.code, self.vars_template, *app = firmware
        self.wake_app = app[0] if app else None
        self.one_entry = one_entry
        self.serial, self.debug, self.error = "", "", None
        self.events, self.at_suspend, self.after, self.cursor = [], {}, {}, None
        self.segments, self.elapsed, self.command = [], 0.0, []
        self.table = args.table

    def prepare(self):
        image = os.path.join(self.workdir, "OVMF_CODE.fd")
        done = subprocess.run([sys.executable, self.args.fv_insert, "--image", self.code, "-o", image,
                               *self.files], capture_output=True, text=True)
        self.insert_report = done.stdout + done.stderr
        if done.returncode != 0:
            self.error = "fv-insert failed:\n" + self.insert_report
            return False
        self.image = image
        self.parsed = self._parse_image()
        self.vars = os.path.join(self.workdir, "OVMF_VARS.fd")
        shutil.copyfile(self.vars_template, self.vars)
        drive = os.path.join(self.workdir, "drive")
        os.makedirs(drive, exist_ok=True)
        with open(os.path.join(drive, "startup.nsh"), "w", newline="\r\n") as nsh:
            nsh.write("@echo -off\n")
            if self.suspend:
                shutil.copyfile(self.wake_app, os.path.join(drive, "s3wake.efi"))
                # The table's address as the variable's 4 bytes, least
                # significant first; non-volatile, boot-service and runtime
                # access, as a recording component publishes it.
                data = self.table.to_bytes(4, "little").hex()
                nsh.write(f"setvar {RESUME_TABLE_VARIABLE} -guid {RESUME_TABLE_VARIABLE_GUID} -nv -bs -rt ={data}\n")
                nsh.write(f"fs0:\\s3wake.efi reserve={self.table:#x},{self.args.table_size:#x}\n")
            else:
                nsh.write(f"echo {REBUILT_REPORT}\n")
                nsh.write("reset -s\n")
        self.drive = drive
        return True

    def _parse_image(self):
        """UEFIExtract's reading of the image: its messages (none for an image
        it parses cleanly) and the inserted files it does not list."""
        if not self.args.uefiextract:
            return None
        done = subprocess.run([self.args.uefiextract, os.path.basename(self.image), "report"], cwd=self.workdir,
                              capture_output=True, text=True)
        report_path = self.image + ".report.txt"
        report = open(report_path, errors="replace").read() if os.path.exists(report_path) else ""
        unlisted = []
        for path in self.files:
            with open(path, "rb") as ffs:
                name = str(uuid.UUID(bytes_le=ffs.read(16))).upper()
            if name not in report:
                unlisted.append(f"{os.path.basename(path)} ({name})")
        messages = (done.stdout + done.stderr).strip()
        return messages if done.returncode == 0 else f"exit status {done.returncode}: {messages}", unlisted

    def boot(self):
        debug = os.path.join(self.workdir, "debug.log")
        trace = os.path.join(self.workdir, "pci-trace.log")
        qmp_path = os.path.join(self.workdir, "qmp.sock")
        for stale in (debug, trace, qmp_path):
            if os.path.exists(stale):
                os.unlink(stale)
        machine = [w.format(debug=debug) for w in MACHINE]
        self.command = [self.qemu, *machine,
                        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={self.image}",
                        "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
                        "-drive", f"file=fat:rw:{self.drive},format=raw,media=disk",
                        "-qmp", f"unix:{qmp_path},server=on,wait=off",
                        "-trace", "pci_cfg_read", "-trace", "pci_cfg_write", "-D", trace, *self.args.machine]
        if self.suspend:
            self.command += ["-device", f"loader,file={self.args.table_image}"]
        started = time.monotonic()
        deadline = started + self.args.timeout
        qemu = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        serial = threading.Thread(target=self._serial, args=(qemu,), daemon=True)
        serial.start()
        try:
            qmp = Qmp(qmp_path, deadline, qemu)
            if self.suspend:
                self._suspend_and_wake(qmp, deadline)
            elif not qmp.wait_event("SHUTDOWN", deadline):
                self.error = f"the rebuilt image did not reach the shell's power-off within {self.args.timeout:.0f} s"
            self.events = qmp.events
            qmp.command("quit")
            qemu.wait(timeout=10)
        except (OSError, EOFError, RuntimeError, TimeoutError, KeyError, ValueError, IndexError,
                subprocess.TimeoutExpired) as error:
            self.error = f"QEMU: {error}"
        finally:
            # Whatever went wrong, no QEMU outlives its run.
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()
        serial.join(timeout=5)
        self.elapsed = time.monotonic() - started
        with open(os.path.join(self.workdir, "serial.log"), "w") as log:
            log.write(self.serial)
        if os.path.exists(debug):
            with open(debug, errors="replace") as log:
                self.debug = log.read()
        if os.path.exists(trace):
            with open(trace, errors="replace") as log:
                self.segments = marked_segments(log.read())

    def _serial(self, qemu):
        """Collects the serial console and skips the shell's countdown with a
        key press, so that startup.nsh runs at once."""
        pressed = False
        while True:
            chunk = qemu.stdout.read1(4096)
            if not chunk:
                return
            self.serial += chunk.decode(errors="replace")
            if not pressed and SHELL_COUNTDOWN in self.serial:
                pressed = True
                try:
                    qemu.stdin.write(b" ")
                    qemu.stdin.flush()
                except OSError:
                    return

    def _suspend_and_wake(self, qmp, deadline):
        if not qmp.wait_event("SUSPEND", deadline):
            self.error = f"the machine did not suspend within {self.args.timeout:.0f} s"
            return
        self.at_suspend = functions_of(qmp.command("query-pci"))
        qmp.command("system_wakeup")
        if not qmp.wait_event("SHUTDOWN", deadline):
            self.error = f"the resume did not reach the waking stub's power-off within {self.args.timeout:.0f} s"
        self.after = functions_of(qmp.command("query-pci"))
        self.cursor = qmp.peek32(self.table + NEXT_OFFSET_OFFSET, 1)[0]


def marked_segments(text):
    """Configuration accesses between each begin marker and the next end
    marker, in trace order."""
    segments, current = [], None
    for line in text.splitlines():
        m = q35.CFG_LINE.search(line)
        if not m:
            continue
        access = {"kind": "cfg", "op": m["op"], "dev": m["dev"], "bus": int(m["bus"], 16),
                  "slot": int(m["slot"], 16), "fn": int(m["fn"], 16), "off": int(m["off"], 16),
                  "val": int(m["val"], 16)}
        if access["op"] == "write" and access["dev"] == "mch" and access["off"] == q35.PCI_VENDOR_ID:
            kind = access["val"] & q35.MARKER_KIND_MASK
            if kind == q35.MARKER_BEGIN:
                current = []
                segments.append(current)
                continue
            if kind == q35.MARKER_END:
                current = None
                continue
        if current is not None:
            current.append(access)
    return segments


# --- The table ----------------------------------------------------------------------------

def table_entries(memory, table):
    """(offset, type, root port (bus, device, function), first and last bus
    the entry numbers) of every entry, in table order."""
    size = q35.peek(memory, table + TABLE_SIZE_OFFSET, 4)
    entries, offset = [], q35.FIRST_ENTRY
    while offset + q35.HEADER <= size:
        kind = q35.peek(memory, table + offset, 4)
        payload = table + offset + q35.HEADER
        port = tuple(q35.peek(memory, payload + i, 1) for i in range(3))
        if kind == q35.DOWNSTREAM_INIT:
            buses = (q35.peek(memory, payload + 3, 1), q35.peek(memory, payload + 4, 1))
        elif kind == q35.PORT_PM:
            buses = (q35.peek(memory, payload + 0x10, 1), q35.peek(memory, payload + 0x11, 1))
        else:
            port, buses = None, None
        entries.append({"offset": offset, "type": kind, "port": port, "buses": buses})
        offset += q35.ADVANCE.get(kind, q35.HEADER)
    return entries, size


# --- Checks -------------------------------------------------------------------------------

def resolve(accesses):
    """The path of the function each access reached: the root port by its
    address on bus 0, anything below through the bus numbers written to
    the bridges on the way, as QEMU routes a configuration request."""
    owner, resolved = {}, []
    for a in accesses:
        if a["bus"] == 0:
            path = f"{a['slot']:02x}.{a['fn']:x}"
        else:
            path = f"{owner[a['bus']]}/{a['slot']:02x}.{a['fn']:x}" if a["bus"] in owner else None
        resolved.append((a, path))
        if path is not None and a["op"] == "write" and a["off"] == q35.PCI_BUS_NUMBERS:
            for bus in [b for b, p in owner.items() if p == path]:
                del owner[bus]
            secondary = (a["val"] >> q35.PCI_SECONDARY_BUS_SHIFT) & q35.PCI_BUS_NUMBER_MASK
            if secondary:
                owner[secondary] = path
    return resolved


def port_path(port):
    return f"{port[1]:02x}.{port[2]:x}"


def check_image(run, checks):
    tag = f"[{run.name}]"
    if run.parsed is None:
        checks.note(f"{tag} UEFIExtract (uefitool-cli) not found: the image was not parsed")
        return
    messages, unlisted = run.parsed
    checks.expect(not messages and not unlisted,
                  f"{tag} UEFIExtract parses the image without a message and lists the {len(run.files)} inserted files"
                  + (f" (said: {messages.splitlines()[:3]})" if messages else "")
                  + (f" (not listed: {unlisted})" if unlisted else ""))


def check_run(run, entries, size, checks):
    tag = f"[{run.name}]"
    types = device_types(run.args.machine)
    checks.expect(APP_PREFIX in run.serial and bool(run.at_suspend),
                  f"{tag} normal boot reached the shell; the application set the waking vector and suspended")
    checks.expect(STUB_REPORT in run.debug, f"{tag} the resume ended in the waking stub (debug console: "
                                            f"\"{STUB_REPORT}\")")
    checks.expect(len(run.segments) == 2, f"{tag} the core dispatched the PEIM under test on the normal boot and "
                                          f"on the resume ({len(run.segments)} marked dispatches)")
    if len(run.segments) != 2:
        return
    boot, wake = run.segments
    checks.expect(not boot, f"{tag} normal boot: the PEIM made no configuration access ({len(boot)} made)")

    # What the functions are, by QEMU: the machine the test built.
    meant = {path: types.get(f["qdev_id"]) for path, f in run.at_suspend.items()}
    unnamed = sorted(p for p in run.at_suspend if "/" in p and not meant.get(p))
    checks.expect(not unnamed, f"{tag} QEMU reports every function below the root ports with an id of the "
                               f"machine's -device arguments" + (f" (no id: {unnamed})" if unnamed else ""))

    ran = entries[:1] if run.one_entry else entries
    want = q35.expected_next(ran[0]["offset"], ran[0]["type"], size) if run.one_entry else q35.FIRST_ENTRY
    checks.expect(run.cursor == want, f"{tag} cursor {run.cursor if run.cursor is None else hex(run.cursor)} "
                                      f"after the resume (expected {want:#x})")

    ports = {port_path(e["port"]) for e in ran if e["port"] is not None}
    resolved = resolve(wake)
    writes = [(a, p) for a, p in resolved if a["op"] == "write"]
    allowed_buses = set()
    for e in ran:
        if e["buses"] and e["buses"][0]:
            allowed_buses |= set(range(e["buses"][0], e["buses"][1] + 1))
    outside = [a for a, p in writes
               if not ((a["bus"] == 0 and p in ports) or (a["bus"] != 0 and a["bus"] in allowed_buses))]
    checks.expect(not outside, f"{tag} resume: writes only to root ports {sorted(ports)} and buses "
                               f"{sorted(allowed_buses)}" + (f" (outside: {q35.describe(outside[:4])})" if outside else ""))
    below = [(a, p) for a, p in resolved if a["bus"] != 0]
    stray = [(a, p) for a, p in below
             if p is None or p.split("/")[0] not in ports or meant.get(p) != a["dev"]]
    checks.expect(not stray, f"{tag} resume: every access below a root port reached the function QEMU has at "
                             f"the path the bus numbers give, below a port of the entries"
                             + (f" (elsewhere: {[q35.describe([a]) + f' -> {p} ({meant.get(p)})' for a, p in stray[:3]]})"
                                if stray else ""))
    for path in sorted({port_path(e["port"]) for e in ran if e["type"] == q35.PORT_PM}):
        expected = {p for p in run.at_suspend if p.startswith(path + "/")}
        reached = {p for a, p in below if p in expected and meant.get(p) == a["dev"]}
        missing = sorted(expected - reached)
        checks.expect(bool(expected) and not missing,
                      f"{tag} resume: the walk reaches all {len(expected)} functions below {path}"
                      + (f" (missing {missing})" if missing else "")
                      + ("" if expected else " (QEMU reported no function below it at the suspend: the firmware "
                                             "did not number it, so the test does not know what should be reached)"))
    # Bus numbers: the last value each bridge was given in the dispatch, and
    # what QEMU reports once the resume has ended.
    last = {}
    for a, p in writes:
        if a["off"] == q35.PCI_BUS_NUMBERS and p is not None:
            last[p] = a["val"] & q35.PCI_BUS_NUMBERS_MASK
    left = sorted(p for p, value in last.items() if value)
    checks.expect(bool(last) and not left, f"{tag} resume: every bridge numbered in the dispatch is left with no "
                                           f"bus numbers ({len(last)} numbered)" + (f" (left: {left})" if left else ""))
    kept = sorted(p for p, f in run.after.items() if p.split("/")[0] in ports and any(f.get("numbers", (0, 0, 0))))
    checks.expect(bool(run.after) and not kept, f"{tag} after the resume QEMU reports no bus numbers below the "
                                                f"entries' root ports" + (f" (kept: {kept})" if kept else ""))


def check_rebuilt(run, checks):
    checks.expect(REBUILT_REPORT in run.serial and not run.error,
                  f"[{run.name}] the image rebuilt with no new files boots to the shell")


# --- Main -------------------------------------------------------------------------------------

FIRMWARE_PARTS = ("QEMU", "OVMF image", "OVMF variable store", "waking application")


def absent(firmware):
    """What of a run's QEMU, image, variable store and application is missing."""
    return [what for what, path in zip(FIRMWARE_PARTS, firmware) if not path or not os.path.exists(path)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qemu", default="qemu-system-i386")
    parser.add_argument("--code", default="/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", help="OVMF code image (SMM build)")
    parser.add_argument("--vars", default="/usr/share/OVMF/OVMF32_VARS_4M.fd", help="its variable store template")
    parser.add_argument("--wake-app", required=True, help="the waking application for that image (s3wake.efi)")
    parser.add_argument("--qemu-x64", default="qemu-system-x86_64")
    parser.add_argument("--code-x64", default="/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
                        help="the 64-bit OVMF code image (SMM build; its PEI phase is 32-bit)")
    parser.add_argument("--vars-x64", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    parser.add_argument("--wake-app-x64", help="the waking application for the 64-bit image (s3wake-x64.efi)")
    parser.add_argument("--fv-insert", required=True, help="scripts/fv-insert.py")
    parser.add_argument("--parts", required=True, help="directory of the OVMF builds of the PEIMs and the markers")
    parser.add_argument("--adapter", required=True, help="the variable adapter's firmware file")
    parser.add_argument("--s3replay", required=True)
    parser.add_argument("--uefiextract", default="UEFIExtract", help="UEFIExtract, which parses every image")
    parser.add_argument("--script", default=os.path.join(HERE, "resume.script.yaml"),
                        help="a script in the replay tool's YAML format (default: the test's)")
    parser.add_argument("--machine", help="QEMU -device arguments of another machine, one string; every PCI device "
                                          "needs an id= (default: the test's machine)")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--timeout", type=float, default=150.0, help="seconds per QEMU run")
    parser.add_argument("--runs", help="comma-separated names of the runs (default: all whose firmware is there)")
    args = parser.parse_args()
    args.machine = shlex.split(args.machine) if args.machine else machine_arguments()
    args.uefiextract = shutil.which(args.uefiextract)

    ia32 = (shutil.which(args.qemu), args.code, args.vars, args.wake_app)
    x64 = (shutil.which(args.qemu_x64), args.code_x64, args.vars_x64, args.wake_app_x64)
    part = lambda name: os.path.join(args.parts, name)  # noqa: E731
    # The PEIM under test between the two markers, after the adapter.
    under_test = lambda peim: [args.adapter, part("trace-marker-begin.ffs"), part(peim),  # noqa: E731
                               part("trace-marker-end.ffs")]
    plans = {
        "one-entry": (ia32, under_test("s3resume.ffs"), True, True),
        "runner": (ia32, under_test("s3resume-runner.ffs"), True, False),
        "runner-x64": (x64, under_test("s3resume-runner.ffs"), True, False),
        # Only boots to the shell: no waking application.
        "rebuilt": (ia32[:3], [], False, False),
    }
    present = lambda firmware: not absent(firmware)  # noqa: E731
    if args.runs:
        names = args.runs.split(",")
        unknown = [n for n in names if n not in plans]
        if unknown:
            print(f"unknown run {unknown[0]}: the runs are {', '.join(plans)}")
            return 2
    else:
        # The 64-bit image's run is added where its firmware is there; the
        # others are the test.
        names = [n for n in plans if n != "runner-x64" or present(plans[n][0])]
        if "runner-x64" not in names:
            print(f"note    [runner-x64] not run: no {', '.join(absent(plans['runner-x64'][0]))}")
    missing = {n: absent(plans[n][0]) for n in names if not present(plans[n][0])}
    if missing:
        for n, what in missing.items():
            print(f"[{n}] cannot run: no {', '.join(what)}")
        print("skipped (scripts/install-deps.sh installs qemu-system-x86, ovmf, ovmf-ia32 and gnu-efi, "
              "which builds the waking application)")
        return 77
    os.makedirs(args.workdir, exist_ok=True)
    args.table_image = os.path.join(args.workdir, "table.hex")
    done = subprocess.run([args.s3replay, "asm", "-q", "-o", args.table_image, args.script],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print("s3replay asm failed:\n" + done.stdout + done.stderr)
        return 2
    memory = q35.read_hex_image(args.table_image)
    args.table = min(memory)
    entries, size = table_entries(memory, args.table)
    args.table_size = (max(memory) - args.table + 0x1000) & ~0xFFF

    runs = []
    for name in names:
        firmware, files, suspend, one_entry = plans[name]
        workdir = os.path.join(args.workdir, name)
        os.makedirs(workdir, exist_ok=True)
        run = OvmfRun(name, args, workdir, firmware, files, suspend, one_entry)
        if not run.prepare():
            print(f"[{name}] {run.error}")
            return 2
        runs.append(run)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
        list(pool.map(OvmfRun.boot, runs))
    elapsed = time.monotonic() - started

    checks = q35.Checks()
    for run in runs:
        print(f"[{run.name}] QEMU ran {run.elapsed:.1f} s; logs, trace and image in {run.workdir}")
        for line in run.insert_report.splitlines():
            print(f"        {line}")
        if run.error:
            checks.expect(False, f"[{run.name}] {run.error}")
        check_image(run, checks)
        if run.suspend:
            check_run(run, entries, size, checks)
        else:
            check_rebuilt(run, checks)
    print(f"{len(runs)} OVMF run(s) in {elapsed:.1f} s; {checks.failures} failed")
    if checks.failures:
        for run in runs:
            print(f"--- [{run.name}] serial (last 3000 characters) ---\n" + run.serial[-3000:])
            print(f"--- [{run.name}] QEMU: " + " ".join(run.command))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
