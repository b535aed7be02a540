#include "sim/Gpio.h"

#include "sim/RegisterTable.h"

namespace sim {

bool GpioBlock::Claims(uint16_t port, uint16_t* offset) const {
  const PciFunction* lpc = machine_.LpcBridge();
  if (!lpc) return false;
  const uint16_t base = static_cast<uint16_t>(lpc->Peek(lpcbridge::GpioBase, 16) & lpcbridge::IoBaseDecoded.Mask());
  // A GPIO base that was never programmed decodes nothing.
  if (base == 0 || port < base || port - base >= kBlockSize) return false;
  *offset = static_cast<uint16_t>(port - base);
  return true;
}

uint32_t GpioBlock::Get(uint16_t offset) const {
  auto it = registers_.find(offset);
  return it == registers_.end() ? unlisted_ : it->second;
}

uint32_t GpioBlock::Read(uint16_t offset, unsigned widthBits) {
  const uint32_t shifted = Get(static_cast<uint16_t>(offset & ~3u)) >> (8 * (offset & 3u));
  return widthBits == 32 ? shifted : shifted & AllOnes(widthBits);
}

}  // namespace sim
