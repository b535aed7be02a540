#!/usr/bin/env python3
"""Boots the module's freestanding build on QEMU's q35 machine and checks
what it did to the emulated hardware.

A script in the replay tool's YAML format is assembled with `s3replay asm`
into a hex-record image, which QEMU's generic loader puts into memory. The
harness image (s3resume-qemu.elf) takes the table's address and the root
ports to clear from its command line, replays the table through the
platform's resume caller (RunResumeScript, one entry per call of the
module's entry point) before a suspend to S3 and again after the wake, and reports every status
and the registers that matter over the serial line ("S3R <kind>
key=value ..." records). QEMU's trace of configuration accesses
(pci_cfg_read / pci_cfg_write) shows what each entry touched; the harness
brackets every call with marker writes to the host bridge's read-only
Vendor ID.

Without --script the built-in machines of the test run (TOPOLOGIES in
machines.py, one QEMU boot each, in parallel). With --script the given
script runs on the machine that --qemu-args describes, under the generic
checks alone (checks_generic.py, checks_indirect.py).

Each configuration access is judged by the function it reached: the
harness reports every function with its path of bridges and writes a
routing marker before it reads every live bus number, and routing.py
follows every bus number of the trace from there (docs/qemu.md, "Which
function an access reached").

--hardened says that the harness links the hardened module (a build with
RESUME_HARDENED, docs/security.md), which reads what the machine decodes
before every entry: the host bridge's window register, the LPC bridge's
register block base and the headers of bus 0's functions. The checks then
expect those reads ahead of each entry's own accesses.

Exit status: 0 all checks hold, 1 a check failed, 2 bad arguments or
inputs (inputs.py: one line naming the input), 77 QEMU is not installed
(CTest reports the test as skipped).
"""

import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from q35_layout import *  # noqa: E402,F401,F403
from machines import BASE_MACHINE, TOPOLOGIES  # noqa: E402
from trace_reader import *  # noqa: E402,F401,F403
from routing import Machine, route_trace  # noqa: E402
from checks_indirect import check_indirect_entries  # noqa: E402
from inputs import (InputError, check_placement, check_ports, check_run_name, load_script,  # noqa: E402
                    parse_ports, ports_of_script, ram_bytes)
from checks_generic import *  # noqa: E402,F401,F403
from checks_builtin import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


