#include "sim/CapabilityList.h"

#include <bitset>

#include "sim/RegisterTable.h"

namespace sim {

namespace {
constexpr uint8_t kPointerAlignment = 0xFC;  // bits 1:0 of a pointer are reserved
constexpr uint16_t kFirstExtendedCapability = 0x100;
constexpr uint16_t kDwordAligned = 0xFFC;  // bits 1:0 of a next offset are reserved

// The walks, on any byte source `peek(offset, widthBits)`; `out` is
// cleared first. Visited offsets are kept in a bit set, not on the heap.
template <class Peek, class Entries>
void WalkStandard(uint8_t headerLayout, const Peek& peek, Entries& out) {
  out.clear();
  std::bitset<256> seen;
  uint8_t pointer = static_cast<uint8_t>(peek(CapabilitiesPointerRegister(headerLayout), 8) & kPointerAlignment);
  while (pointer != 0 && !seen[pointer]) {
    seen[pointer] = true;
    out.push_back({pointer, static_cast<uint16_t>(peek(pointer, 8) & 0xFF)});
    pointer = static_cast<uint8_t>(peek(pointer + 1, 8) & kPointerAlignment);
  }
}

template <class Peek, class Entries>
void WalkExtended(const Peek& peek, Entries& out) {
  out.clear();
  std::bitset<pci::ExtendedConfigSize> seen;
  uint16_t offset = kFirstExtendedCapability;
  while (offset != 0 && !seen[offset]) {
    seen[offset] = true;
    const uint32_t header = peek(offset, 32);
    if (header == 0 || header == 0xFFFFFFFFu) break;
    out.push_back({offset, static_cast<uint16_t>(extcap::Id.Of(header))});
    offset = static_cast<uint16_t>(extcap::Next.Of(header) & kDwordAligned);
  }
}
}  // namespace

uint8_t CapabilitiesPointerRegister(uint8_t headerLayout) {
  return headerLayout == pci::HeaderLayoutCardBus ? pci::CardBusCapabilitiesPointer : pci::CapabilitiesPointer;
}

const PciFunction::CapabilityLists& PciFunction::WalkCapabilityLists() const {
  // Every byte a walk reads is marked, the Header Type among them (it
  // selects the pointer register): a change of any of them, and only of
  // them, makes the next lookup walk again.
  lists_.read.reset();
  lists_.read[pci::HeaderType] = true;
  auto peek = [this](uint16_t offset, unsigned widthBits) {
    for (unsigned i = 0; i < widthBits / 8 && offset + i < pci::ExtendedConfigSize; ++i) lists_.read[offset + i] = true;
    return Peek(offset, widthBits);
  };
  WalkStandard(HeaderLayout(), peek, lists_.standard);
  if (extendedConfig_) {
    WalkExtended(peek, lists_.extended);
  } else {
    lists_.extended.clear();
  }
  static uint64_t walks = 0;
  lists_.walk = ++walks;
  lists_.valid = true;
  return lists_;
}

std::vector<CapabilityEntry> StandardCapabilities(uint8_t headerLayout, const ConfigPeek& peek) {
  std::vector<CapabilityEntry> out;
  WalkStandard(headerLayout, peek, out);
  return out;
}

std::vector<CapabilityEntry> StandardCapabilities(const PciFunction& f) {
  const CapabilityEntries& entries = f.capability_lists().standard;
  return {entries.begin(), entries.end()};
}

std::vector<CapabilityEntry> ExtendedCapabilities(const ConfigPeek& peek) {
  std::vector<CapabilityEntry> out;
  WalkExtended(peek, out);
  return out;
}

std::vector<CapabilityEntry> ExtendedCapabilities(const PciFunction& f) {
  const CapabilityEntries& entries = f.capability_lists().extended;
  return {entries.begin(), entries.end()};
}

std::optional<uint8_t> FindStandardCapability(const PciFunction& f, uint8_t id) {
  for (const CapabilityEntry& e : f.capability_lists().standard) {
    if (e.id == id) return static_cast<uint8_t>(e.offset);
  }
  return std::nullopt;
}

std::optional<uint16_t> FindExtendedCapability(const PciFunction& f, uint16_t id) {
  for (const CapabilityEntry& e : f.capability_lists().extended) {
    if (e.id == id) return e.offset;
  }
  return std::nullopt;
}

}  // namespace sim
