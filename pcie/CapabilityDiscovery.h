// Location of a function's capability structures: the standard list in the
// first 256 bytes of configuration space (PCI Local Bus Specification) and
// the extended list from offset 0x100 (PCI Express Base Specification).
// Both lookups return the offset of the capability's header within the
// function's configuration space, or 0 when the function has none; the
// caller adds it to the function's configuration address.
#ifndef RESUME_PCIE_CAPABILITY_DISCOVERY_H_
#define RESUME_PCIE_CAPABILITY_DISCOVERY_H_

#include <stdint.h>

#include "hw/ConfigAddress.h"
#include "include/PciRegisters.h"
#include "include/PcieCapabilityRegisters.h"
#include "include/PcieExtendedCapabilityRegisters.h"

// A list cannot hold more distinct entries than there are dword-aligned
// positions for a header: 0x04..0xFC in the standard list, 0x004..0xFFC in
// the extended list. A walk that has visited that many entries without
// reaching the end is going round a cycle.
enum : uint32_t {
  MaxStandardCapabilityPositions = 63,
  MaxExtendedCapabilityPositions = 1023,
};

// Bytes from an extended capability's header to the end of the last
// register this module uses in it.
enum : uint32_t {
  VcRegistersUsed = VcResource0ControlOffset + 4,
  LtrRegistersUsed = LtrMaxNoSnoopLatencyOffset + 2,
  L1ssRegistersUsed = L1ssControl2Offset + 4,
};

// A list may place a header so near the end of the 4 KiB space (0xFFC, say)
// that the registers behind it would fall into the next function's space;
// such a capability, or none (Offset 0), has no registers to use.
inline bool ExtendedCapabilityRegistersFit(uint32_t Offset, uint32_t RegistersUsed) {
  return Offset != 0 && Offset + RegistersUsed <= PcieExtendedConfigSpaceSize;
}

// Offset (0x04..0xFC) of the first capability with CapabilityId in list
// order, or 0. RoutingId names the function (PciRoutingId).
uint8_t FindCapability(uint32_t RoutingId, uint8_t CapabilityId);

// Offset (up to 0xFFC) of the first extended capability with CapabilityId
// in list order, or 0.
uint16_t FindExtendedCapability(uint32_t RoutingId, uint16_t CapabilityId);

#endif  // RESUME_PCIE_CAPABILITY_DISCOVERY_H_
