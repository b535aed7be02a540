// Replays a bundled resume script on the default simulated board, one entry
// point call per entry as an S3 resume does, and prints what each entry did.
#include <cstdio>
#include <memory>

#include "dispatch/ResumeDispatch.h"
#include "sim/Board.h"
#include "sim/FakePei.h"
#include "sim/Format.h"
#include "sim/HdaController.h"

namespace {

constexpr uint32_t kTableAddress = 0x10000000u;
constexpr uint32_t kHdaControllerBase = 0xD0000000u;

// Codec verbs the bundled script replays: codec 0's audio function group
// and one pin widget brought back to their pre-sleep state.
constexpr uint32_t kCodecVerbs[] = {
    0x00170500u,  // node 0x01: Set Power State D0
    0x02070740u,  // node 0x20: Set Pin Widget Control, Out Enable
    0x0203B000u,  // node 0x20: Set Amplifier Gain/Mute, output, both channels, unmuted
};

// Sideband registers of the default board that the bundled script adjusts.
struct SidebandRegister {
  uint32_t address;
  uint32_t value;
};
constexpr SidebandRegister kTargets[] = {
    {0x00000410u, 0x00001F00u},
    {0x0000202Cu, 0x80000000u},
    {0xE00000E0u, 0x00000000u},
};

uint32_t LayOutBundledScript(sim::Machine& machine, uint32_t rootComplexBase) {
  sim::ScriptWriter script(machine, kTableAddress);
  for (uint32_t verb : kCodecVerbs) script.HdaVerb(kHdaControllerBase, verb);
  script.SidebandRmw(rootComplexBase, 0x00000410u, 0xFFFFE0FFu, 0x00000A00u)
      .SidebandRmw(rootComplexBase, 0x0000202Cu, 0x7FFFFFFFu, 0x00000001u)
      .SidebandRmw(rootComplexBase, 0xE00000E0u, 0xFFCFFFFFu, 0x00300000u);
  script.Write();
  return static_cast<uint32_t>(script.entry_offsets().size());
}

}  // namespace

int main() {
  sim::BoardConfig config;
  auto machine = sim::MakeBoard(config);
  for (const auto& t : kTargets) machine->sideband().SetTarget(0, t.address, t.value);
  machine->sideband().set_busy_polls(2);
  auto hda = std::make_unique<sim::HdaController>(kHdaControllerBase);
  // Each verb keeps the controller busy for one look: one 100 us stall.
  hda->set_busy_reads(1);
  const sim::HdaController& controller = *hda;
  machine->AddMmioDevice(std::move(hda));
  sim::BindMachine(machine.get());

  const uint32_t entries = LayOutBundledScript(*machine, config.rootComplexBase);
  sim::FakePei pei;
  pei.bootMode = BOOT_ON_S3_RESUME;
  pei.resumeTableAddress = kTableAddress;

  std::printf("S3 resume replay: table at 0x%08X, %u entries, chipset block at 0x%08X\n\n", kTableAddress,
              entries, config.rootComplexBase);
  unsigned errors = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t offset = machine->PeekRam32(kTableAddress + 4);
    const uint32_t type = machine->PeekRam32(kTableAddress + offset);
    const size_t first = machine->trace().events().size();
    const EFI_STATUS status = ResumeDispatchEntryPoint(nullptr, pei.services());
    errors += EfiError(status);
    const auto& events = machine->trace().events();
    std::printf("entry %u at +0x%03X  %-13s -> %-16s %zu accesses\n", i, offset, sim::EntryTypeName(type),
                sim::StatusName(status), events.size() - first);
    for (size_t k = first; k < events.size(); ++k) {
      // A stall polls the timer port hundreds of times: one line per run.
      if (events[k].kind == sim::AccessKind::IoRead) {
        size_t end = k;
        while (end + 1 < events.size() && events[end + 1].kind == sim::AccessKind::IoRead) ++end;
        std::printf("    io-read    32 0x%04X x %zu  ACPI timer 0x%06X .. 0x%06X\n", events[k].address,
                    end - k + 1, events[k].value & 0xFFFFFFu, events[end].value & 0xFFFFFFu);
        k = end;
        continue;
      }
      std::printf("    %s\n", sim::DescribeAccess(*machine, events[k]).c_str());
    }
  }
  std::printf("\ncodec verbs the controller received:");
  for (uint32_t verb : controller.verbs()) std::printf(" 0x%08X", verb);
  std::printf("\n\nsideband registers after the resume:\n");
  for (const auto& t : kTargets) {
    std::printf("  route 0x00 address 0x%08X: 0x%08X -> 0x%08X\n", t.address, t.value,
                machine->sideband().Target(0, t.address));
  }
  std::printf("\n%u entries, %u errors, %llu accesses, %llu ns simulated; cursor back at +0x%X\n", entries, errors,
              static_cast<unsigned long long>(machine->trace().Total()),
              static_cast<unsigned long long>(machine->now_ns()), machine->PeekRam32(kTableAddress + 4));
  return 0;
}
