#include "pcie/CapabilityDiscovery.h"

#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"

namespace {

// An ID of all ones is what a function that stopped answering returns; the
// walk gives up after such an entry instead of following its pointer.
enum : uint8_t { StandardIdEndOfWalk = 0xFF };
enum : uint16_t { ExtendedIdEndOfWalk = 0xFFFF };

}  // namespace

uint8_t FindCapability(uint32_t RoutingId, uint8_t CapabilityId) {
  const uint32_t Base = PciExpressAddress(RoutingId);
  const uint8_t HeaderLayout = PciRead8(Base + PciHeaderTypeOffset) & PciHeaderLayoutMask;
  const uint32_t PointerRegister = HeaderLayout == PciHeaderLayoutCardBus
                                       ? (uint32_t)PciCardBusCapabilitiesPointerOffset
                                       : (uint32_t)PciCapabilitiesPointerOffset;
  uint8_t Pointer = PciRead8(Base + PointerRegister);
  // Nothing in the list itself stops a cycle of other IDs: a list has at
  // most 63 distinct entries, so a 64th visit would be a repeat and the
  // walk reports the capability absent instead.
  for (uint32_t Visited = 0; Visited < MaxStandardCapabilityPositions; ++Visited) {
    Pointer &= PciCapabilityPointerMask;
    if (Pointer == 0) {
      return 0;
    }
    const uint8_t Id = PciRead8(Base + Pointer + PciCapabilityIdOffset);
    if (Id == CapabilityId) {
      return Pointer;
    }
    Pointer = PciRead8(Base + Pointer + PciCapabilityNextOffset);
    if (Id == StandardIdEndOfWalk) {
      return 0;
    }
  }
  return 0;
}

uint16_t FindExtendedCapability(uint32_t RoutingId, uint16_t CapabilityId) {
  const uint32_t Base = PciExpressAddress(RoutingId);
  uint16_t Offset = PcieFirstExtendedCapabilityOffset;
  // As above: at most 1023 distinct entries, so the 1024th would repeat one.
  for (uint32_t Visited = 0; Visited < MaxExtendedCapabilityPositions; ++Visited) {
    const uint16_t Id = PciRead16(Base + Offset + PcieExtendedCapabilityIdOffset);
    if (Id == CapabilityId) {
      return Offset;
    }
    Offset =
        (uint16_t)((PciRead16(Base + Offset + PcieExtendedCapabilityNextOffset) >> PcieExtendedCapabilityNextShift) &
                   PcieExtendedCapabilityNextMask);
    if (Offset == 0 || Id == ExtendedIdEndOfWalk) {
      return 0;
    }
  }
  return 0;
}
