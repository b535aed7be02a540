#include "pcie/DownstreamBringUp.h"

#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "include/ChipsetRegisters.h"
#include "include/ResumeScript.h"
#include "pcie/CapabilityDiscovery.h"
#include "pcie/LinkFeatures.h"
#include "pcie/PciScan.h"

namespace {

// A device may need up to about a second after its link comes up before it
// answers configuration requests: 100000 polls, 10 us apart.
enum : uint32_t {
  DeviceAnswerPollLimit = (uint32_t)WaitBound(100000),
  DeviceAnswerStallMicroseconds = 10,
};

bool WaitForDeviceAnswer(uint32_t VendorId) {
  for (uint32_t Poll = 0; Poll < DeviceAnswerPollLimit; ++Poll) {
    if (PciRead16(VendorId) != PciVendorIdNone) {
      return true;
    }
    PmTimerStall(DeviceAnswerStallMicroseconds);
  }
  return false;
}

}  // namespace

EFI_STATUS ReinitDownstream(uint32_t Payload) {
  const uint8_t RootPortBus = ReadRecorded8(Payload + DownstreamInitRootPortBusOffset);
  const uint8_t RootPortDevice = ReadRecorded8(Payload + DownstreamInitRootPortDeviceOffset);
  const uint8_t RootPortFunction = ReadRecorded8(Payload + DownstreamInitRootPortFunctionOffset);
  const uint8_t SecondaryBus = ReadRecorded8(Payload + DownstreamInitSecondaryBusOffset);
  const uint8_t SubordinateBus = ReadRecorded8(Payload + DownstreamInitSubordinateBusOffset);
  return ReinitDownstream(RootPortBus, RootPortDevice, RootPortFunction, SecondaryBus, SubordinateBus, nullptr);
}

EFI_STATUS ReinitDownstream(uint8_t RootPortBus, uint8_t RootPortDevice, uint8_t RootPortFunction, uint8_t SecondaryBus,
                            uint8_t SubordinateBus, uint32_t* ClassRevision) {
  const uint32_t Port = PciRoutingId(RootPortBus, RootPortDevice, RootPortFunction);
  const uint32_t PortBase = PciExpressAddress(Port);
  if ((PciRead16(PortBase + RootPortSlotStatus) & PcieSlotStatusPresenceDetectState) == 0) {
    return EFI_NOT_FOUND;
  }
  // Without a PCI Express capability the function is no root port and
  // offsets 0x04 and 0x08 would be its Command and Class Code registers.
  const uint32_t PortCap = FindCapability(Port, PciExpressCapabilityId);
  if (PortCap == 0) {
    return EFI_UNSUPPORTED;
  }
  uint16_t MaxPayload =
      PciRead16(PortBase + PortCap + PcieDeviceCapabilitiesOffset) & PcieDeviceCapabilitiesMaxPayloadSupportedMask;
  const EFI_STATUS Status =
      ConfigureDownstreamBus(Port, RootPortFunction, SecondaryBus, SubordinateBus, MaxPayload, ClassRevision);
  // The root port is the last on the chain to receive the common size.
  PciAndThenOr16(PortBase + PortCap + PcieDeviceControlOffset, PcieDeviceControlMaxPayloadSizeKeep,
                 (uint16_t)(MaxPayload << PcieDeviceControlMaxPayloadSizeShift));
  return Status;
}

EFI_STATUS ConfigureDownstreamBus(uint32_t Bridge, uint8_t PortFunction, uint8_t SecondaryBus, uint8_t SubordinateBus,
                                  uint16_t& MaxPayload, uint32_t* ClassRevision) {
  const uint32_t BusNumbers = PciExpressAddress(Bridge) + PciBusNumbersOffset;
  // After S3 a bridge holds no bus numbers and is left with none. One that
  // still holds numbers (firmware kept them, or a recorder chose a port that
  // has them) gets its own back at the end instead of zeros, so that the
  // hierarchy it forwards to stays reachable. The read and the write are
  // those of the read-modify-write, split to keep the value read.
  const uint32_t Original = PciRead32(BusNumbers);
  PciWrite32(BusNumbers, (Original & PciBusNumbersKeepLatencyTimer) |
                             ((uint32_t)SubordinateBus << PciSubordinateBusShift) |
                             ((uint32_t)SecondaryBus << PciSecondaryBusShift) | PciRoutingIdBus(Bridge));

  const uint32_t ChildId = PciRoutingId(SecondaryBus, 0, 0);
  const uint32_t Child = PciExpressAddress(ChildId);
  // A type 0 configuration write is how a device learns its bus number;
  // the Vendor ID it targets is read-only, so no register changes.
  PciWrite8(Child + PciVendorIdOffset, 0);

  EFI_STATUS Status = EFI_NOT_FOUND;
  if (WaitForDeviceAnswer(Child + PciVendorIdOffset)) {
    if (ClassRevision != nullptr) {
      *ClassRevision = PciRead32(Child + PciClassRevisionOffset);
    }
    // Every level below gathers before any level sets, so the whole chain
    // ends with the one size that all of its functions support.
    ConfigureMaxPayload(SecondaryBus, PciMaxDevice, MaxPayload, MaxPayloadGather);
    if (IsPciToPciBridge(Child) && SubordinateBus > SecondaryBus) {
      ConfigureDownstreamBus(ChildId, 0, (uint8_t)(SecondaryBus + 1), SubordinateBus, MaxPayload, nullptr);
    }
    MapTcToVc0(Bridge, SecondaryBus, PciMaxDevice, 0);
    ConfigureCommonClock(Bridge, SecondaryBus, PciMaxDevice);
    EnableClockPowerManagement(SecondaryBus, PciMaxDevice, PortFunction);
    ConfigureMaxPayload(SecondaryBus, PciMaxDevice, MaxPayload, MaxPayloadSet);
    ConfigureEoiForwarding(Bridge, SecondaryBus, PciMaxDevice);
    Status = EFI_SUCCESS;
  }

  PciAndThenOr32(BusNumbers, PciBusNumbersKeepLatencyTimer, Original & ~PciBusNumbersKeepLatencyTimer);
  return Status;
}
