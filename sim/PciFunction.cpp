#include "sim/PciFunction.h"

namespace sim {

PciFunction::PciFunction(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                         uint32_t classCode, uint8_t headerLayout)
    : device_(device), function_(function) {
  DefineRegister(pci::VendorId, 16, vendorId, 0);
  DefineRegister(pci::DeviceId, 16, deviceId, 0);
  // I/O, memory, bus master, parity, SERR#, INTx disable.
  DefineRegister(pci::Command, 16, 0, 0x0547);
  // Error bits 15:11 and 8 are write-1-to-clear.
  DefineRegister(pci::Status, 16, 0, 0, 0xF900);
  DefineRegister(pci::ClassRevision, 32, classCode << 8, 0);
  DefineRegister(pci::CacheLineSize, 8, 0, 0xFF);
  DefineRegister(pci::HeaderType, 8, headerLayout, 0);
  DefineRegister(pci::InterruptLine, 8, 0, 0xFF);
  if (headerLayout == pci::HeaderLayoutBridge) {
    // Primary, secondary, subordinate bus numbers and secondary latency timer.
    DefineRegister(pci::PrimaryBus, 32, 0, 0xFFFFFFFF);
    DefineRegister(0x1C, 16, 0, 0xF0F0);  // I/O base and limit
    DefineRegister(0x1E, 16, 0, 0, 0xF900);  // secondary status
    DefineRegister(0x20, 32, 0, 0xFFF0FFF0);  // memory base and limit
    DefineRegister(0x24, 32, 0, 0xFFF0FFF0);  // prefetchable base and limit
    DefineRegister(pci::BridgeControl, 16, 0, 0x0FFF);
  }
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
