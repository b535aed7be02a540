#include "pcie/LinkFeatures.h"

#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "include/ChipsetRegisters.h"
#include "pcie/CapabilityDiscovery.h"
#include "pcie/PciScan.h"

namespace {

// A retrain normally ends within a few reads, so the wait starts as a tight
// loop: the first 1000 reads follow one another, each later read comes
// after a stall of 10 us. The LTSSM's Recovery and Configuration timeouts
// bound training to tens of milliseconds; a link still training after
// 100 ms (10000 stalls) will not finish, and the wait gives up.
enum : uint32_t {
  LinkTrainingTightReads = (uint32_t)WaitBound(1000),
  LinkTrainingStallMicroseconds = 10,
  LinkTrainingStallLimit = (uint32_t)WaitBound(10000),
};

bool WaitForLinkTraining(uint32_t LinkStatus) {
  for (uint32_t Read = 1;; ++Read) {
    if ((PciRead16(LinkStatus) & PcieLinkStatusLinkTraining) == 0) {
      return true;
    }
    if (Read == LinkTrainingTightReads + LinkTrainingStallLimit) {
      return false;
    }
    if (Read >= LinkTrainingTightReads) {
      PmTimerStall(LinkTrainingStallMicroseconds);
    }
  }
}

// Offset of the function's Virtual Channel capability, 0 when it has none
// whose registers fit in its configuration space.
uint32_t FindVirtualChannel(uint32_t RoutingId) {
  const uint16_t Vc = FindExtendedCapability(RoutingId, VirtualChannelCapabilityId);
  return ExtendedCapabilityRegistersFit(Vc, VcRegistersUsed) ? Vc : 0;
}

// Vc is the address of a function's Virtual Channel capability.
void MapOnlyTrafficClass(uint32_t Vc, uint8_t TrafficClass) {
  // TC0 is hardwired into VC0's map; TC3..1 leave it first (TC7..4 kept),
  // then the whole map becomes the one class.
  const uint32_t TcVcMap = Vc + VcResource0ControlOffset;
  PciAndThenOr8(TcVcMap, VcTcVcMapKeepUpperClasses, VcTcVcMapTc0);
  PciWrite8(TcVcMap, (uint8_t)(1u << (TrafficClass & VcTrafficClassMask)));
}

// Class Code of an I/O APIC or I/O xAPIC: base class in bits 23:16, sub-class
// in 15:8, programming interface in 7:0.
enum : uint32_t {
  IoApicClassCode = (uint32_t)PciBaseClassSystemPeripheral << PciClassCodeBaseClassShift |
                    (uint32_t)PciSubClassInterruptController << PciClassCodeSubClassShift | PciProgInterfaceIoApic,
  IoxApicClassCode = (uint32_t)PciBaseClassSystemPeripheral << PciClassCodeBaseClassShift |
                     (uint32_t)PciSubClassInterruptController << PciClassCodeSubClassShift | PciProgInterfaceIoxApic,
};

// The three Class Code bytes are read one at a time, base class first.
bool IsIoApic(uint32_t Base) {
  uint32_t ClassCode = (uint32_t)PciRead8(Base + PciBaseClassOffset) << PciClassCodeBaseClassShift;
  ClassCode |= (uint32_t)PciRead8(Base + PciSubClassOffset) << PciClassCodeSubClassShift;
  ClassCode |= PciRead8(Base + PciProgInterfaceOffset);
  return ClassCode == IoApicClassCode || ClassCode == IoxApicClassCode;
}

// On series B a root port whose clock-request line is not free keeps its
// reference clock running. The lookup is made for every series-B scan.
bool ClockPmBlockedByChipset(uint8_t PortFunction) {
  if (GetChipsetSeries() != ChipsetSeriesB) {
    return false;
  }
  const uint16_t GpioBase = ReadGpioBase();
  return !RootPortClockRequestFree(GpioBase, ReadRootComplexBase(), PortFunction);
}

// Enables Clock Power Management in all functions of one device, or in none
// when one of its PCI Express functions lacks the support: the device's
// functions share one upstream link and its CLKREQ#.
void EnableDeviceClockPm(PciBusScan& Scan) {
  // Link Control of each function, 0 for one without a PCI Express
  // capability (a capability lies at 0x04 or above, so its registers never
  // have address 0).
  uint32_t LinkControls[PciMaxFunction + 1];
  const uint8_t LastFunction = Scan.LastFunction;
  for (uint32_t Function = 0; Function <= LastFunction; ++Function, ++Scan.RoutingId) {
    const uint32_t Cap = PciScanPciExpressCapability(Scan);
    LinkControls[Function] = 0;
    if (Cap == 0) {
      continue;
    }
    const uint32_t Registers = PciScanFunctionBase(Scan) + Cap;
    LinkControls[Function] = Registers + PcieLinkControlOffset;
    if ((PciRead32(Registers + PcieLinkCapabilitiesOffset) & PcieLinkCapabilitiesClockPowerManagement) == 0) {
      return;
    }
  }
  for (uint32_t Function = 0; Function <= LastFunction; ++Function) {
    if (LinkControls[Function] != 0) {
      PciOr16(LinkControls[Function], PcieLinkControlEnableClockPm);
    }
  }
}

}  // namespace

