#include "firmware/qemu/Platform.h"

#include "firmware/qemu/PortIo.h"
#include "hw/ConfigAddress.h"
#include "include/PciRegisters.h"
#include "include/PcieExtendedCapabilityRegisters.h"

namespace {

// Configuration mechanism #1: an address written to port 0xCF8 selects the
// dword that port 0xCFC then reads or writes.
enum : uint16_t { ConfigAddressPort = 0xCF8, ConfigDataPort = 0xCFC };
enum : uint32_t {
  ConfigAddressEnable = 0x80000000u,
  ConfigAddressBusShift = 16,
  ConfigAddressDeviceShift = 11,
  ConfigAddressFunctionShift = 8,
  ConfigAddressRegisterMask = 0xFC,  // dword-aligned register number
};

enum : uint8_t {
  // Header bytes below 0x40 hold no capability; a list of more than 48
  // entries in 256 bytes must loop.
  PciCapabilityMinimumOffset = 0x40,
  PciCapabilityWalkLimit = 48,
};
enum : uint32_t {
  PciExtendedCapabilityWalkLimit = 960,       // (4096 - 256) / 4
  PciExtendedCapabilityAbsent = 0xFFFFFFFFu,  // what a function without extended space reads
};

uint32_t LegacyAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset) {
  return ConfigAddressEnable | ((uint32_t)Bus << ConfigAddressBusShift) |
         ((uint32_t)Device << ConfigAddressDeviceShift) | ((uint32_t)Function << ConfigAddressFunctionShift) |
         (Offset & ConfigAddressRegisterMask);
}

}  // namespace

uint32_t LegacyConfigRead32(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset) {
  OutDword(ConfigAddressPort, LegacyAddress(Bus, Device, Function, Offset));
  return InDword(ConfigDataPort);
}

void LegacyConfigWrite32(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset, uint32_t Value) {
  OutDword(ConfigAddressPort, LegacyAddress(Bus, Device, Function, Offset));
  OutDword(ConfigDataPort, Value);
}

uint32_t ConfigAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset) {
  return PlatformPciExpressBase + ((uint32_t)Bus << PciExpressBusShift) + ((uint32_t)Device << PciExpressDeviceShift) +
         ((uint32_t)Function << PciExpressFunctionShift) + Offset;
}
uint8_t ConfigRead8(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset) {
  return Peek8(ConfigAddress(Bus, Device, Function, Offset));
}
uint16_t ConfigRead16(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset) {
  return Peek16(ConfigAddress(Bus, Device, Function, Offset));
}
uint32_t ConfigRead32(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset) {
  return Peek32(ConfigAddress(Bus, Device, Function, Offset));
}
void ConfigWrite16(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset, uint16_t Value) {
  Poke16(ConfigAddress(Bus, Device, Function, Offset), Value);
}
void ConfigWrite32(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset, uint32_t Value) {
  Poke32(ConfigAddress(Bus, Device, Function, Offset), Value);
}

uint8_t HarnessFindCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Id) {
  if ((ConfigRead16(Bus, Device, Function, PciStatusOffset) & PciStatusCapabilitiesList) == 0) {
    return 0;
  }
  uint8_t Offset = ConfigRead8(Bus, Device, Function, PciCapabilitiesPointerOffset) & PciCapabilityPointerMask;
  for (unsigned Step = 0; Step < PciCapabilityWalkLimit && Offset >= PciCapabilityMinimumOffset; ++Step) {
    if (ConfigRead8(Bus, Device, Function, Offset + PciCapabilityIdOffset) == Id) {
      return Offset;
    }
    Offset = ConfigRead8(Bus, Device, Function, Offset + PciCapabilityNextOffset) & PciCapabilityPointerMask;
  }
  return 0;
}

// The header's dword: ID in the low 16 bits, the next offset in the upper
// 16 bits above the version.
uint16_t HarnessFindExtendedCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Id) {
  uint32_t Offset = PcieFirstExtendedCapabilityOffset;
  for (unsigned Step = 0; Step < PciExtendedCapabilityWalkLimit && Offset >= PcieFirstExtendedCapabilityOffset;
       ++Step) {
    const uint32_t Header = ConfigRead32(Bus, Device, Function, Offset + PcieExtendedCapabilityIdOffset);
    if (Header == 0 || Header == PciExtendedCapabilityAbsent) {
      return 0;
    }
    if ((uint16_t)(Header >> (8 * PcieExtendedCapabilityIdOffset)) == Id) {
      return (uint16_t)Offset;
    }
    Offset = ((uint16_t)(Header >> (8 * PcieExtendedCapabilityNextOffset)) >> PcieExtendedCapabilityNextShift) &
             PcieExtendedCapabilityNextMask;
  }
  return 0;
}
