#!/usr/bin/env python3
"""The figures the documents state about the build, against what the build
prints. Each check finds its figures by the sentence that carries them, so
a sentence rewritten without its figure fails here too and names the file.

  firmware   footprint and stack of the default and the hardened firmware
             (scripts/firmware-report.sh) in README.md, docs/integration.md
             and docs/security.md
  fuzz       the number of fuzz targets: fuzz/CMakeLists.txt, the ones
             scripts/fuzz-run.sh runs, and every count the documents give
  trace      the trace-collapse line counts of docs/s3replay.md, from the
             replay tool on the bundled laptop example
  accesses   the accesses per entry of docs/security.md, from the
             EntryAccessCounts suite of both test programs
  measured   figures that depend on the machine (rates, times, memory):
             each names the command that prints it and the date it was taken
"""

import argparse
import math
import pathlib
import re
import subprocess
import sys

NUMBER = r"(\d[\d ,]*\d|\d)"
WORDS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8}
DATE = re.compile(r"\b20\d\d-\d\d-\d\d\b")


def number(text):
    return int(re.sub(r"[ ,]", "", text))


class Checker:
    def __init__(self, source):
        self.source = source
        self.failures = 0

    def text(self, relative):
        return (self.source / relative).read_text()

    def expect(self, relative, pattern, expected, what):
        """Every match of pattern in the file states `expected` (a tuple of the
        groups' numbers); at least one match must exist."""
        matches = list(re.finditer(pattern, self.text(relative), re.S))
        if not matches:
            self.fail(f"{relative}: no sentence states {what} (pattern {pattern!r})")
            return
        for m in matches:
            stated = tuple(number(g) for g in m.groups())
            if stated != expected:
                line = self.text(relative).count("\n", 0, m.start()) + 1
                self.fail(f"{relative}:{line}: {what}: the document says {stated}, the build gives {expected}")
            else:
                print(f"ok      {relative}: {what} {expected}")

    def fail(self, message):
        print(f"FAILED  {message}")
        self.failures += 1


# --- firmware footprint and stack ---------------------------------------------

def firmware_report(source, firmware_dir):
    out = subprocess.run(["bash", str(source / "scripts/firmware-report.sh"), str(firmware_dir)], check=True,
                         capture_output=True, text=True).stdout
    figures = {}
    m = re.search(r"Linked module footprint: code (\d+) bytes, data (\d+) bytes", out)
    figures["code"], figures["data"] = int(m[1]), int(m[2])
    figures["stack"] = int(re.search(r"Worst-case stack from \S+: (\d+) bytes", out)[1])
    for name, key in (("WalkBus", "walk"), ("ConfigureDownstreamBus", "bringup")):
        m = re.search(name + r" adds (\d+) bytes per further level of bridges; (\d+) bytes at 255 levels", out)
        figures[key], figures[key + "_255"] = int(m[1]), int(m[2])
    figures["caller"] = int(re.search(r"\n  stack: RunResumeScript (\d+) bytes", out)[1])
    return figures


