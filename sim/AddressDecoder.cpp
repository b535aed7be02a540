#include "sim/AddressDecoder.h"

namespace sim {

DecodedAddress DecodeAddress(const Machine& machine, uint32_t address, unsigned widthBits) {
  DecodedAddress d;
  d.offset = address;
  if (machine.IsRam(address, widthBits / 8)) {
    d.space = AddressSpace::Ram;
    return d;
  }
  if (const auto block = machine.RootComplexBase();
      block && address >= *block && address - *block < Machine::ChipsetBlockSize) {
    d.space = AddressSpace::Chipset;
    d.offset = address - *block;
    return d;
  }
  if (MmioDevice* device = machine.MmioDeviceAt(address)) {
    d.space = AddressSpace::Device;
    d.device = device;
    d.offset = address - device->base();
    return d;
  }
  if (const auto target = machine.DecodeConfig(address)) {
    d.space = AddressSpace::Config;
    d.config = target;
    d.offset = target->offset;
    d.function = machine.Route(target->bus, target->device, target->function);
    return d;
  }
  return d;
}

}  // namespace sim
