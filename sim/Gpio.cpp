#include "sim/Gpio.h"

#include <algorithm>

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

namespace {
template <class Registers>
auto At(Registers& registers, uint16_t offset) {
  return std::lower_bound(registers.begin(), registers.end(), offset,
                          [](const auto& r, uint16_t o) { return r.first < o; });
}
}  // namespace

void GpioBlock::Set(uint16_t offset, uint32_t value) {
  auto it = At(registers_, offset);
  if (it != registers_.end() && it->first == offset) {
    it->second = value;
  } else {
    registers_.insert(it, {offset, value});
  }
}

uint32_t GpioBlock::Get(uint16_t offset) const {
  auto it = At(registers_, offset);
  return it == registers_.end() || it->first != offset ? unlisted_ : it->second;
}

uint32_t GpioBlock::Read(uint16_t offset, unsigned widthBits) {
  const uint32_t shifted = Get(static_cast<uint16_t>(offset & ~3u)) >> (8 * (offset & 3u));
  return widthBits == 32 ? shifted : shifted & AllOnes(widthBits);
}

}  // namespace sim