EFI_STATUS MapTcToVc0(uint32_t Port, uint8_t SecondaryBus, uint8_t MaxDevice, uint8_t TrafficClass) {
  const uint32_t PortVc = FindVirtualChannel(Port);
  if (PortVc == 0) {
    return EFI_UNSUPPORTED;
  }
  MapOnlyTrafficClass(PciExpressAddress(Port) + PortVc, TrafficClass);

  PciBusScan Scan;
  PciScanStart(Scan, SecondaryBus, MaxDevice);
  while (PciScanNextFunction(Scan)) {
    const uint32_t Vc = FindVirtualChannel(Scan.RoutingId);
    if (Vc != 0) {
      MapOnlyTrafficClass(PciScanFunctionBase(Scan) + Vc, TrafficClass);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureCommonClock(uint32_t Port, uint8_t SecondaryBus, uint8_t MaxDevice) {
  const uint32_t PortCap = FindCapability(Port, PciExpressCapabilityId);
  if (PortCap == 0) {
    return EFI_UNSUPPORTED;
  }
  const uint32_t PortBase = PciExpressAddress(Port);
  const uint32_t PortLinkControl = PortBase + PortCap + PcieLinkControlOffset;
  const uint32_t PortLinkStatus = PortBase + PortCap + PcieLinkStatusOffset;
  if ((PciRead16(PortLinkStatus) & PcieLinkStatusSlotClockConfiguration) == 0) {
    return EFI_UNSUPPORTED;
  }

  bool CommonClock = false;
  PciBusScan Scan;
  PciScanStart(Scan, SecondaryBus, MaxDevice);
  while (PciScanNextFunction(Scan)) {
    const uint32_t Cap = PciScanPciExpressCapability(Scan);
    if (Cap == 0) {
      continue;
    }
    const uint32_t Base = PciScanFunctionBase(Scan);
    if ((PciRead16(Base + Cap + PcieLinkStatusOffset) & PcieLinkStatusSlotClockConfiguration) == 0) {
      continue;
    }
    // Both ends of the link must agree on the clock; the port is switched
    // once, with the first function that can follow.
    if (!CommonClock) {
      PciOr8(PortLinkControl, PcieLinkControlCommonClockConfiguration);
      CommonClock = true;
    }
    PciOr8(Base + Cap + PcieLinkControlOffset, PcieLinkControlCommonClockConfiguration);
  }

  // Register 0xD4 exists only in the chipset's root ports, on bus 0.
  if (PciRoutingIdBus(Port) == 0) {
    PciOr32(PortBase + RootPortPrivateD4, RootPortD4CommonClock);
  }
  // The new clock setting takes effect only after the link retrains.
  PciOr8(PortLinkControl, PcieLinkControlRetrainLink);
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
  PciBusScan Scan;
  PciScanStart(Scan, SecondaryBus, MaxDevice);
  while (PciScanNextDevice(Scan)) {
    EnableDeviceClockPm(Scan);
  }
}

EFI_STATUS ConfigureMaxPayload(uint8_t SecondaryBus, uint8_t MaxDevice, uint16_t& MaxPayload, uint8_t Operation) {
  PciBusScan Scan;
  PciScanStart(Scan, SecondaryBus, MaxDevice);
  while (PciScanNextFunction(Scan)) {
    const uint32_t Base = PciScanFunctionBase(Scan);
    if (PciRead16(Base + PciVendorIdOffset) == PciVendorIdNone) {
      continue;
    }
    const uint32_t Cap = PciScanPciExpressCapability(Scan);
    if (Cap == 0) {
      continue;
    }
    if (Operation == MaxPayloadSet) {
      PciAndThenOr16(Base + Cap + PcieDeviceControlOffset, PcieDeviceControlMaxPayloadSizeKeep,
                     (uint16_t)((MaxPayload & PcieMaxPayloadEncodingMask) << PcieDeviceControlMaxPayloadSizeShift));
      continue;
    }
    const uint16_t Supported =
        PciRead16(Base + Cap + PcieDeviceCapabilitiesOffset) & PcieDeviceCapabilitiesMaxPayloadSupportedMask;
    if (MaxPayload > Supported) {
      MaxPayload = Supported;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureEoiForwarding(uint32_t Port, uint8_t SecondaryBus, uint8_t MaxDevice) {
  // 0x54 and 0xD4 have this meaning only in the chipset's root ports; in an
  // external switch port they are device-specific space.
  if (PciRoutingIdBus(Port) != 0) {
    return EFI_SUCCESS;
  }
  bool IoApicBelow = false;
  PciBusScan Scan;
  PciScanStart(Scan, SecondaryBus, MaxDevice);
  while (PciScanNextFunction(Scan)) {
    if (IsIoApic(PciScanFunctionBase(Scan))) {
      IoApicBelow = true;
    }
  }
  if (IoApicBelow) {
    return EFI_SUCCESS;
  }
  const uint32_t PortBase = PciExpressAddress(Port);
  if ((PciRead8(PortBase + RootPortSlotCapabilities) & PcieSlotCapabilitiesHotPlugCapable) != 0) {
    return EFI_SUCCESS;
  }
  PciOr8(PortBase + RootPortPrivateD4, RootPortD4EoiForwardingDisable);
  return EFI_SUCCESS;
}
