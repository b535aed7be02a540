#!/usr/bin/env python3
"""Worst-case stack of the freestanding module, from the compiler's own
figures: the frame of every function (-fstack-usage, *.su) and the calls
between them (-fcallgraph-info, *.ci), both written next to the objects of
the firmware library.

The depth is the deepest chain of frames from the entry point. A function
that can call itself again (the bridge recursions of the PCI Express walks)
is counted once on that chain, and the cost of every further nesting level
is printed beside it: the nesting is bounded by the bus numbers of the
hierarchy, not by the code. Calls through pointers go to the PEI services
and the variable PPI, whose stack belongs to the firmware that provides them.
"""

import argparse
import pathlib
import re
import sys

NODE = re.compile(r'node: \{ title: "(?P<title>[^"]+)" label: "(?P<label>[^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "(?P<source>[^"]+)" targetname: "(?P<target>[^"]+)"')
INDIRECT = "__indirect_call"
MAX_LEVELS = 255  # a level per bus number below the root port


def read_frames(objects):
    """file:line:col of each function definition -> (bytes, qualifiers)."""
    frames = {}
    for su in objects.rglob("*.su"):
        for line in su.read_text().splitlines():
            where_and_name, size, qualifiers = line.rsplit("\t", 2)
            where = ":".join(where_and_name.split(":")[:3])
            frames[where] = (int(size), qualifiers)
    return frames


def read_graph(objects):
    """Defined functions (mangled name -> readable name, location) and calls."""
    defined, calls = {}, {}
    for ci in objects.rglob("*.ci"):
        for line in ci.read_text().splitlines():
            node = NODE.search(line)
            if node:
                parts = node["label"].split("\\n")
                if len(parts) >= 3 and "bytes" in parts[2]:
                    defined[node["title"]] = (parts[0], parts[1])
                continue
            edge = EDGE.search(line)
            if edge:
                calls.setdefault(edge["source"], set()).add(edge["target"])
    return defined, calls


def short(name):
    """'EFI_STATUS Foo(uint32_t)' -> 'Foo'."""
    head = name.split("(")[0]
    return head.split()[-1] if head.split() else name


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("objects", help="object directory of the firmware library")
    parser.add_argument("--entry", default="ResumeDispatchEntryPoint")
    args = parser.parse_args()

    objects = pathlib.Path(args.objects)
    frames = read_frames(objects)
    defined, calls = read_graph(objects)
    if args.entry not in defined:
        print(f"  stack: no call graph for {args.entry} in {objects} (build with -fcallgraph-info=su)")
        return 1

    def frame(function):
        return frames.get(defined[function][1], (0, "unknown"))

    unbounded = sorted(short(defined[f][0]) for f in defined if "bounded" not in frame(f)[1]
                       and frame(f)[1] != "static")
    recursive = {}   # function -> bytes of one more nesting level
    indirect = set()  # functions calling through a pointer
    undefined = set()

    def deepest(function, path):
        """(bytes, chain) of the deepest frame chain starting at function."""
        best, chain = 0, []
        for callee in sorted(calls.get(function, ())):
            if callee == INDIRECT:
                indirect.add(function)
                continue
            if callee not in defined:
                undefined.add(callee)
                continue
            if callee in path:
                # Back to a function already on the chain: one more nesting
                # level costs the frames from there to here.
                cycle = path[path.index(callee):]
                recursive[callee] = max(recursive.get(callee, 0), sum(frame(f)[0] for f in cycle))
                continue
            depth, sub = deepest(callee, path + [callee])
            if depth > best:
                best, chain = depth, sub
        return frame(function)[0] + best, [function] + chain

    def prefix(target, function, path):
        """Largest sum of frames on a chain from function down to target, target excluded."""
        if function == target:
            return 0
        best = None
        for callee in calls.get(function, ()):
            if callee in defined and callee not in path:
                below = prefix(target, callee, path + [callee])
                if below is not None and (best is None or below > best):
                    best = below
        return None if best is None else frame(function)[0] + best

    total, chain = deepest(args.entry, [args.entry])
    print(f"Worst-case stack from {args.entry}: {total} bytes with one level of each bridge recursion")
    print("  " + " -> ".join(f"{short(defined[f][0])} {frame(f)[0]}" for f in chain))
    for function, level in sorted(recursive.items()):
        through = (prefix(function, args.entry, [args.entry]) or 0) + deepest(function, [function])[0]
        print(f"  recursion: {short(defined[function][0])} adds {level} bytes per further level of bridges; "
              f"{through + (MAX_LEVELS - 1) * level} bytes at {MAX_LEVELS} levels (one per bus number)")
    if indirect:
        callers = ", ".join(sorted(short(defined[f][0]) for f in indirect))
        print(f"  plus the stack of the PEI services that {callers} calls through their tables")
    if undefined:
        print("  calls outside the library, not counted: " + ", ".join(sorted(undefined)))
    if unbounded:
        print("  functions without a bounded frame: " + ", ".join(unbounded))
    return 0


if __name__ == "__main__":
    sys.exit(main())
