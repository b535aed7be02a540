#include "pcie/LinkFeatures.h"

#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "pcie/CapabilityDiscovery.h"
#include "pcie/PciScan.h"
#include "pcie/RootPortPrivateRegisters.h"

namespace {

// Link Control (8-bit accesses reach its low byte).
enum : uint8_t {
  LinkControlRetrainLink = 0x20,
  LinkControlCommonClockConfiguration = 0x40,
};
enum : uint16_t { LinkControlEnableClockPm = 0x0100 };
// Link Status.
enum : uint16_t {
  LinkStatusLinkTraining = 0x0800,
  LinkStatusSlotClockConfiguration = 0x1000,
};
// Link Capabilities.
enum : uint32_t { LinkCapabilitiesClockPowerManagement = 0x00040000u };
// Device Capabilities and Device Control.
enum : uint16_t {
  DeviceCapabilitiesMaxPayloadSupportedMask = 0x0007,
  DeviceControlMaxPayloadSizeKeep = 0xFF1F,  // bits 7:5 Max_Payload_Size
  DeviceControlMaxPayloadSizeShift = 5,
  MaxPayloadEncodingMask = 0x0007,
};
// VC Resource Control of VC0, bits 7:0 TC/VC Map.
enum : uint8_t {
  TcVcMapKeepUpperClasses = 0xF0,
  TcVcMapTc0 = 0x01,
  TrafficClassMask = 0x07,
};

// The fixed Slot Capabilities offset of a root port, whose PCI Express
// capability sits at 0x40, and the bits of its private register 0xD4.
enum : uint32_t {
  RootPortSlotCapabilitiesOffset = 0x54,
  RootPortD4CommonClock = 0x1040,  // bits 12 and 6
};
enum : uint8_t {
  RootPortD4EoiForwardingDisable = 0x02,  // bit 1
  SlotCapabilitiesHotPlugCapable = 0x40,  // bit 6
};

// Class code of an I/O APIC and of an I/O(x) APIC (base class 0x08
// "generic system peripheral", sub-class 0x00 "interrupt controller").
enum : uint8_t {
  BaseClassSystemPeripheral = 0x08,
  SubClassInterruptController = 0x00,
  ProgInterfaceIoApic = 0x10,
  ProgInterfaceIoxApic = 0x20,
};

// Per-root-port GPIO register at GpioBase + 0x190 + 8 x index; bit 0 set
// means the port's reference clock must keep running.
enum : uint16_t {
  RootPortGpioOffset = 0x190,
  RootPortGpioStride = 8,
};
enum : uint32_t { RootPortGpioClockPmBlocked = 0x00000001u };

// A retrain normally ends within a few reads, so the wait starts as a tight
// loop. The LTSSM's Recovery and Configuration timeouts bound training to
// tens of milliseconds; a link still training after 100 ms (10000 stalls of
// 10 us) will not finish, and the wait gives up.
enum : uint32_t {
  LinkTrainingTightReads = (uint32_t)WaitBound(1000),
  LinkTrainingStallMicroseconds = 10,
  LinkTrainingStallLimit = (uint32_t)WaitBound(10000),
};

bool WaitForLinkTraining(uint32_t LinkStatus) {
  for (uint32_t Read = 0; Read < LinkTrainingTightReads; ++Read) {
    if ((PciRead16(LinkStatus) & LinkStatusLinkTraining) == 0) {
      return true;
    }
  }
  for (uint32_t Stall = 0; Stall < LinkTrainingStallLimit; ++Stall) {
    PmTimerStall(LinkTrainingStallMicroseconds);
    if ((PciRead16(LinkStatus) & LinkStatusLinkTraining) == 0) {
      return true;
    }
  }
  return false;
}

void MapOnlyTrafficClass(uint32_t TcVcMap, uint8_t TrafficClass) {
  // TC0 is hardwired into VC0's map; TC3..1 leave it first (TC7..4 kept),
  // then the whole map becomes the one class.
  PciAndThenOr8(TcVcMap, TcVcMapKeepUpperClasses, TcVcMapTc0);
  PciWrite8(TcVcMap, (uint8_t)(1u << (TrafficClass & TrafficClassMask)));
}

bool IsIoApic(uint32_t Base) {
  const uint8_t BaseClass = PciRead8(Base + PciBaseClassOffset);
  const uint8_t SubClass = PciRead8(Base + PciSubClassOffset);
  const uint8_t ProgInterface = PciRead8(Base + PciProgInterfaceOffset);
  return BaseClass == BaseClassSystemPeripheral && SubClass == SubClassInterruptController &&
         (ProgInterface == ProgInterfaceIoApic || ProgInterface == ProgInterfaceIoxApic);
}

// On series B a root port whose GPIO register has bit 0 set keeps its
// reference clock running. The lookup is made for every series-B scan.
bool ClockPmBlockedByChipset(uint8_t PortFunction) {
  if (GetChipsetSeries() != ChipsetSeriesB) {
    return false;
  }
  const uint16_t GpioBase = ReadGpioBase();
  const uint8_t PortIndex = FindRootPortIndex(ReadRootComplexBase(), PortFunction);
  // No root port carries PortFunction, so its CLKREQ# wiring is unknown and
  // GpioBase + 0x988 is no port's register: keep the clock running.
  if (PortIndex == RootPortIndexNone) {
    return true;
  }
  const uint16_t Gpio = (uint16_t)(GpioBase + RootPortGpioOffset + RootPortGpioStride * PortIndex);
  return (IoRead32(Gpio) & RootPortGpioClockPmBlocked) != 0;
}

// Enables Clock Power Management in all functions of one device, or in none
// when one of its PCI Express functions lacks the support: the device's
// functions share one upstream link and its CLKREQ#.
void EnableDeviceClockPm(uint8_t Bus, uint8_t Device, uint32_t Function0Base, uint8_t LastFunction) {
  uint32_t Bases[PciMaxFunction + 1];
  uint8_t Capabilities[PciMaxFunction + 1];
  for (uint8_t Function = 0; Function <= LastFunction; ++Function) {
    Capabilities[Function] = FindCapability(Bus, Device, Function, PciExpressCapabilityId);
    if (Capabilities[Function] == 0) {
      continue;
    }
    Bases[Function] = PciFunctionBase(Bus, Device, Function, Function0Base);
    const uint32_t LinkCapabilities = Bases[Function] + Capabilities[Function] + PcieLinkCapabilitiesOffset;
    if ((PciRead32(LinkCapabilities) & LinkCapabilitiesClockPowerManagement) == 0) {
      return;
    }
  }
  for (uint8_t Function = 0; Function <= LastFunction; ++Function) {
    if (Capabilities[Function] == 0) {
      continue;
    }
    PciOr16(Bases[Function] + Capabilities[Function] + PcieLinkControlOffset, LinkControlEnableClockPm);
  }
}

}  // namespace

