#include "sim/PciFunction.h"

#include "sim/RegisterTable.h"

namespace sim {

namespace {
void DeclareHeader(PciFunction& f, const RegisterTable& table) {
  for (const RegisterDesc& reg : table) {
    uint32_t readWrite = 0, writeOneToClear = 0, selfClearing = 0;
    if (reg.masks.empty()) continue;
    for (const MaskRule& rule : reg.masks) {
      readWrite |= rule.readWrite;
      writeOneToClear |= rule.writeOneToClear;
      selfClearing |= rule.selfClearing;
    }
    f.DefineRegister(reg.offset, reg.widthBits, reg.reset, readWrite, writeOneToClear, selfClearing);
  }
}
}  // namespace

PciFunction::PciFunction(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
                         uint8_t headerLayout)
    : device_(device), function_(function) {
  // The header's registers hold one rule each, for every function.
  DeclareHeader(*this, PciCommonHeaderRegisters());
  if (headerLayout == pci::HeaderLayoutBridge) DeclareHeader(*this, PciBridgeHeaderRegisters());
  Poke(pci::VendorId, 16, vendorId);
  Poke(pci::DeviceId, 16, deviceId);
  Poke(pci::ClassRevision, 32, classCode << 8);
  Poke(pci::HeaderType, 8, headerLayout);
}

void PciFunction::DefineRegister(uint16_t offset, unsigned widthBits, uint32_t reset, uint32_t readWrite,
                                 uint32_t writeOneToClear, uint32_t selfClearing) {
  for (unsigned i = 0; i < widthBits / 8; ++i) {
    const unsigned shift = 8 * i;
    config_[offset + i] = static_cast<uint8_t>(reset >> shift);
    readWrite_[offset + i] = static_cast<uint8_t>(readWrite >> shift);
    writeOneToClear_[offset + i] = static_cast<uint8_t>(writeOneToClear >> shift);
    selfClearing_[offset + i] = static_cast<uint8_t>(selfClearing >> shift);
  }
}

uint32_t PciFunction::Peek(uint16_t offset, unsigned widthBits) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < widthBits / 8; ++i) {
    const unsigned at = offset + i;
    const uint8_t byte = at < config_.size() ? config_[at] : 0xFF;
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return value;
}

void PciFunction::Poke(uint16_t offset, unsigned widthBits, uint32_t value) {
  for (unsigned i = 0; i < widthBits / 8 && offset + i < config_.size(); ++i) {
    config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t PciFunction::ConfigRead(uint16_t offset, unsigned widthBits) {
  if (!extendedConfig_ && offset >= pci::ConventionalConfigSize) {
    return widthBits == 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1;
  }
  return Peek(offset, widthBits);
}

void PciFunction::ConfigWrite(uint16_t offset, unsigned widthBits, uint32_t value) {
  if (!extendedConfig_ && offset >= pci::ConventionalConfigSize) return;
  for (unsigned i = 0; i < widthBits / 8; ++i) {
    const unsigned at = offset + i;
    if (at >= config_.size()) break;
    const uint8_t written = static_cast<uint8_t>(value >> (8 * i));
    uint8_t byte = static_cast<uint8_t>((config_[at] & ~readWrite_[at]) | (written & readWrite_[at]));
    byte = static_cast<uint8_t>(byte & ~(written & writeOneToClear_[at]));
    config_[at] = byte;
    const uint8_t triggered = written & selfClearing_[at];
    if (triggered) OnSelfClearingWrite(static_cast<uint16_t>(at), triggered);
  }
}

PciFunction* PciFunction::FindChild(uint8_t device, uint8_t function) const {
  for (const auto& child : children) {
    if (child->device() == device && child->function() == function) return child.get();
  }
  return nullptr;
}

std::function<void()> PciFunction::SaveState() const {
  return [self = const_cast<PciFunction*>(this), config = config_] { self->config_ = config; };
}

}  // namespace sim
