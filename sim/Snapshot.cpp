#include "sim/Snapshot.h"

namespace sim {

namespace {
// A hierarchy is at most 256 buses deep; a board that nests deeper is cut off.
void AddBus(const std::vector<std::unique_ptr<PciFunction>>& bus, const PciFunction* parent,
            std::vector<FunctionSnapshot>& out, int depth) {
  if (depth > 256) return;
  for (const auto& f : bus) {
    FunctionSnapshot s;
    s.function = f.get();
    s.parent = parent;
    for (uint16_t offset = 0; offset < pci::ExtendedConfigSize; offset += 4) {
      const uint32_t v = f->Peek(offset, 32);
      for (unsigned i = 0; i < 4; ++i) s.config[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    out.push_back(s);
    AddBus(f->children, f.get(), out, depth + 1);
  }
}
}  // namespace

uint32_t FunctionSnapshot::Read(uint16_t offset, unsigned widthBits) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < widthBits / 8 && offset + i < config.size(); ++i) {
    v |= static_cast<uint32_t>(config[offset + i]) << (8 * i);
  }
  return v;
}

const FunctionSnapshot* MachineSnapshot::Find(const PciFunction* function) const {
  for (const auto& f : functions) {
    if (f.function == function) return &f;
  }
  return nullptr;
}

uint32_t MachineSnapshot::Chipset32(uint32_t offset) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4 && offset + i < chipset.size(); ++i) {
    v |= static_cast<uint32_t>(chipset[offset + i]) << (8 * i);
  }
  return v;
}

MachineSnapshot TakeSnapshot(Machine& machine) {
  MachineSnapshot s;
  // Every root bus the host decodes, bus 0 first, each rooted where the
  // machine roots it (no bridge above its functions).
  AddBus(machine.bus0(), nullptr, s.functions, 0);
  for (const auto& [bus, functions] : machine.other_root_buses()) AddBus(functions, nullptr, s.functions, 0);
  s.chipset.resize(Machine::ChipsetBlockSize);
  const SidebandInterface& sideband = machine.sideband();
  for (uint32_t offset = 0; offset < Machine::ChipsetBlockSize; offset += 4) {
    if (sideband.Claims(offset)) continue;  // interface registers, not chipset state
    const uint32_t v = machine.PeekChipset32(offset);
    for (unsigned i = 0; i < 4; ++i) s.chipset[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  s.sideband = sideband.targets();
  return s;
}

}  // namespace sim
