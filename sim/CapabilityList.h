// The host side's one walk of a function's capability lists: the standard
// list from the Capabilities Pointer of its header layout (0x34, or 0x14 in
// a CardBus header) and the extended list from 0x100. Every walk ends: at a
// next pointer of 0, at an offset already visited, and in the extended list
// also at a header of all zeros or all ones. Works on any byte source (a
// live PciFunction or a snapshot of its configuration space).
#ifndef SIM_CAPABILITY_LIST_H_
#define SIM_CAPABILITY_LIST_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/PciFunction.h"

namespace sim {

// Reads `widthBits` at a configuration offset, without side effects.
// (CapabilityEntry, an offset and the ID there, is in sim/PciFunction.h.)
using ConfigPeek = std::function<uint32_t(uint16_t offset, unsigned widthBits)>;

// The Capabilities Pointer register of a header layout.
uint8_t CapabilitiesPointerRegister(uint8_t headerLayout);

// The standard list in order; the low two bits of each pointer are ignored.
std::vector<CapabilityEntry> StandardCapabilities(uint8_t headerLayout, const ConfigPeek& peek);
std::vector<CapabilityEntry> StandardCapabilities(const PciFunction& f);
// The extended list in order; empty for a function without extended space.
std::vector<CapabilityEntry> ExtendedCapabilities(const ConfigPeek& peek);
std::vector<CapabilityEntry> ExtendedCapabilities(const PciFunction& f);

// First capability of the ID in f's list; empty when there is none. On a
// PciFunction the walks are those it keeps (PciFunction::capability_lists).
std::optional<uint8_t> FindStandardCapability(const PciFunction& f, uint8_t id);
std::optional<uint16_t> FindExtendedCapability(const PciFunction& f, uint16_t id);

}  // namespace sim

#endif  // SIM_CAPABILITY_LIST_H_