def build_other_firmware(source, work, hardened, jobs):
    subprocess.run(["cmake", "-S", str(source), "-B", str(work), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DRESUME_BUILD_TESTS=OFF", f"-DRESUME_HARDENED={'ON' if hardened else 'OFF'}"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(work), "-j", str(jobs), "--target", "firmware"], check=True,
                   stdout=subprocess.DEVNULL)
    return work / "firmware"


def check_firmware(c, args):
    own = firmware_report(c.source, args.firmware_dir)
    other_dir = build_other_firmware(c.source, args.work_dir, not args.hardened, args.jobs)
    other = firmware_report(c.source, other_dir)
    default, hardened = (other, own) if args.hardened else (own, other)
    kib = math.ceil(max(default["walk_255"], default["bringup_255"]) / 1024)
    n = NUMBER

    c.expect("README.md", rf"At the time of writing: {n} bytes for the deepest chain", (default["stack"],),
             "worst-case stack, one level of each recursion")
    c.expect("README.md", rf"each further level of the walk adds {n} bytes\s+\({n} bytes at 255 levels\)",
             (default["walk"], default["walk_255"]), "stack of a further level of the walk")
    c.expect("README.md", rf"each further level of the bring-up {n} bytes\s+\({n} bytes at 255 levels\)",
             (default["bringup"], default["bringup_255"]), "stack of a further level of the bring-up")
    c.expect("README.md", rf"an entry needs at most about {n} KiB", (kib,), "stack an entry needs, rounded up")
    c.expect("README.md", rf"The linked image is {n} bytes of\s+code and {n} bytes of data",
             (default["code"], default["data"]), "code and data of the image")
    c.expect("docs/integration.md", rf"enough stack: about\s+{n} KiB", (kib,), "stack an entry needs, rounded up")
    hardened_kib = math.ceil(max(hardened["walk_255"], hardened["bringup_255"]) / 1024)
    c.expect("docs/integration.md", rf"about {n} KiB\s+for the hardened module", (hardened_kib,),
             "stack a hardened entry needs, rounded up")
    c.expect("docs/integration.md", rf"and {n} bytes more\s+for the caller", (default["caller"],), "the caller's frame")
    for module, figures in (("default", default), ("hardened", hardened)):
        c.expect("docs/security.md", rf"\| {module} \| {n} bytes \| {n} bytes \| {n} bytes \|",
                 (figures["code"], figures["data"], figures["stack"]), f"{module} module's code, data, stack")


# --- fuzz targets ---------------------------------------------------------------

def check_fuzz(c, _args):
    cmake = c.text("fuzz/CMakeLists.txt")
    m = re.search(r"foreach\(name ([\w ]+)\)\s*\n(?:(?!endforeach).)*add_executable\(\$\{name\}_fuzzer", cmake, re.S)
    built = m[1].split() if m else re.findall(r"add_executable\((\w+)_fuzzer", cmake)
    run = re.search(r"for target in ([\w ]+); do", c.text("scripts/fuzz-run.sh"))[1].split()
    if sorted(run) != sorted(built):
        c.fail(f"scripts/fuzz-run.sh runs {run}, fuzz/CMakeLists.txt builds {built}")
    else:
        print(f"ok      scripts/fuzz-run.sh runs every target fuzz/CMakeLists.txt builds: {' '.join(built)}")
    stated = 0
    for doc in ["README.md"] + sorted(str(p.relative_to(c.source)) for p in (c.source / "docs").glob("*.md")):
        for m in re.finditer(r"\b(\w+) (?:libFuzzer|fuzz) targets\b|each of the (\w+) targets", c.text(doc)):
            word = (m[1] or m[2]).lower()
            if word not in WORDS:
                continue
            stated += 1
            line = c.text(doc).count("\n", 0, m.start()) + 1
            if WORDS[word] != len(built):
                c.fail(f"{doc}:{line}: '{m[0]}', where fuzz/CMakeLists.txt builds {len(built)}")
            else:
                print(f"ok      {doc}:{line}: '{m[0]}'")
    if stated == 0:
        c.fail("no document states how many fuzz targets there are")


# --- trace collapse --------------------------------------------------------------

def check_trace(c, args):
    board = c.source / "examples/laptop-series-b.board.yaml"
    script = c.source / "examples/laptop-series-b.script.yaml"

    def report(*options):
        return subprocess.run([args.s3replay, "run", str(board), str(script), "--trace", *options], check=True,
                              capture_output=True, text=True).stdout.splitlines()

    collapsed, every = report(), report("--no-collapse")
    timer = lambda lines: sum("ACPI PM timer" in line for line in lines)
    c.expect("docs/s3replay.md", rf"from {NUMBER} lines to {NUMBER}: its {NUMBER} timer reads become {NUMBER} lines",
             (len(every), len(collapsed), timer(every), timer(collapsed)), "trace lines without and with collapse")
    # The sample lines are lines of that trace.
    doc = c.text("docs/s3replay.md")
    sample = re.search(r"### Reading a trace.*?```\n(.*?)```", doc, re.S)[1].splitlines()
    shown = {" ".join(line.split()) for line in collapsed}
    for line in sample:
        if " ".join(line.split()) not in shown:
            c.fail(f"docs/s3replay.md: the sample trace line {line.strip()!r} is not in the laptop's trace")
        else:
            print(f"ok      docs/s3replay.md: sample trace line is in the laptop's trace")


# --- accesses per entry -------------------------------------------------------------

def check_accesses(c, args):
    printed = {}
    for program in (args.module_tests, args.hardened_module_tests):
        out = subprocess.run([program, "--gtest_filter=*EntryAccessCounts*"], check=True, capture_output=True,
                             text=True).stdout
        for m in re.finditer(r"^(default|hardened) module, ([\w-]+): type (\d): \d+ entries, \d+ accesses, "
                             r"([\d.]+) per entry$", out, re.M):
            printed[(m[2], int(m[3]), m[1])] = m[4]
    doc = c.text("docs/security.md")
    rows = re.findall(r"^\| ([\w-]+) \| (\d), [^|]+\| ([\d.]+) \| ([\d.]+) \| [\d.]+ \|$", doc, re.M)
    if not rows:
        c.fail("docs/security.md: no table of accesses per entry")
    for machine, kind, default, hardened in rows:
        for module, stated in (("default", default), ("hardened", hardened)):
            got = printed.get((machine, int(kind), module))
            if got != stated:
                c.fail(f"docs/security.md: {machine} type {kind} {module}: the table says {stated}, "
                       f"the EntryAccessCounts suite prints {got}")
    if rows and c.failures == 0:
        print(f"ok      docs/security.md: {len(rows)} rows of accesses per entry")


# --- figures of a machine ---------------------------------------------------------------

MEASURED = re.compile(r"\d[\d.,]*\s*(?:execs/s|(?:million )?accesses/s|[MG]B\b)|\b\d+m\d\ds\b")
COMMAND = re.compile(r"`(?:make \w+[^`]*|scripts/[\w.-]+[^`]*|taskset[^`]*|du [^`]*|/usr/bin/time [^`]*|build/s3replay [^`]*)`")


def check_measured(c, _args):
    """A figure measured on a machine (a rate, a time, memory, disk) names its
    command and its date within a few lines, so that a reader can take it
    again and see how old it is."""
    for doc in ["README.md"] + sorted(str(p.relative_to(c.source)) for p in (c.source / "docs").glob("*.md")):
        lines = c.text(doc).splitlines()
        for i, line in enumerate(lines):
            if not MEASURED.search(line):
                continue
            near = "\n".join(lines[max(0, i - 12):i + 13])
            missing = [what for what, pattern in (("the command", COMMAND), ("the date", DATE))
                       if not pattern.search(near)]
            if missing:
                c.fail(f"{doc}:{i + 1}: a measured figure without {' and '.join(missing)} near it: {line.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["firmware", "fuzz", "trace", "accesses", "measured"])
    parser.add_argument("--source-dir", type=pathlib.Path, required=True)
    parser.add_argument("--firmware-dir", type=pathlib.Path, help="firmware: the build's firmware directory")
    parser.add_argument("--hardened", action="store_true", help="firmware: that build is of the hardened module")
    parser.add_argument("--work-dir", type=pathlib.Path, help="firmware: where the other module's firmware is built")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--s3replay", help="trace: the replay tool")
    parser.add_argument("--module-tests", help="accesses: module_tests")
    parser.add_argument("--hardened-module-tests", help="accesses: hardened_module_tests")
    args = parser.parse_args()
    c = Checker(args.source_dir.resolve())
    {"firmware": check_firmware, "fuzz": check_fuzz, "trace": check_trace, "accesses": check_accesses,
     "measured": check_measured}[args.check](c, args)
    if c.failures:
        print(f"{c.failures} figure(s) of the documents differ from the build")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
