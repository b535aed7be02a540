#include "firmware/qemu/Platform.h"

#include "firmware/qemu/PortIo.h"

namespace {

enum : uint16_t { ConfigAddressPort = 0xCF8, ConfigDataPort = 0xCFC };
enum : uint32_t { ConfigAddressEnable = 0x80000000u };

enum : uint8_t {
  PciStatusRegister = 0x06,
  PciCapabilityPointer = 0x34,
  PciStatusCapabilityList = 0x10,
  // Header bytes below 0x40 hold no capability; a list of more than 48
  // entries in 256 bytes must loop.
  PciCapabilityMinimumOffset = 0x40,
  PciCapabilityWalkLimit = 48,
};
enum : uint32_t {
  PciExtendedCapabilityStart = 0x100,
  PciExtendedCapabilityWalkLimit = 960,  // (4096 - 256) / 4
};

uint32_t LegacyAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset) {
  return ConfigAddressEnable | ((uint32_t)Bus << 16) | ((uint32_t)Device << 11) | ((uint32_t)Function << 8) |
         (Offset & 0xFCu);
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
  return PlatformPciExpressBase + ((uint32_t)Bus << 20) + ((uint32_t)Device << 15) + ((uint32_t)Function << 12) +
         Offset;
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
  if ((ConfigRead16(Bus, Device, Function, PciStatusRegister) & PciStatusCapabilityList) == 0) {
    return 0;
  }
  uint8_t Offset = ConfigRead8(Bus, Device, Function, PciCapabilityPointer) & 0xFC;
  for (unsigned Step = 0; Step < PciCapabilityWalkLimit && Offset >= PciCapabilityMinimumOffset; ++Step) {
    if (ConfigRead8(Bus, Device, Function, Offset) == Id) {
      return Offset;
    }
    Offset = ConfigRead8(Bus, Device, Function, Offset + 1u) & 0xFC;
  }
  return 0;
}

uint16_t HarnessFindExtendedCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Id) {
  uint32_t Offset = PciExtendedCapabilityStart;
  for (unsigned Step = 0; Step < PciExtendedCapabilityWalkLimit && Offset >= PciExtendedCapabilityStart; ++Step) {
    const uint32_t Header = ConfigRead32(Bus, Device, Function, Offset);
    if (Header == 0 || Header == 0xFFFFFFFFu) {
      return 0;
    }
    if ((Header & 0xFFFF) == Id) {
      return (uint16_t)Offset;
    }
    Offset = (Header >> 20) & 0xFFC;
  }
  return 0;
}
