#!/usr/bin/env python3
"""The QEMU bench's inputs (firmware/qemu/run_qemu.py) are checked before
QEMU starts: each bad input ends the run with status 2 and one line that
names it. Usage: inputs_test.py --s3replay S3REPLAY --kernel IMAGE."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "..", "firmware", "qemu", "run_qemu.py")
SWITCH = os.path.join(HERE, "..", "..", "examples", "qemu-switch.script.yaml")
ONE_PORT = "-device pcie-root-port,id=rp0,bus=pcie.0,addr=0x1c.0,chassis=1 -device e1000e,bus=rp0"


def script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--s3replay", required=True)
    parser.add_argument("--kernel", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        with open(SWITCH) as f:
            switch = f.read()
        cases = [
            # (what, driver arguments, the line's start)
            ("a missing script", ["--script", os.path.join(work, "none.yaml")], "error: SCRIPT"),
            ("a YAML error", ["--script", script(work, "bad.yaml", "table: [1\n")], "error: SCRIPT"),
            ("no table", ["--script", script(work, "notable.yaml", "entries: []\n")], "error: SCRIPT"),
            ("a table in the harness's image", ["--script", script(work, "low.yaml", switch.replace(
                "table: 0x300000", "table: 0x100000"))], "error: SCRIPT"),
            ("a table in the harness's state", ["--script", script(work, "state.yaml", switch.replace(
                "table: 0x300000", "table: 0x280000"))], "error: SCRIPT"),
            ("a table beyond RAM", ["--script", script(work, "high.yaml", switch.replace(
                "table: 0x300000", "table: 0x7ff0000"))], "error: SCRIPT"),
            ("a port that is not dd.f", ["--script", SWITCH, "--ports", "1c", "--qemu-args", ONE_PORT],
             "error: PORTS: '1c'"),
            ("a port that is no root port of the machine", ["--script", SWITCH, "--ports", "1f.0",
                                                            "--qemu-args", ONE_PORT], "error: PORTS: 1f.0"),
            ("a run name that is no directory name", ["--script", SWITCH, "--runs-dir", work, "--run-name", "a/b"],
             "error: RUN"),
        ]
        failures = 0
        for what, words, start in cases:
            done = subprocess.run([sys.executable, DRIVER, "--kernel", args.kernel, "--s3replay", args.s3replay,
                                   "--qemu", "true", *words], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=60)
            lines = done.stdout.decode(errors="replace").splitlines()
            ok = done.returncode == 2 and len(lines) == 1 and lines[0].startswith(start)
            failures += not ok
            print(("ok      " if ok else "FAILED  ") + f"{what}: status 2, one line: {lines[0] if lines else ''}"
                  + ("" if ok else f" (status {done.returncode}, {len(lines)} lines)"))
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
