#include "pcie/PortPowerManagement.h"

#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "include/ChipsetRegisters.h"
#include "include/Hardening.h"
#include "include/ResumeScript.h"
#include "indirect/Sideband.h"
#include "pcie/CapabilityDiscovery.h"
#include "pcie/DownstreamPowerManagement.h"
#include "pcie/PciScan.h"
#include "pcie/PmPolicyRecords.h"

namespace {

// Each feature needs both the port's Device Capabilities 2 bit and the recorded option flag.
// Without an options record the flags read as 0, so neither is enabled. Bits are only set here: a
// feature already on is not turned off.
void EnableRootPortLtrAndObff(uint32_t RootPortBase, uint8_t Cap, uint32_t Options) {
  const uint32_t DeviceCapabilities2 = PciRead32(RootPortBase + Cap + PcieDeviceCapabilities2Offset);
  const uint32_t DeviceControl2 = RootPortBase + Cap + PcieDeviceControl2Offset;
  if ((DeviceCapabilities2 & PcieDeviceCapabilities2LtrSupported) != 0 &&
      (ReadPortPmOptionsFlags(Options) & PortPmOptionsLtrEnable) != 0) {
    PciOr16(DeviceControl2, PcieDeviceControl2LtrEnable);
  }
  if ((DeviceCapabilities2 & PcieDeviceCapabilities2ObffWakeSupported) != 0 &&
      (ReadPortPmOptionsFlags(Options) & PortPmOptionsObffEnable) != 0) {
    PciOr16(DeviceControl2, PcieDeviceControl2ObffEnableWake);
  }
}

// The port's own L1 PM Substates timing starts the hierarchy's maximum. A
// port without the capability leaves the walk's offset and timing at 0.
void ReadRootPortL1ssTiming(uint32_t RootPort, PmWalkContext& Walk) {
  const uint16_t Offset = FindExtendedCapability(RootPort, L1PmSubstatesCapabilityId);
  // An offset too close to the end of the function's 4 KiB counts as no capability, so that the
  // read below cannot run into the next function.
  if (!ExtendedCapabilityRegistersFit(Offset, L1ssRegistersUsed)) {
    return;
  }
  Walk.RootPortL1ssOffset = Offset;
  const uint32_t Capabilities = PciRead32(Walk.RootPortBase + Offset + L1ssCapabilitiesOffset);
  Walk.CommonModeRestoreTime = (Capabilities >> L1ssCommonModeRestoreShift) & L1ssByteMask;
  Walk.TPowerOnScale = (Capabilities >> L1ssTPowerOnScaleShift) & L1ssTPowerOnScaleMask;
  Walk.TPowerOnValue = (Capabilities >> L1ssTPowerOnValueShift) & L1ssTPowerOnValueMask;
}

// The latency the port reports upstream on behalf of its hierarchy.
void ProgramRootPortLtr(PmWalkContext& Walk) {
  const uint32_t RootPortBase = Walk.RootPortBase;
  const uint32_t Options = Walk.Port.Options;
  if ((ReadPortPmOptionsFlags(Options) & PortPmOptionsLtrEnable) == 0) {
    return;
  }
  const bool Revision7 = Walk.Port.PolicyRevision >= PolicyRevisionOptionLatencies;
  if (Revision7) {
    if (ReadPortPmOptionsSnoopLatencyMode(Options) == LatencyModeRecorded) {
      // For example, scale 3 and value 100 encode as 0x8000 + 0x0C00 + 0x64 = 0x8C64, which is 100
      // x 32^3 = 3,276,800 ns. Only this half is replaced; the other keeps what the walk gathered.
      const uint16_t Snoop =
          EncodeLtrLatency(ReadPortPmOptionsSnoopLatencyScale(Options), ReadPortPmOptionsSnoopLatencyValue(Options));
      Walk.LtrValue = WithLtrValueHalf(Walk.LtrValue, RootPort400SnoopShift, Snoop);
    }
    if (ReadPortPmOptionsNoSnoopLatencyMode(Options) == LatencyModeRecorded) {
      const uint16_t NoSnoop = EncodeLtrLatency(ReadPortPmOptionsNoSnoopLatencyScale(Options),
                                                ReadPortPmOptionsNoSnoopLatencyValue(Options));
      Walk.LtrValue = WithLtrValueHalf(Walk.LtrValue, RootPort400NoSnoopShift, NoSnoop);
    }
  }
  // Zero means that nothing was gathered and nothing recorded, and both private registers then
  // keep their contents. A recorded latency of 0 ns does not end up here, because EncodeLtrLatency
  // sets bit 15.
  if (Walk.LtrValue == 0) {
    return;
  }
  PciWrite32(RootPortBase + RootPortPrivate400, Walk.LtrValue);
  uint32_t Control = RootPort404SnoopOverride | RootPort404NoSnoopOverride;
  if (Revision7) {
    Control = 0;
    // This tests for any non-zero mode, while the value above is replaced for mode 1 alone. A mode
    // of 2 therefore sets the override bit and leaves the gathered latency in place.
    if (ReadPortPmOptionsSnoopLatencyMode(Options) != 0) {
      Control |= RootPort404SnoopOverride;
    }
    if (ReadPortPmOptionsNoSnoopLatencyMode(Options) != 0) {
      Control |= RootPort404NoSnoopOverride;
    }
    if ((ReadPortPmOptionsFlags(Options) & PortPmOptionsRootPortLtrBit2) != 0) {
      Control |= RootPort404Bit2;
    }
  }
  PciWrite32(RootPortBase + RootPortPrivate404, Control);
}

// Needs a non-zero RootPortL1ssOffset, since with 0 the control addresses would fall into the
// port's standard header. The timing fields must already hold the hierarchy's result, so this runs
// after the gathering pass.
void ProgramRootPortL1ss(const PmWalkContext& Walk) {
  const uint32_t RootPortBase = Walk.RootPortBase;
  const uint32_t Control1 = RootPortBase + Walk.RootPortL1ssOffset + L1ssControl1Offset;
  const uint32_t Control2 = RootPortBase + Walk.RootPortL1ssOffset + L1ssControl2Offset;
  PciAndThenOr32(Control1, L1ssControl1CommonModeRestoreKeep, Walk.CommonModeRestoreTime << L1ssCommonModeRestoreShift);
  PciAndThenOr32(Control2, L1ssControl2TPowerOnKeep,
                 (Walk.TPowerOnValue << L1ssControl2TPowerOnValueShift) | Walk.TPowerOnScale);
  PciAndThenOr32(Control1, L1ssControl1ThresholdKeep, L1ssControl1Threshold);
  if ((Walk.Aspm & PcieAspmL1) != 0 && Walk.ClockRequestUsable != 0) {
    PciOr32(RootPortBase + RootPortPrivate420, RootPort420L1ssClockRequest);
  }
  // The enables come last, once the restore time, power-on time and threshold they depend on are
  // in place. Mode 2, for instance, gives 0x0D: PCI-PM L1.2 and both ASPM substates, without
  // PCI-PM L1.1.
  PciAndThenOr32(Control1, L1ssControl1EnablesKeep, L1SubstatesEnableBits(Walk.Port.L1SubstatesMode));
}

// One message to the port power-management register. The route names the
// sideband endpoint of root port 0; the map is read again for each message.
EFI_STATUS PortPmSidebandMessage(uint32_t RootComplexBase, uint32_t Opcode, uint32_t* Data) {
  uint8_t MessageStatus = 0;
  const uint8_t Route = (uint8_t)(GetRootPortFunction(RootComplexBase, 0) + SidebandPortPmRouteBase);
  return SidebandMessage(RootComplexBase, SidebandPortPmTarget, Opcode, Route, Data, &MessageStatus);
}

// Sets bits of the sideband register; a failed read sends no write.
EFI_STATUS SetSidebandPortPmBits(uint32_t RootComplexBase, uint32_t Bits) {
  uint32_t Data = 0;
  const EFI_STATUS Status = PortPmSidebandMessage(RootComplexBase, SidebandOpcodePrivateRead, &Data);
  if (EfiError(Status)) {
    return Status;
  }
  // The write sends back the whole value just read, so the register's other bits keep their state.
  Data |= Bits;
  return PortPmSidebandMessage(RootComplexBase, SidebandOpcodePrivateWrite, &Data);
}

// Series B: the port's L1 PM Substates and the chipset settings that go with
// ASPM L1 and a usable clock-request line.
EFI_STATUS ProgramSeriesBRootPort(uint32_t RootComplexBase, const PmWalkContext& Walk, EFI_STATUS Status) {
  const PortPmPayload& Port = Walk.Port;
  // The substates do not depend on ASPM L1, so they are programmed before the early return below.
  if (Walk.L1ssUsable != 0) {
    ProgramRootPortL1ss(Walk);
  }
  if ((Walk.Aspm & PcieAspmL1) == 0) {
    return Status;
  }
  if (Port.SidebandAdjustEnable != 0 && Port.SidebandAdjustBits21To20 != 0) {
    Status = SetSidebandPortPmBits(RootComplexBase, SidebandPortPmBits21To20);
  }
  if (Walk.ClockRequestUsable == 0) {
    return Status;
  }
  const uint32_t PmControl = Walk.RootPortBase + RootPortPrivate420;
  if (Walk.L1ssUsable != 0) {
    PciAnd32(PmControl, RootPort420Bit17Keep);
  }
  PciOr32(PmControl, RootPort420ClockRequest);
  // Bit 14 needs a usable clock request as well as ASPM L1, whereas bits 21:20 above need only
  // ASPM L1.
  if (Port.SidebandAdjustEnable != 0 && Port.SidebandAdjustBit14 != 0) {
    Status = SetSidebandPortPmBits(RootComplexBase, SidebandPortPmBit14);
  }
  return Status;
}

}  // namespace

