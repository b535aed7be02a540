"""The test's expectations of the indirect interfaces on QEMU: the codec
verb's polls and stalls, the sideband message's bounded wait, counted in
the trace of MMIO and I/O accesses."""

from q35_layout import *  # noqa: F401,F403


def check_hda_entry(run, e, accesses, verb, status, checks):
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 0, verb {verb:#010x})"
    checks.expect(e.get("status") == status, f"{label}: {status_name(e.get('status', 0))}, "
                                             f"expected {status_name(status)}")
    checks.expect(e.get("icw") == verb, f"{label}: verb in the Immediate Command Output register")
    checks.expect(e.get("ics", HDA_ICS_BUSY) & HDA_ICS_BUSY == 0, f"{label}: Immediate Command Busy clear afterwards")
    if status == EFI_SUCCESS:
        checks.expect(e.get("irr") == HDA_DUPLEX_VENDOR_ID, f"{label}: codec answered with its vendor ID")
    mem = [a for a in accesses if a["kind"] == "mem"]
    started = [i for i, a in enumerate(mem) if a["op"] == "write" and a["addr"] == HDA_BASE + HDA_ICS
               and a["val"] & HDA_ICS_BUSY]
    if not started:
        checks.expect(False, f"{label}: the module started the command (no busy write in the trace)")
        return
    after = mem[started[0] + 1:]
    polls = [i for i, a in enumerate(after) if a["op"] == "read" and a["addr"] == HDA_BASE + HDA_ICS]
    stalls = timer_stalls(after)
    if status == EFI_SUCCESS:
        checks.expect(len(polls) == 1 and not stalls,
                      f"{label}: one status poll after the start, no stall ({len(polls)} polls, {len(stalls)} stalls)")
    else:
        # The final read is the one that takes Busy back.
        polls = polls[:-1]
        checks.expect(len(polls) == HDA_POLL_LIMIT and len(stalls) == HDA_POLL_LIMIT,
                      f"{label}: {HDA_POLL_LIMIT} busy polls, each followed by a stall "
                      f"({len(polls)} polls, {len(stalls)} stalls)")
        short = [s for s in stalls if s["ticks"] < TICKS_PER_100_US + 1 or s["overshoot"]]
        checks.expect(stalls and not short, f"{label}: every stall ends at the first PM timer read "
                                            f"{TICKS_PER_100_US + 1} ticks past its start "
                                            f"(ticks {min(s['ticks'] for s in stalls) if stalls else 0}.."
                                            f"{max(s['ticks'] for s in stalls) if stalls else 0})")
    checks.note(f"{label}: {e['ticks']} PM timer ticks ({e['ticks'] * 1000.0 / PM_TIMER_HZ:.2f} ms) wall time")


def timer_stalls(mem):
    """Runs of back-to-back PM timer reads: ticks from the first read to the
    last, and whether a read before the last was already past the target."""
    runs, current = [], []
    for a in mem + [{"name": "", "op": "end"}]:
        if a["name"] == "acpi-tmr" and a["op"] == "read":
            current.append(a["val"] & PM_TIMER_MASK)
            continue
        if current:
            start = current[0]
            span = [(v - start) & PM_TIMER_MASK for v in current]
            runs.append({"ticks": span[-1], "reads": len(current),
                         "overshoot": any(s >= TICKS_PER_100_US + 1 for s in span[:-1])})
            current = []
    return runs


def check_sideband_entry(run, e, accesses, checks):
    label = f"[{run.name}] {e['pass']}: call {e['index']} (type 3)"
    checks.expect(e.get("status") == EFI_TIMEOUT,
                  f"{label}: message never completes, bounded wait ends with EFI_TIMEOUT ({status_name(e['status'])})")
    checks.expect(e.get("sb-address") == SIDEBAND_SCRIPT_ADDRESS and e.get("sb-routing") == SIDEBAND_ROUTING_FIXED,
                  f"{label}: read message addressed to 0xe0, route 0")
    checks.expect(e.get("sb-status") == SIDEBAND_READ_STARTED,
                  f"{label}: read opcode 6 started, no write message followed")
    checks.expect(e.get("sb-data") == SIDEBAND_DATA_SENTINEL, f"{label}: data register not written")
    mem = [a for a in accesses if a["kind"] == "mem"]
    status_address = REGISTER_BLOCK + SIDEBAND_STATUS
    starts = [i for i, a in enumerate(mem) if a["op"] == "write" and a["addr"] == status_address
              and a["val"] & SIDEBAND_START_BUSY]
    polls = [a for a in mem[starts[0] + 1:] if a["op"] == "read" and a["addr"] == status_address
             and a["size"] == 1] if starts else []
    timer = [a for a in mem if a["name"] == "acpi-tmr"]
    checks.expect(len(starts) == 1 and len(polls) == SIDEBAND_POLL_LIMIT and not timer,
                  f"{label}: {SIDEBAND_POLL_LIMIT} back-to-back status polls after the one start, no PM timer "
                  f"({len(starts)} starts, {len(polls)} polls, {len(timer)} timer reads)")
    checks.note(f"{label}: {e['ticks']} PM timer ticks ({e['ticks'] * 1000.0 / PM_TIMER_HZ:.2f} ms) wall time")
