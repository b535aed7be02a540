#include "sim/PciFunction.h"

#include <algorithm>
#include <array>

#include "sim/RegisterTable.h"

namespace sim {

namespace {
struct HeaderRegister {
  uint16_t offset;
  unsigned widthBits;
  uint32_t reset, readWrite, writeOneToClear, selfClearing;
};

// The header registers' masks: every rule of theirs holds for every
// function, so they are combined once per table.
std::vector<HeaderRegister> CombineRules(const RegisterTable& table) {
  std::vector<HeaderRegister> out;
  for (const RegisterDesc& reg : table) {
    uint32_t readWrite = 0, writeOneToClear = 0, selfClearing = 0;
    if (reg.masks.empty()) continue;
    for (const MaskRule& rule : reg.masks) {
      readWrite |= rule.readWrite;
      writeOneToClear |= rule.writeOneToClear;
      selfClearing |= rule.selfClearing;
    }
    out.push_back({reg.offset, reg.widthBits, reg.reset, readWrite, writeOneToClear, selfClearing});
  }
  return out;
}

// The kept blocks of dropped functions, by block size (one per model
// class, a handful in all).
struct KeptBlocks {
  size_t size = 0;
  std::vector<void*> blocks;
};
constexpr size_t kBlockSizes = 8, kKeptPerSize = 64;
// Never destroyed, so that functions dropped during exit still find it and
// the kept blocks stay reachable for the leak checker.
std::array<KeptBlocks, kBlockSizes>& Kept() {
  static auto* kept = new std::array<KeptBlocks, kBlockSizes>;
  return *kept;
}

void DeclareHeader(PciFunction& f, const std::vector<HeaderRegister>& registers) {
  for (const HeaderRegister& r : registers) {
    f.DefineRegister(r.offset, r.widthBits, r.reset, r.readWrite, r.writeOneToClear, r.selfClearing);
  }
}
}  // namespace

void* PciFunction::operator new(size_t size) {
  for (KeptBlocks& k : Kept()) {
    if (k.size != size || k.blocks.empty()) continue;
    void* block = k.blocks.back();
    k.blocks.pop_back();
    return block;
  }
  return ::operator new(size);
}

void PciFunction::operator delete(void* block, size_t size) {
  for (KeptBlocks& k : Kept()) {
    if (k.size == 0) k.size = size;
    if (k.size != size) continue;
    if (k.blocks.size() == kKeptPerSize) break;
    if (k.blocks.capacity() == 0) k.blocks.reserve(kKeptPerSize);
    k.blocks.push_back(block);
    return;
  }
  ::operator delete(block);
}

PciFunction::PciFunction(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
                         uint8_t headerLayout)
    : device_(device), function_(function) {
  // The header's registers hold one rule each, for every function.
  static const std::vector<HeaderRegister> kCommon = CombineRules(PciCommonHeaderRegisters());
  static const std::vector<HeaderRegister> kBridge = CombineRules(PciBridgeHeaderRegisters());
  DeclareHeader(*this, kCommon);
  if (headerLayout == pci::HeaderLayoutBridge) DeclareHeader(*this, kBridge);
  Poke(pci::VendorId, 16, vendorId);
  Poke(pci::DeviceId, 16, deviceId);
  Poke(pci::ClassRevision, 32, classCode << 8);
  Poke(pci::HeaderType, 8, headerLayout);
}

void PciFunction::DefineRegister(uint16_t offset, unsigned widthBits, uint32_t reset, uint32_t readWrite,
                                 uint32_t writeOneToClear, uint32_t selfClearing) {
  for (unsigned i = 0; i < widthBits / 8 && offset + i < config_.size(); ++i) {
    const unsigned shift = 8 * i;
    Store(offset + i, static_cast<uint8_t>(reset >> shift));
    ByteMasks& m = DeclaredMasks(offset + i);
    m.readWrite = static_cast<uint8_t>(readWrite >> shift);
    m.writeOneToClear = static_cast<uint8_t>(writeOneToClear >> shift);
    m.selfClearing = static_cast<uint8_t>(selfClearing >> shift);
  }
}

PciFunction::ByteMasks& PciFunction::DeclaredMasks(unsigned at) {
  if (at < kMasksInPlace) return masksInPlace_[at];
  at -= kMasksInPlace;
  if (at >= masksBeyond_.size()) {
    constexpr size_t kGrowth = 0x100;
    masksBeyond_.resize(std::min<size_t>((at + kGrowth) / kGrowth * kGrowth, config_.size() - kMasksInPlace));
  }
  return masksBeyond_[at];
}

uint32_t PciFunction::PeekPastEnd(uint16_t offset, unsigned widthBits) const {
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
    Store(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }
}

void PciFunction::ConfigWrite(uint16_t offset, unsigned widthBits, uint32_t value) {
  if (!extendedConfig_ && offset >= pci::ConventionalConfigSize) return;
  for (unsigned i = 0; i < widthBits / 8; ++i) {
    const unsigned at = offset + i;
    if (at >= config_.size()) break;
    const uint8_t written = static_cast<uint8_t>(value >> (8 * i));
    const ByteMasks m = MasksAt(at);
    uint8_t byte = static_cast<uint8_t>((config_[at] & ~m.readWrite) | (written & m.readWrite));
    byte = static_cast<uint8_t>(byte & ~(written & m.writeOneToClear));
    Store(at, byte);
    const uint8_t triggered = written & m.selfClearing;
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
  // Only the bytes changed since are copied back; the kept capability walk
  // stays valid unless one of them is a byte it read.
  changedBegin_ = kNoChange;
  changedEnd_ = 0;
  return [self = const_cast<PciFunction*>(this), config = config_] {
    const unsigned begin = self->changedBegin_, end = self->changedEnd_;
    for (unsigned at = begin; at < end; ++at) {
      if (self->config_[at] == config[at]) continue;
      self->config_[at] = config[at];
      self->NoteChangeOf(at);
    }
    self->changedBegin_ = kNoChange;
    self->changedEnd_ = 0;
  };
}

}  // namespace sim