EFI_STATUS ConfigurePortPowerManagement(uint32_t Payload) {
  // Every payload field is read here, once; a recorder that rewrote the
  // payload meanwhile would not be seen. The walk's accumulators start empty;
  // its policy inputs are the payload itself.
  PmWalkContext Walk = {};
  const PortPmPayload& Port = Walk.Port;
  ReadPortPmPayload(Payload, &Walk.Port);
  const ChipsetSeries Series = GetChipsetSeries();
  const uint32_t RootPort = PciRoutingId(Port.RootPortBus, Port.RootPortDevice, Port.RootPortFunction);
  const uint32_t RootPortBase = PciExpressAddress(RootPort);
  const uint32_t RootComplexBase = ReadRootComplexBase();
  Walk.RootPortBase = RootPortBase;
  EFI_STATUS Status = EFI_SUCCESS;

  if (PciRead16(RootPortBase + PciVendorIdOffset) == PciVendorIdNone) {
    return EFI_NOT_FOUND;
  }
  if (Series == ChipsetSeriesB) {
    const uint16_t GpioBase = ReadGpioBase();
    Walk.ClockRequestUsable = RootPortClockRequestFree(GpioBase, RootComplexBase, Port.RootPortFunction) ? 1 : 0;
  }

  const uint8_t Cap = FindCapability(RootPort, PciExpressCapabilityId);
  if (Cap == 0) {
    return EFI_UNSUPPORTED;
  }
  Walk.RootPortCapOffset = Cap;
  EnableRootPortLtrAndObff(RootPortBase, Cap, Walk.Port.Options);

  Walk.Aspm =
      (uint16_t)((PciRead16(RootPortBase + Cap + PcieLinkCapabilitiesOffset) >> PcieLinkCapabilitiesAspmSupportShift) &
                 PcieLinkCapabilitiesAspmSupportMask);
  uint32_t GatherMode = PmWalkGatherAuto;
  if (Port.AspmSetting != AspmAutomatic) {
    Walk.Aspm = (uint16_t)(Walk.Aspm & Port.AspmSetting);
    GatherMode = PmWalkGatherForced;
  }

  // A port whose bus numbers were lost borrows the recorded ones for the
  // length of this entry; numbers it still holds are its own and stay.
  const uint32_t BusNumbers = RootPortBase + PciBusNumbersOffset;
  uint8_t SecondaryBus = (uint8_t)(PciRead32(BusNumbers) >> PciSecondaryBusShift);
  bool Temporary = false;
  if (SecondaryBus == 0) {
    PciAndThenOr32(BusNumbers, PciBusNumbersKeepPrimaryAndLatencyTimer,
                   ((uint32_t)Port.TempSubordinateBus << PciSubordinateBusShift) |
                       ((uint32_t)Port.TempSecondaryBus << PciSecondaryBusShift));
    SecondaryBus = Port.TempSecondaryBus;
    Temporary = true;
  }
  // Presence is read from the port's own capability, wherever it sits, so a
  // port whose capability is not at 0x40 still finds the device below it.
  const uint16_t SlotStatus = PciRead16(RootPortBase + Cap + PcieSlotStatusOffset);
  const bool DeviceBelow = SecondaryBus != 0 && (SlotStatus & PcieSlotStatusPresenceDetectState) != 0;
  if (Series == ChipsetSeriesB) {
    ReadRootPortL1ssTiming(RootPort, Walk);
  }

  if (DeviceBelow) {
    Status = ConfigureDownstreamPowerManagement(Walk, GatherMode, SecondaryBus);
    // Hardened build: the gathering walk met a bridge whose numbers leave
    // the port's buses. Below the port it wrote only temporary bus numbers,
    // cleared again; the entry is refused before any policy reaches a device
    // below the port (the port's own LTR and OBFF enables are written).
    if (HardenedBuild && Status == EFI_SECURITY_VIOLATION) {
      if (Temporary) {
        PciAnd32(BusNumbers, PciBusNumbersKeepPrimaryAndLatencyTimer);
      }
      return Status;
    }
    ProgramRootPortLtr(Walk);
  }
  if (Series == ChipsetSeriesB) {
    Status = ProgramSeriesBRootPort(RootComplexBase, Walk, Status);
  }

  PciAndThenOr16(RootPortBase + Cap + PcieLinkControlOffset, PcieLinkControlAspmKeep, Walk.Aspm);
  PciAndThenOr8(RootPortBase + RootPortPrivateD4, RootPortD4ErrorReportingKeep,
                Walk.NoRoleBasedErrors != 0 ? RootPortD4NoRoleBasedErrors : 0);

  if (DeviceBelow) {
    Status = ConfigureDownstreamPowerManagement(Walk, PmWalkApply, SecondaryBus);
  }
  if (Temporary) {
    PciAnd32(BusNumbers, PciBusNumbersKeepPrimaryAndLatencyTimer);
  }

  if (!EfiError(Status) && Walk.Aspm == PcieAspmL0sAndL1) {
    if (Series == ChipsetSeriesB) {
      PciAndThenOr8(RootPortBase + RootPortPrivateE8, RootPortE8Bits3To2Keep, RootPortE8SeriesB);
    }
    PciOr8(RootPortBase + RootPortPrivateE8, RootPortE8L0sAndL1);
  }
  return Status;
}
