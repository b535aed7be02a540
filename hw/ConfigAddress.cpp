#include "hw/ConfigAddress.h"

#include "hw/RegisterAccess.h"

uint16_t BootstrapPciRead16(uint32_t Offset) { return MmioRead16(BootstrapPciExpressBase + Offset); }

uint32_t BootstrapPciRead32(uint32_t Offset) { return MmioRead32(BootstrapPciExpressBase + Offset); }

uint32_t PciExpressAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset) {
  const uint32_t PciExpressBase = BootstrapPciRead32(HostBridgePciExpressBarOffset) & PciExpressBaseMask;
  return PciExpressBase + ((uint32_t)Bus << 20) + ((uint32_t)Device << 15) + ((uint32_t)Function << 12) +
         Offset;
}