class Run:
    """One QEMU boot: its inputs, its serial records and its trace."""

    def __init__(self, spec, workdir, hardened):
        self.name, self.script_path, self.qemu_args = spec["name"], spec["script_path"], spec["qemu_args"]
        self.ports, self.ports_given = spec["ports"], spec["ports_given"]
        self.memory_trace, self.builtin = spec["memory_trace"], spec["builtin"]
        self.must_fail, self.deepest = spec.get("must_fail", []), spec.get("deepest", {})
        self.workdir, self.hardened, self.script, self.report = workdir, hardened, spec["script"], {}
        self.records, self.segments, self.exit_code, self.serial, self.stderr = [], {}, None, "", ""
        self.command, self.elapsed, self.error = [], 0.0, None
        self.machine, self.router, self.numbers_at_start = Machine([]), None, {}
        self.stats = {"entries": 0, "walks": 0, "functions": 0}
        self.walked, self.unwalked = set(), {}
        self.table = int(self.script["table"])
        self.image_path = os.path.join(workdir, "script.hex")
        self.memory = {}

    def assemble(self, s3replay):
        done = subprocess.run([s3replay, "asm", "-q", "-o", self.image_path, self.script_path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            message = " ".join(done.stdout.decode(errors="replace").split())
            raise InputError(f"SCRIPT {self.script_path}: s3replay asm refuses it: {message}")
        self.memory = read_hex_image(self.image_path)

    def boot(self, qemu, kernel, timeout):
        trace_path = os.path.join(self.workdir, "pci-trace.log")
        events = ["-trace", "pci_cfg_read", "-trace", "pci_cfg_write"]
        if self.memory_trace:
            events += ["-trace", "memory_region_ops_read", "-trace", "memory_region_ops_write"]
        self.command = [qemu, *BASE_MACHINE, *self.qemu_args, *events, "-D", trace_path,
                        "-device", f"loader,file={self.image_path}",
                        "-kernel", kernel, "-append", f"table={self.table:#x} ports={','.join(self.ports)}"]
        started = time.monotonic()
        try:
            run = subprocess.run(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
            self.serial, self.stderr = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
            self.exit_code = run.returncode
        except subprocess.TimeoutExpired as expired:
            self.serial = (expired.stdout or b"").decode(errors="replace")
            self.error = f"QEMU did not finish within {timeout} s: something hangs"
        self.elapsed = time.monotonic() - started
        with open(os.path.join(self.workdir, "serial.log"), "w") as log:
            log.write(self.serial)
        self.records = parse_records(self.serial)
        self.machine = Machine(self.records)
        if os.path.exists(trace_path):
            with open(trace_path, errors="replace") as trace:
                events = read_trace(trace.read())
            self.router, self.numbers_at_start = route_trace(events, self.machine)
            self.segments = segments_of(events)

    # Views of the records.
    def of(self, kind, **match):
        return [r for r in self.records if r["kind"] == kind and all(r.get(k) == v for k, v in match.items())]

    def first(self, kind, **match):
        found = self.of(kind, **match)
        return found[0] if found else {}

    def functions(self, phase, entry=None):
        return {r["path"]: r for r in self.of("function", phase=phase)
                if entry is None or r.get("entry") == entry}

    def bridges(self, pass_name):
        """The bridges of the root buses as the harness prepared them for a pass: {path: record}."""
        wake = next((i for i, r in enumerate(self.records) if r["kind"] == "wake"), len(self.records))
        part = self.records[:wake] if pass_name == "boot" else self.records[wake:]
        return {r["path"]: r for r in part if r["kind"] == "bridge"}

    def payload(self, offset):
        return self.table + offset + HEADER



def prepare_runs(args):
    """The machines and scripts of this run, checked before QEMU starts."""
    runs = []
    if args.script:
        script = load_script(args.script)
        words = shlex.split(args.qemu_args)
        ports = parse_ports(args.ports) if args.ports else ports_of_script(script)
        if args.ports:
            check_ports(ports, words)
        runs.append({"name": "custom", "script_path": args.script, "script": script, "qemu_args": words,
                     "ports": ports, "ports_given": bool(args.ports), "memory_trace": False, "builtin": False})
        return runs
    for t in TOPOLOGIES:
        path = os.path.join(HERE, "scripts", t["script"])
        script = load_script(path)
        runs.append({"name": t["name"], "script_path": path, "script": script,
                     "qemu_args": t["args"] + shlex.split(args.qemu_args),
                     "ports": t.get("ports") or ports_of_script(script), "ports_given": "ports" in t,
                     "memory_trace": t["memory_trace"], "builtin": t.get("builtin", True),
                     "must_fail": t.get("must_fail_hardened" if args.hardened else "must_fail", t.get("must_fail", [])),
                     "deepest": t.get("deepest", {})})
    return runs


def run_directory(args):
    """One directory per run: --keep as given, else RUNS_DIR/NAME (by default
    the date, time and process), else a temporary one."""
    if args.keep:
        return args.keep
    if not args.runs_dir:
        return tempfile.mkdtemp(prefix="s3resume-qemu-")
    name = args.run_name or time.strftime("%Y%m%d-%H%M%S-") + str(os.getpid())
    check_run_name(name)
    return os.path.join(args.runs_dir, name)


def refused_to_start(run):
    """QEMU stopped before the harness printed anything: its own message says why."""
    return not run.error and run.exit_code not in (None, 33) and not run.of("start")


def judge(run, args):
    """The checks of one run; its own Checks, so that a machine built to show
    a fault can be held to the failures it must produce."""
    checks = Checks()
    print(" ".join(shlex.quote(word) for word in run.command))
    print(f"[{run.name}] QEMU ran {run.elapsed:.1f} s; serial log and trace in {run.workdir}")
    if run.error:
        checks.expect(False, f"[{run.name}] {run.error}")
        return checks
    check_generic(run, checks)
    if run.builtin:
        check_builtin(run, checks, run.report)
        for port, levels in run.deepest.items():
            depth = max((p.count("/") for p in run.functions("facts") if p.startswith(port + "/")), default=0)
            checks.expect(depth == levels, f"[{run.name}] below {port}: functions {levels} bridges down "
                                           f"(deepest {depth})")
    check_indirect_entries(run, checks, args.expect_answer)
    print(f"[{run.name}] checked {run.stats['entries']} calls, {run.stats['walks']} walks over "
          f"{run.stats['functions']} functions")
    if run.stats["walks"] == 0:
        checks.note(f"[{run.name}] no walk was checked: no power-management entry found a device below its port")
    return checks


def held_to_its_faults(run, checks):
    """A machine built to show a fault passes when exactly those kinds of failure appear."""
    want, got = set(run.must_fail), set(checks.failed_kinds)
    held = want == got
    print(("ok      " if held else "FAILED  ") + f"[{run.name}] the checks fail as this machine must: "
          f"{', '.join(sorted(want))}" + ("" if held else f" (failed: {', '.join(sorted(got)) or 'nothing'})"))
    return held


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kernel", required=True, help="harness image (s3resume-qemu.elf)")
    parser.add_argument("--s3replay", required=True, help="the replay tool, for `s3replay asm`")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per QEMU boot")
    parser.add_argument("--keep", metavar="DIR", help="keep serial logs, traces and images in DIR")
    parser.add_argument("--runs-dir", metavar="DIR", help="keep them in DIR/NAME, one directory per run")
    parser.add_argument("--run-name", metavar="NAME", help="the run's directory under --runs-dir "
                                                           "(default: date, time and process number)")
    parser.add_argument("--script", help="a script in the replay tool's YAML format (default: the built-in machines)")
    parser.add_argument("--qemu-args", default="", help="QEMU arguments that build the machine, one string")
    parser.add_argument("--ports", help="root ports to clear, dd.f or bb:dd.f, comma-separated "
                                        "(default: those the script's entries name)")
    parser.add_argument("--expect-answer", action="store_true",
                        help="fail every codec verb and sideband message that no controller answered")
    parser.add_argument("--hardened", action="store_true",
                        help="the harness links the hardened module (RESUME_HARDENED): expect its reads of bus 0 "
                             "before every entry")
    args = parser.parse_args()

    try:
        specs = prepare_runs(args)
        top = run_directory(args)
    except InputError as error:
        print(f"error: {error}")
        return 2
    qemu = shutil.which(args.qemu)
    if qemu is None:
        print(f"{args.qemu} not found: install qemu-system-x86 (scripts/install-deps.sh)")
        return 77
    prepared = []
    for spec in specs:
        workdir = os.path.join(top, spec["name"])
        os.makedirs(workdir, exist_ok=True)
        run = Run(spec, workdir, args.hardened)
        try:
            run.assemble(args.s3replay)
            check_placement(spec["script_path"], run.memory, ram_bytes(BASE_MACHINE + run.qemu_args))
        except InputError as error:
            print(f"error: {error}")
            return 2
        prepared.append(run)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(prepared)) as pool:
        list(pool.map(lambda r: r.boot(qemu, args.kernel, args.timeout), prepared))
    elapsed = time.monotonic() - started
    refused = [r for r in prepared if refused_to_start(r)]
    for run in refused:
        message = " ".join(run.stderr.split()) or f"exit code {run.exit_code}, no message"
        print(f"error: QEMU_ARGS: QEMU refused to start the [{run.name}] machine: {message}")
    if refused:
        return 2

    failures, report = 0, {}
    for run in prepared:
        run.report = report
        checks = judge(run, args)
        failures += (0 if held_to_its_faults(run, checks) else 1) if run.must_fail else checks.failures
    summary(report)
    print(f"{len(prepared)} QEMU boot(s) in {elapsed:.1f} s; "
          f"{sum(r.stats['entries'] for r in prepared)} calls, {sum(r.stats['walks'] for r in prepared)} walks over "
          f"{sum(r.stats['functions'] for r in prepared)} functions checked; {failures} failed" + (f"; logs in {top}" if args.keep or args.runs_dir else ""))
    if failures:
        for run in prepared:
            print(f"--- [{run.name}] serial ---\n" + run.serial + f"--- [{run.name}] QEMU stderr ---\n" + run.stderr)
        return 1
    if not (args.keep or args.runs_dir):
        shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
