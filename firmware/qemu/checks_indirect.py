"""Where each codec verb (type 0) and sideband message (type 3) went and
what answered it, on any machine. QEMU reads unmapped memory as 0, so a
verb or message aimed at nothing can end in success; these lines say so,
and --expect-answer turns "nothing answered" into a failure."""

from q35_layout import *  # noqa: F401,F403
from trace_reader import peek

HDA_VERB_CONTROLLER_BASE, HDA_VERB_VERB = 0x00, 0x04            # HdaVerbPayload
SIDEBAND_REGISTER_BLOCK_BASE, SIDEBAND_TARGET_ADDRESS = 0x00, 0x04  # SidebandRmwPayload
HDA_ICS_RESULT_VALID = 0x2
HDA_DEVICE = 0x1B


def hda_destination(run, e):
    """(where the verb went, what answered, whether a controller answered)."""
    payload = run.payload(e["offset"])
    base, verb = peek(run.memory, payload + HDA_VERB_CONTROLLER_BASE, 4), peek(run.memory, payload + HDA_VERB_VERB, 4)
    chipset = run.first("chipset")
    if base != HDA_BASE or "hda-bar" not in chipset:
        return f"verb {verb:#010x} to {base:#x}: no HD Audio controller decodes there (the harness gives the one " \
               f"at 00:{HDA_DEVICE:02x}.0 {HDA_BASE:#x}; QEMU reads 0 elsewhere)", "nothing answered", False
    where = f"verb {verb:#010x} to the HD Audio controller at 00:{HDA_DEVICE:02x}.0 ({base:#x})"
    if e.get("icw") != verb:
        return where, f"the controller's command register holds {e.get('icw', 0):#010x}, not the verb", False
    if e["status"] == EFI_SUCCESS and e.get("ics", 0) & HDA_ICS_RESULT_VALID:
        return where, f"the controller took it and codec {verb >> HDA_VERB_CODEC_SHIFT} answered " \
                      f"{e.get('irr', 0):#010x}", True
    return where, f"the controller took it, no codec answered ({status_name(e['status'])})", True


def sideband_destination(run, e):
    payload = run.payload(e["offset"])
    base = peek(run.memory, payload + SIDEBAND_REGISTER_BLOCK_BASE, 4)
    target = peek(run.memory, payload + SIDEBAND_TARGET_ADDRESS, 4)
    block = run.first("chipset").get("register-block", 0) & ~ROOT_COMPLEX_BASE_ENABLE
    if base != block or base != REGISTER_BLOCK:
        return f"message to {target:#010x} through {base:#x}: no chipset register block decodes there " \
               f"(the harness puts it at {REGISTER_BLOCK:#x}; QEMU reads 0 elsewhere)", "nothing answered", False
    where = f"message to {target:#010x} through the chipset register block at {base:#x}"
    if e["status"] == EFI_TIMEOUT:
        return where, "no sideband endpoint answered (on q35 the block is plain memory: EFI_TIMEOUT)", False
    return where, f"completed with {status_name(e['status'])}", True


def check_indirect_entries(run, checks, expect_answer):
    for name, _ in PASSES:
        for e in run.of("entry", **{"pass": name}):
            if e["type"] == HDA_VERB:
                where, answer, answered = hda_destination(run, e)
            elif e["type"] == SIDEBAND_RMW:
                where, answer, answered = sideband_destination(run, e)
            else:
                continue
            line = f"[{run.name}] {name}: call {e['index']} (type {e['type']}): {where}; {answer}"
            if expect_answer:
                checks.expect(answered, line + " (a controller must answer)", kind="answer")
            else:
                checks.note(line)
