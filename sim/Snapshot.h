// Host-side copy of everything the module can change on a simulated
// machine: every function's configuration space, the chipset register block
// and the sideband targets. Taken without a single traced access, so that
// before/after comparisons cost the replay nothing.
#ifndef SIM_SNAPSHOT_H_
#define SIM_SNAPSHOT_H_

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sim/Machine.h"

namespace sim {

struct FunctionSnapshot {
  const PciFunction* function = nullptr;
  const PciFunction* parent = nullptr;  // the bridge above, null on a root bus
  std::array<uint8_t, pci::ExtendedConfigSize> config{};

  uint32_t Read(uint16_t offset, unsigned widthBits) const;
};

struct MachineSnapshot {
  // Functions in tree order: bus 0, then the other root buses in ascending
  // order; each bus's functions as the board lists them, every bridge
  // followed by the functions below it.
  std::vector<FunctionSnapshot> functions;
  std::vector<uint8_t> chipset;                               // the whole register block; sideband registers excluded
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> sideband;  // (route, address) -> value

  const FunctionSnapshot* Find(const PciFunction* function) const;
  uint32_t Chipset32(uint32_t offset) const;
};

MachineSnapshot TakeSnapshot(Machine& machine);

}  // namespace sim

#endif  // SIM_SNAPSHOT_H_
