#include "hw/ConfigAddress.h"

#include "hw/RegisterAccess.h"
#include "include/Hardening.h"

namespace {

// The page PciExpressAddress gives a function that no window reaches.
bool PciAddressReachable(uint32_t Address) { return Address < PciExpressNowhere; }

// A function is reachable when its whole configuration space lies below the
// top of the address space; the hardened build also keeps it inside the
// buses the window decodes. Window offsets are multiples of the 4 KiB
// function space, so a function whose first byte fits has all of it below
// 4 GiB.
bool PciFunctionReachable(uint32_t HostBridgeWindow, uint32_t WindowOffset, uint8_t Bus) {
  const uint32_t PciExpressBase = HostBridgeWindow & PciExpressBaseMask;
  if (WindowOffset > 0xFFFFFFFFu - PciExpressBase - (PciExpressFunctionSpaceSize - 1)) {
    return false;
  }
  if (HardenedBuild && Bus >= PciExpressWindowBuses(HostBridgeWindow)) {
    return false;
  }
  return true;
}

}  // namespace

uint16_t BootstrapPciRead16(uint32_t Offset) { return MmioRead16(BootstrapPciExpressBase + Offset); }

uint32_t BootstrapPciRead32(uint32_t Offset) { return MmioRead32(BootstrapPciExpressBase + Offset); }

uint32_t PciExpressWindowBuses(uint32_t HostBridgeWindow) {
  switch ((HostBridgeWindow & PciExpressLengthMask) >> PciExpressLengthShift) {
    case PciExpressLength256Buses:
      return PciExpressMaxBuses;
    case PciExpressLength128Buses:
      return PciExpressMaxBuses / 2;
    default:
      return PciExpressMaxBuses / 4;
  }
}

uint32_t PciExpressAddress(uint32_t RoutingId) {
  const uint32_t HostBridgeWindow = BootstrapPciRead32(HostBridgePciExpressBarOffset);
  const uint32_t WindowOffset = RoutingId << PciRoutingIdWindowShift;
  if (!PciFunctionReachable(HostBridgeWindow, WindowOffset, PciRoutingIdBus(RoutingId))) {
    return PciExpressNowhere;
  }
  return (HostBridgeWindow & PciExpressBaseMask) + WindowOffset;
}

uint8_t PciRead8(uint32_t Address) { return PciAddressReachable(Address) ? MmioRead8(Address) : 0xFF; }
uint16_t PciRead16(uint32_t Address) { return PciAddressReachable(Address) ? MmioRead16(Address) : 0xFFFF; }
uint32_t PciRead32(uint32_t Address) { return PciAddressReachable(Address) ? MmioRead32(Address) : 0xFFFFFFFFu; }

void PciWrite8(uint32_t Address, uint8_t Value) {
  if (PciAddressReachable(Address)) {
    MmioWrite8(Address, Value);
  }
}
void PciWrite32(uint32_t Address, uint32_t Value) {
  if (PciAddressReachable(Address)) {
    MmioWrite32(Address, Value);
  }
}

void PciAndThenOr8(uint32_t Address, uint8_t AndData, uint8_t OrData) {
  if (PciAddressReachable(Address)) {
    MmioAndThenOr8(Address, AndData, OrData);
  }
}
void PciAndThenOr16(uint32_t Address, uint16_t AndData, uint16_t OrData) {
  if (PciAddressReachable(Address)) {
    MmioAndThenOr16(Address, AndData, OrData);
  }
}
void PciAndThenOr32(uint32_t Address, uint32_t AndData, uint32_t OrData) {
  if (PciAddressReachable(Address)) {
    MmioAndThenOr32(Address, AndData, OrData);
  }
}

void PciOr8(uint32_t Address, uint8_t OrData) { PciAndThenOr8(Address, 0xFF, OrData); }
void PciOr16(uint32_t Address, uint16_t OrData) { PciAndThenOr16(Address, 0xFFFF, OrData); }
void PciOr32(uint32_t Address, uint32_t OrData) { PciAndThenOr32(Address, 0xFFFFFFFFu, OrData); }
void PciAnd8(uint32_t Address, uint8_t AndData) { PciAndThenOr8(Address, AndData, 0); }
void PciAnd16(uint32_t Address, uint16_t AndData) { PciAndThenOr16(Address, AndData, 0); }
void PciAnd32(uint32_t Address, uint32_t AndData) { PciAndThenOr32(Address, AndData, 0); }
