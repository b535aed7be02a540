// The host side's one decoding of a physical address on the simulated
// machine, in the order the machine itself routes a memory-mapped access:
// RAM, then the chipset register block, then memory-mapped devices (HD
// Audio controllers), then the configuration windows (the one at host
// bridge register 0x60 before the bootstrap window). For reports, traces
// and checks that must name what an access reached without making it.
#ifndef SIM_ADDRESS_DECODER_H_
#define SIM_ADDRESS_DECODER_H_

#include <cstdint>
#include <optional>

#include "sim/Machine.h"

namespace sim {

enum class AddressSpace : uint8_t { Ram, Chipset, Device, Config, Unmapped };

struct DecodedAddress {
  AddressSpace space = AddressSpace::Unmapped;
  // From the start of the chipset block or the device's registers; the
  // address itself for RAM and unmapped addresses; the register for
  // configuration space.
  uint32_t offset = 0;
  MmioDevice* device = nullptr;                 // AddressSpace::Device
  std::optional<Machine::ConfigTarget> config;  // AddressSpace::Config
  PciFunction* function = nullptr;              // the function that answers, if any
};

// What an access of widthBits at `address` reaches.
DecodedAddress DecodeAddress(const Machine& machine, uint32_t address, unsigned widthBits);

}  // namespace sim

#endif  // SIM_ADDRESS_DECODER_H_
