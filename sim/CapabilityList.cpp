#include "sim/CapabilityList.h"

#include <set>

#include "sim/RegisterTable.h"

namespace sim {

namespace {
constexpr uint8_t kPointerAlignment = 0xFC;  // bits 1:0 of a pointer are reserved
constexpr uint16_t kFirstExtendedCapability = 0x100;
constexpr uint16_t kDwordAligned = 0xFFC;  // bits 1:0 of a next offset are reserved

ConfigPeek PeekOf(const PciFunction& f) {
  return [&f](uint16_t offset, unsigned widthBits) { return f.Peek(offset, widthBits); };
}
}  // namespace

uint8_t CapabilitiesPointerRegister(uint8_t headerLayout) {
  return headerLayout == pci::HeaderLayoutCardBus ? pci::CardBusCapabilitiesPointer : pci::CapabilitiesPointer;
}

std::vector<CapabilityEntry> StandardCapabilities(uint8_t headerLayout, const ConfigPeek& peek) {
  std::vector<CapabilityEntry> out;
  std::set<uint8_t> seen;
  uint8_t pointer = static_cast<uint8_t>(peek(CapabilitiesPointerRegister(headerLayout), 8) & kPointerAlignment);
  while (pointer != 0 && seen.insert(pointer).second) {
    out.push_back({pointer, static_cast<uint16_t>(peek(pointer, 8) & 0xFF)});
    pointer = static_cast<uint8_t>(peek(pointer + 1, 8) & kPointerAlignment);
  }
  return out;
}

std::vector<CapabilityEntry> StandardCapabilities(const PciFunction& f) {
  return StandardCapabilities(f.HeaderLayout(), PeekOf(f));
}

std::vector<CapabilityEntry> ExtendedCapabilities(const ConfigPeek& peek) {
  std::vector<CapabilityEntry> out;
  std::set<uint16_t> seen;
  uint16_t offset = kFirstExtendedCapability;
  while (offset != 0 && seen.insert(offset).second) {
    const uint32_t header = peek(offset, 32);
    if (header == 0 || header == 0xFFFFFFFFu) break;
    out.push_back({offset, static_cast<uint16_t>(extcap::Id.Of(header))});
    offset = static_cast<uint16_t>(extcap::Next.Of(header) & kDwordAligned);
  }
  return out;
}

std::vector<CapabilityEntry> ExtendedCapabilities(const PciFunction& f) {
  if (!f.extended_config()) return {};
  return ExtendedCapabilities(PeekOf(f));
}

std::optional<uint8_t> FindStandardCapability(const PciFunction& f, uint8_t id) {
  for (const CapabilityEntry& e : StandardCapabilities(f)) {
    if (e.id == id) return static_cast<uint8_t>(e.offset);
  }
  return std::nullopt;
}

std::optional<uint16_t> FindExtendedCapability(const PciFunction& f, uint16_t id) {
  for (const CapabilityEntry& e : ExtendedCapabilities(f)) {
    if (e.id == id) return e.offset;
  }
  return std::nullopt;
}

}  // namespace sim
