#!/usr/bin/env python3
"""Two builds of the firmware from the same sources give the same bytes.

The first build runs from the source tree, the second from a copy of it at
another path, into another build directory, a few seconds later: a link time
stamp, an archive date or a source or build path in any artefact shows as a
difference. The artefacts must not contain either build's paths at all.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import time

ARTEFACTS = ("libs3resume.a", "libs3resume-caller.a", "s3resume.efi", "s3resume.depex", "s3resume.ffs",
             "S3Resume.inf", "S3ResumePkg.dec", "s3resume-runner.efi", "s3resume-runner.depex", "s3resume-runner.ffs",
             "S3ResumeRunner.inf", "variable-adapter.efi", "variable-adapter.depex", "variable-adapter.ffs",
             "VariableAdapter.inf")


def build(source, build_dir, jobs):
    subprocess.run(["cmake", "-S", str(source), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DRESUME_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(jobs), "--target", "firmware"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "firmware"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", type=pathlib.Path, required=True)
    parser.add_argument("--work-dir", type=pathlib.Path, required=True)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    source = args.source_dir.resolve()
    work = args.work_dir.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    first = build(source, work / "first", args.jobs)
    # The PE header's time stamp counts seconds.
    time.sleep(2)
    copy = work / "a-copy-of-the-sources-elsewhere"
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("build*", ".git"))
    second = build(copy, work / "second-build-in-another-directory", args.jobs)

    failed = 0
    paths = [str(p).encode() for p in (source, copy, work)]
    for name in ARTEFACTS:
        a, b = (first / name).read_bytes(), (second / name).read_bytes()
        same = a == b
        leaks = [p.decode() for p in paths if p in a or p in b]
        print(f"{'ok     ' if same and not leaks else 'FAILED '} {name}: {len(a)} bytes, "
              f"{'identical' if same else 'DIFFERENT'}{', contains ' + ', '.join(leaks) if leaks else ''}")
        failed += not same or bool(leaks)
    if failed == 0:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