EFI_STATUS MapTcToVc0(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t SecondaryBus, uint8_t MaxDevice,
                      uint8_t TrafficClass) {
  const uint16_t PortVc = FindExtendedCapability(Bus, Device, Function, VirtualChannelCapabilityId);
  if (!ExtendedCapabilityRegistersFit(PortVc, VcRegistersUsed)) {
    return EFI_UNSUPPORTED;
  }
  const uint32_t PortBase = PciExpressAddress(Bus, Device, Function, 0);
  MapOnlyTrafficClass(PortBase + PortVc + VcResource0ControlOffset, TrafficClass);

  const uint8_t LastDevice = PciLastDevice(MaxDevice);
  for (uint8_t Dev = 0; Dev <= LastDevice; ++Dev) {
    const uint32_t Function0Base = PciExpressAddress(SecondaryBus, Dev, 0, 0);
    const uint8_t LastFunction = PciLastFunction(Function0Base);
    if (LastFunction == PciDeviceAbsent) {
      continue;
    }
    for (uint8_t Fn = 0; Fn <= LastFunction; ++Fn) {
      const uint16_t Vc = FindExtendedCapability(SecondaryBus, Dev, Fn, VirtualChannelCapabilityId);
      if (!ExtendedCapabilityRegistersFit(Vc, VcRegistersUsed)) {
        continue;
      }
      const uint32_t Base = PciFunctionBase(SecondaryBus, Dev, Fn, Function0Base);
      MapOnlyTrafficClass(Base + Vc + VcResource0ControlOffset, TrafficClass);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureCommonClock(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t SecondaryBus,
                                uint8_t MaxDevice) {
  const uint8_t PortCap = FindCapability(Bus, Device, Function, PciExpressCapabilityId);
  if (PortCap == 0) {
    return EFI_UNSUPPORTED;
  }
  const uint32_t PortBase = PciExpressAddress(Bus, Device, Function, 0);
  const uint32_t PortLinkControl = PortBase + PortCap + PcieLinkControlOffset;
  const uint32_t PortLinkStatus = PortBase + PortCap + PcieLinkStatusOffset;
  if ((PciRead16(PortLinkStatus) & LinkStatusSlotClockConfiguration) == 0) {
    return EFI_UNSUPPORTED;
  }

  bool CommonClock = false;
  const uint8_t LastDevice = PciLastDevice(MaxDevice);
  for (uint8_t Dev = 0; Dev <= LastDevice; ++Dev) {
    const uint32_t Function0Base = PciExpressAddress(SecondaryBus, Dev, 0, 0);
    const uint8_t LastFunction = PciLastFunction(Function0Base);
    if (LastFunction == PciDeviceAbsent) {
      continue;
    }
    for (uint8_t Fn = 0; Fn <= LastFunction; ++Fn) {
      const uint8_t Cap = FindCapability(SecondaryBus, Dev, Fn, PciExpressCapabilityId);
      if (Cap == 0) {
        continue;
      }
      const uint32_t Base = PciFunctionBase(SecondaryBus, Dev, Fn, Function0Base);
      if ((PciRead16(Base + Cap + PcieLinkStatusOffset) & LinkStatusSlotClockConfiguration) == 0) {
        continue;
      }
      // Both ends of the link must agree on the clock; the port is switched
      // once, with the first function that can follow.
      if (!CommonClock) {
        PciOr8(PortLinkControl, LinkControlCommonClockConfiguration);
        CommonClock = true;
      }
      PciOr8(Base + Cap + PcieLinkControlOffset, LinkControlCommonClockConfiguration);
    }
  }

  // Register 0xD4 exists only in the chipset's root ports, on bus 0.
  if (Bus == 0) {
    PciOr32(PortBase + RootPortPrivateD4, RootPortD4CommonClock);
  }
  // The new clock setting takes effect only after the link retrains.
  PciOr8(PortLinkControl, LinkControlRetrainLink);
  // No caller acts on the status; a link that never finishes training
  // still ends the operation, reported as EFI_TIMEOUT.
  if (!WaitForLinkTraining(PortLinkStatus)) {
    return EFI_TIMEOUT;
  }
  return CommonClock ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

void EnableClockPowerManagement(uint8_t SecondaryBus, uint8_t MaxDevice, uint8_t PortFunction) {
  if (ClockPmBlockedByChipset(PortFunction)) {
    return;
  }
  const uint8_t LastDevice = PciLastDevice(MaxDevice);
  for (uint8_t Dev = 0; Dev <= LastDevice; ++Dev) {
    const uint32_t Function0Base = PciExpressAddress(SecondaryBus, Dev, 0, 0);
    const uint8_t LastFunction = PciLastFunction(Function0Base);
    if (LastFunction == PciDeviceAbsent) {
      continue;
    }
    EnableDeviceClockPm(SecondaryBus, Dev, Function0Base, LastFunction);
  }
}

EFI_STATUS ConfigureMaxPayload(uint8_t SecondaryBus, uint8_t MaxDevice, uint16_t& MaxPayload, uint8_t Operation) {
  const uint8_t LastDevice = PciLastDevice(MaxDevice);
  for (uint8_t Dev = 0; Dev <= LastDevice; ++Dev) {
    const uint32_t Function0Base = PciExpressAddress(SecondaryBus, Dev, 0, 0);
    const uint8_t LastFunction = PciLastFunction(Function0Base);
    if (LastFunction == PciDeviceAbsent) {
      continue;
    }
    for (uint8_t Fn = 0; Fn <= LastFunction; ++Fn) {
      const uint32_t Base = PciFunctionBase(SecondaryBus, Dev, Fn, Function0Base);
      if (PciRead16(Base + PciVendorIdOffset) == PciVendorIdNone) {
        continue;
      }
      const uint8_t Cap = FindCapability(SecondaryBus, Dev, Fn, PciExpressCapabilityId);
      if (Cap == 0) {
        continue;
      }
      if (Operation == MaxPayloadSet) {
        PciAndThenOr16(Base + Cap + PcieDeviceControlOffset, DeviceControlMaxPayloadSizeKeep,
                       (uint16_t)((MaxPayload & MaxPayloadEncodingMask) << DeviceControlMaxPayloadSizeShift));
        continue;
      }
      const uint16_t Supported =
          PciRead16(Base + Cap + PcieDeviceCapabilitiesOffset) & DeviceCapabilitiesMaxPayloadSupportedMask;
      if (MaxPayload > Supported) {
        MaxPayload = Supported;
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureEoiForwarding(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t SecondaryBus,
                                  uint8_t MaxDevice) {
  // 0x54 and 0xD4 have this meaning only in the chipset's root ports; in an
  // external switch port they are device-specific space.
  if (Bus != 0) {
    return EFI_SUCCESS;
  }
  bool IoApicBelow = false;
  const uint8_t LastDevice = PciLastDevice(MaxDevice);
  for (uint8_t Dev = 0; Dev <= LastDevice; ++Dev) {
    const uint32_t Function0Base = PciExpressAddress(SecondaryBus, Dev, 0, 0);
    const uint8_t LastFunction = PciLastFunction(Function0Base);
    if (LastFunction == PciDeviceAbsent) {
      continue;
    }
    for (uint8_t Fn = 0; Fn <= LastFunction; ++Fn) {
      if (IsIoApic(PciFunctionBase(SecondaryBus, Dev, Fn, Function0Base))) {
        IoApicBelow = true;
      }
    }
  }
  if (IoApicBelow) {
    return EFI_SUCCESS;
  }
  const uint32_t PortBase = PciExpressAddress(Bus, Device, Function, 0);
  if ((PciRead8(PortBase + RootPortSlotCapabilitiesOffset) & SlotCapabilitiesHotPlugCapable) != 0) {
    return EFI_SUCCESS;
  }
  PciOr8(PortBase + RootPortPrivateD4, RootPortD4EoiForwardingDisable);
  return EFI_SUCCESS;
}
