#include "pcie/DownstreamPowerManagement.h"

#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "include/ChipsetRegisters.h"
#include "include/Hardening.h"
#include "pcie/CapabilityDiscovery.h"
#include "pcie/PciScan.h"
#include "pcie/PmPolicyRecords.h"

namespace {

// Default maximum latencies below policy revision 7, in the LTR encoding.
enum : uint16_t {
  LtrDefaultSeriesA = 0x0846,  // 70 x 1024 ns
  LtrDefaultSeriesB = 0x1003,  // 3 x 1048576 ns
  LtrDefaultOther = 0,
};

// T_POWER_ON in microseconds per unit of its value, by scale; scale 3 is
// reserved and counts as no time.
uint32_t TPowerOnMultiplier(uint32_t Scale) {
  switch (Scale) {
    case 0:
      return 2;
    case 1:
      return 10;
    case 2:
      return 100;
    default:
      return 0;
  }
}

uint16_t SeriesDefaultLatency(ChipsetSeries Series) {
  switch (Series) {
    case ChipsetSeriesA:
      return LtrDefaultSeriesA;
    case ChipsetSeriesB:
      return LtrDefaultSeriesB;
    default:
      return LtrDefaultOther;
  }
}

// What one visit learns about a function before it gathers or applies.
struct PmFunction {
  ChipsetSeries Series;  // as the visiting bus level read it
  uint32_t Base;         // configuration address, formed once per visit
  uint32_t RoutingId;    // PciRoutingId
  uint32_t Express;      // configuration address of its PCI Express capability
  PciFunctionIdentity Id;
  uint16_t L1ssOffset;        // series B only (QualifyL1ss); 0 without the capability
  uint32_t L1ssCapabilities;  // read with the offset; used only when both ends qualify
  // Both ends of the link qualify for L1 PM Substates: the root port
  // reports every substate (a root port without the capability reports
  // none) and the function every bit the policy requires. Only series B is
  // examined.
  bool L1ssSupportedByBoth;
  uint32_t DeviceCapabilities2;
};

// Finds the function's L1 PM Substates capability and tells whether both
// ends of its link qualify (PmFunction::L1ssSupportedByBoth).
bool QualifyL1ss(const PmWalkContext& Walk, PmFunction& F) {
  uint32_t RequiredMask;  // LocateL1ssCapability delivers it with the offset
  LocateL1ssCapability(F.RoutingId, F.Base, F.Id, Walk.Port, &F.L1ssOffset, &RequiredMask);
  if (F.L1ssOffset == 0) {
    return false;
  }
  F.L1ssCapabilities = PciRead32(F.Base + F.L1ssOffset + L1ssCapabilitiesOffset);
  uint32_t RootPortCapabilities = 0;
  if (Walk.RootPortL1ssOffset != 0) {
    RootPortCapabilities = PciRead32(Walk.RootPortBase + Walk.RootPortL1ssOffset + L1ssCapabilitiesOffset);
  }
  return (RootPortCapabilities & L1ssAllSupported) == L1ssAllSupported &&
         (F.L1ssCapabilities & RequiredMask) == RequiredMask;
}

// Whether the function accepts the worse of the root port's and its own
// exit latency of one ASPM state (the fields at ExitShift of Link
// Capabilities and at AcceptableShift of Device Capabilities). The root
// port's figure stands for the whole path: intermediate bridges are not
// consulted.
bool ExitLatencyAccepted(const PmWalkContext& Walk, const PmFunction& F, uint32_t ExitShift, uint32_t AcceptableShift) {
  uint32_t Exit = (PciRead32(Walk.RootPortBase + Walk.RootPortCapOffset + PcieLinkCapabilitiesOffset) >> ExitShift) &
                  PcieLatencyCodeMask;
  const uint32_t Own = (PciRead32(F.Express + PcieLinkCapabilitiesOffset) >> ExitShift) & PcieLatencyCodeMask;
  if (Own > Exit) {
    Exit = Own;
  }
  return Exit <= ((PciRead32(F.Express + PcieDeviceCapabilitiesOffset) >> AcceptableShift) & PcieLatencyCodeMask);
}

// Keeps the ASPM states whose exit latency the function can accept.
uint16_t LimitAspmByLatencies(const PmWalkContext& Walk, const PmFunction& F, uint16_t A) {
  if ((A & PcieAspmL1) != 0 &&
      !ExitLatencyAccepted(Walk, F, PcieLinkCapabilitiesL1ExitShift, PcieDeviceCapabilitiesL1AcceptableShift)) {
    A = (uint16_t)(A & ~PcieAspmL1);
  }
  if ((A & PcieAspmL0s) != 0 &&
      !ExitLatencyAccepted(Walk, F, PcieLinkCapabilitiesL0sExitShift, PcieDeviceCapabilitiesL0sAcceptableShift)) {
    A = (uint16_t)(A & ~PcieAspmL0s);
  }
  return A;
}

// The longest Common_Mode_Restore_Time and T_POWER_ON of the hierarchy.
void CollectL1ssTiming(PmWalkContext& Walk, uint32_t Capabilities) {
  Walk.L1ssUsable = 1;
  const uint32_t CommonModeRestore = (Capabilities >> L1ssCommonModeRestoreShift) & L1ssByteMask;
  if (CommonModeRestore > Walk.CommonModeRestoreTime) {
    Walk.CommonModeRestoreTime = CommonModeRestore;
  }
  const uint32_t Scale = (Capabilities >> L1ssTPowerOnScaleShift) & L1ssTPowerOnScaleMask;
  const uint32_t Value = (Capabilities >> L1ssTPowerOnValueShift) & L1ssTPowerOnValueMask;
  if (TPowerOnMultiplier(Scale) * Value > TPowerOnMultiplier(Walk.TPowerOnScale) * Walk.TPowerOnValue) {
    Walk.TPowerOnValue = Value;
    Walk.TPowerOnScale = Scale;
  }
}

// Lowers one half of the hierarchy's LTR value (LtrValueHalf) to an
// override latency, when the entry sets the latency at all.
void LowerLtrHalf(uint32_t& LtrValue, uint32_t Shift, uint16_t Override) {
  if ((Override & LtrLatencyRequirement) == 0) {
    return;
  }
  LtrValue = WithLtrValueHalf(LtrValue, Shift, SelectLowerLatency(LtrValueHalf(LtrValue, Shift), Override));
}

// Lowers the hierarchy's LTR halves to what an override entry records for
// this function, whatever the function's own LTR support.
void CollectLtrOverride(PmWalkContext& Walk, const PmFunction& F) {
  uint32_t Entry = 0;
  if (!FindLtrOverrideEntry(Walk.Port, F.Id, &Entry)) {
    return;
  }
  LowerLtrHalf(Walk.LtrValue, RootPort400NoSnoopShift, ReadLtrOverrideNoSnoopLatency(Entry));
  LowerLtrHalf(Walk.LtrValue, RootPort400SnoopShift, ReadLtrOverrideSnoopLatency(Entry));
}

void GatherFunction(PmWalkContext& Walk, uint32_t Mode, const PmFunction& F) {
  const uint32_t LinkCapabilities = F.Express + PcieLinkCapabilitiesOffset;
  if ((PciRead32(LinkCapabilities) & PcieLinkCapabilitiesClockPowerManagement) == 0) {
    Walk.ClockRequestUsable = 0;
  }
  uint16_t A = (uint16_t)((PciRead16(LinkCapabilities) >> PcieLinkCapabilitiesAspmSupportShift) &
                          PcieLinkCapabilitiesAspmSupportMask);

  if (Mode == PmWalkGatherAuto) {
    if ((PciRead16(F.Express + PcieDeviceCapabilitiesOffset) & PcieDeviceCapabilitiesRoleBasedErrors) == 0) {
      Walk.NoRoleBasedErrors = 1;
    }
    const uint8_t BaseClass = PciRead8(F.Base + PciBaseClassOffset);
    const uint8_t SubClass = PciRead8(F.Base + PciSubClassOffset);
    uint32_t Entry = 0;
    if (FindAspmOverrideEntry(Walk.Port, F.Id, BaseClass, SubClass, &Entry)) {
      A = ReadAspmOverrideAspmOverride(Entry);
    }
    A = LimitAspmByLatencies(Walk, F, A);
  }
  Walk.Aspm = (uint16_t)(Walk.Aspm & A);

  if (F.L1ssSupportedByBoth && Walk.Port.L1SubstatesMode != 0) {
    CollectL1ssTiming(Walk, F.L1ssCapabilities);
  }
  CollectLtrOverride(Walk, F);
}

// Whether a function that supports LTR and sits under a policy with
// LtrEnable gets LTR Mechanism Enable. A function named in the LTR override
// table has its tolerance dictated by the table rather than by its own LTR
// messages, so it is left disabled; every other function is enabled. This
// gives the fixed answers (no table: enabled; one entry: disabled exactly
// for a match) and extends them to tables of any size, an empty one
// matching nothing.
bool LtrMechanismAllowed(const PmWalkContext& Walk, const PmFunction& F) {
  uint32_t Entry = 0;
  return !FindLtrOverrideEntry(Walk.Port, F.Id, &Entry);
}

void ApplyL1ss(const PmWalkContext& Walk, const PmFunction& F) {
  const uint32_t Control1 = F.Base + F.L1ssOffset + L1ssControl1Offset;
  const uint32_t Control2 = F.Base + F.L1ssOffset + L1ssControl2Offset;
  PciAndThenOr32(Control2, L1ssControl2TPowerOnValueKeep, Walk.TPowerOnValue << L1ssControl2TPowerOnValueShift);
  PciAndThenOr32(Control2, L1ssControl2TPowerOnScaleKeep, Walk.TPowerOnScale);
  PciAndThenOr32(Control1, L1ssControl1ThresholdKeep, L1ssControl1Threshold);
  PciAndThenOr32(Control1, L1ssControl1EnablesKeep, L1SubstatesEnableBits(Walk.Port.L1SubstatesMode));
}

// One LTR maximum latency register: the hierarchy's latency, or the
// default when that is lower or the hierarchy has none.
void WriteLtrMaxLatency(uint32_t Register, uint16_t Gathered, uint16_t Default) {
  PciAndThenOr16(Register, LtrMaxLatencyKeep, SelectLowerLatency(Gathered, Default));
}

void ApplyLtrLatencies(const PmWalkContext& Walk, const PmFunction& F) {
  const uint16_t Ltr = FindExtendedCapability(F.RoutingId, LatencyToleranceReportingCapabilityId);
  if (!ExtendedCapabilityRegistersFit(Ltr, LtrRegistersUsed)) {
    return;
  }
  // Without an options record the fixed series defaults stand in for its latencies.
  const bool FromOptions =
      Walk.Port.PolicyRevision >= PolicyRevisionOptionLatencies && PortPmOptionsPresent(Walk.Port.Options);
  uint16_t Default = FromOptions ? ReadPortPmOptionsMaxSnoopLatency(Walk.Port.Options) : SeriesDefaultLatency(F.Series);
  WriteLtrMaxLatency(F.Base + Ltr + LtrMaxSnoopLatencyOffset, LtrValueHalf(Walk.LtrValue, RootPort400SnoopShift),
                     Default);
  if (FromOptions) {
    Default = ReadPortPmOptionsMaxNoSnoopLatency(Walk.Port.Options);
  }
  WriteLtrMaxLatency(F.Base + Ltr + LtrMaxNoSnoopLatencyOffset, LtrValueHalf(Walk.LtrValue, RootPort400NoSnoopShift),
                     Default);
}

void ApplyFunction(const PmWalkContext& Walk, const PmFunction& F) {
  if (F.L1ssSupportedByBoth && Walk.L1ssUsable == 1) {
    ApplyL1ss(Walk, F);
  }
  PciAndThenOr16(F.Express + PcieLinkControlOffset, PcieLinkControlAspmKeep, Walk.Aspm);
  const uint32_t DeviceControl2 = F.Express + PcieDeviceControl2Offset;
  if ((F.DeviceCapabilities2 & PcieDeviceCapabilities2LtrSupported) != 0 &&
      (ReadPortPmOptionsFlags(Walk.Port.Options) & PortPmOptionsLtrEnable) != 0 && LtrMechanismAllowed(Walk, F)) {
    PciOr16(DeviceControl2, PcieDeviceControl2LtrEnable);
  }
  ApplyLtrLatencies(Walk, F);
  if ((F.DeviceCapabilities2 & PcieDeviceCapabilities2ObffWakeSupported) != 0 &&
      (ReadPortPmOptionsFlags(Walk.Port.Options) & PortPmOptionsObffEnable) != 0) {
    PciOr16(DeviceControl2, PcieDeviceControl2ObffEnableWake);
  }
}

enum VisitResult : uint8_t {
  VisitDone,      // the function was handled; go on with its bridge step
  VisitSkip,      // no PCI Express capability, not the highest function
  VisitEndOfBus,  // no PCI Express capability on the highest function
};

// The visit keeps a frame of its own under its own name, so that the stack
// report of the firmware build can charge it to each level of the walk: gcc
// must neither inline it nor clone it for constant arguments. The report
// reads gcc's firmware build only; clang, which builds the sanitizer and
// fuzzing trees, knows no noclone attribute.
#if defined(__clang__)
#define RESUME_OWN_FRAME __attribute__((noinline))
#else
#define RESUME_OWN_FRAME __attribute__((noinline, noclone))
#endif

// Identifies the function the scan stands on, locates its L1 PM Substates
// capability and gathers from it or programs it as the mode says. Base
// receives the function's configuration address for the bridge step.
RESUME_OWN_FRAME VisitResult VisitFunction(PmWalkContext& Walk, uint32_t Mode, ChipsetSeries Series,
                                           const PciBusScan& Scan, uint32_t& Base) {
  PmFunction F;
  F.Series = Series;
  F.RoutingId = Scan.RoutingId;
  const uint8_t CapOffset = PciScanPciExpressCapability(Scan);
  if (CapOffset == 0) {
    return PciRoutingIdFunction(F.RoutingId) < Scan.LastFunction ? VisitSkip : VisitEndOfBus;
  }

  Base = PciScanFunctionBase(Scan);
  F.Base = Base;
  F.Express = Base + CapOffset;
  F.Id.VendorId = PciRead16(F.Base + PciVendorIdOffset);
  F.Id.DeviceId = PciRead16(F.Base + PciDeviceIdOffset);
  F.Id.RevisionId = PciRead8(F.Base + PciRevisionIdOffset);
  F.L1ssSupportedByBoth = Series == ChipsetSeriesB && QualifyL1ss(Walk, F);
  F.DeviceCapabilities2 = PciRead32(F.Express + PcieDeviceCapabilities2Offset);

  if (Mode == PmWalkGatherAuto || Mode == PmWalkGatherForced) {
    GatherFunction(Walk, Mode, F);
  } else if (Mode == PmWalkApply) {
    ApplyFunction(Walk, F);
  }
  return VisitDone;
}

}  // namespace

uint16_t SelectLowerLatency(uint16_t Current, uint16_t Candidate) {
  const uint64_t CurrentNs = LtrLatencyNs(Current);
  if (CurrentNs != 0 && CurrentNs <= LtrLatencyNs(Candidate)) {
    return Current;
  }
  return Candidate;
}

namespace {

enum : uint32_t { VisitedBusWordBits = 32 };

void MarkBusVisited(PmWalkContext& Walk, uint8_t Bus) {
  Walk.VisitedBuses[Bus / VisitedBusWordBits] |= 1u << (Bus % VisitedBusWordBits);
}

bool BusVisited(const PmWalkContext& Walk, uint8_t Bus) {
  return (Walk.VisitedBuses[Bus / VisitedBusWordBits] & (1u << (Bus % VisitedBusWordBits))) != 0;
}

// Hardened build: a bridge below the port that keeps bus numbers of its own
// is entered only when they lie inside the buses the root port routes for
// this entry, which the dispatcher found free of every other bridge of bus
// 0. Numbers outside them name buses another port may route: the walk's
// accesses there would reach that port's devices.
bool KeptNumbersInsidePort(const PmWalkContext& Walk, uint32_t Numbers) {
  const uint32_t Port = PciRead32(Walk.RootPortBase + PciBusNumbersOffset);
  const uint8_t PortSecondary = (uint8_t)(Port >> PciSecondaryBusShift);
  const uint8_t PortSubordinate = (uint8_t)(Port >> PciSubordinateBusShift);
  const uint8_t Secondary = (uint8_t)(Numbers >> PciSecondaryBusShift);
  const uint8_t Subordinate = (uint8_t)(Numbers >> PciSubordinateBusShift);
  return PortSecondary <= Secondary && PciLastRoutedBus(Secondary, Subordinate) <= PortSubordinate;
}

// The recursive level keeps only the scan position and the bridge's bus
// numbers in its frame; the per-function work runs in the helpers above,
// whose frames are released before the walk descends.
EFI_STATUS WalkBus(PmWalkContext& Walk, uint32_t Mode, uint8_t SecondaryBus) {
  // A walk that has made its entries enters no further bus. The test comes
  // before any access, so a refused entry is only a return; bus numbers
  // rise with every level, so the levels stay one per bus number.
  if (Walk.BusEntries >= PmWalkBusEntryLimit) {
    return EFI_SUCCESS;
  }
  MarkBusVisited(Walk, SecondaryBus);
  ++Walk.BusEntries;
  const ChipsetSeries Series = GetChipsetSeries();
  PciBusScan Scan;
  PciScanStart(Scan, SecondaryBus, PciMaxDevice);
  // Absent functions of a multi-function device read all ones and so have
  // no PCI Express capability; they are not probed separately.
  while (PciScanNextFunction(Scan)) {
    uint32_t Bridge;  // set by VisitFunction for VisitDone
    const VisitResult Visit = VisitFunction(Walk, Mode, Series, Scan, Bridge);
    if (Visit == VisitEndOfBus) {
      return EFI_NOT_FOUND;
    }
    if (Visit == VisitSkip) {
      continue;
    }

    if (!IsPciToPciBridge(Bridge)) {
      continue;
    }
    const uint32_t BusNumbers = Bridge + PciBusNumbersOffset;
    const uint32_t Numbers = PciRead32(BusNumbers);
    uint8_t Secondary = (uint8_t)(Numbers >> PciSecondaryBusShift);
    bool Temporary = false;
    if (HardenedBuild && Secondary != 0 && !KeptNumbersInsidePort(Walk, Numbers)) {
      return EFI_SECURITY_VIOLATION;
    }
    if (Secondary == 0) {
      const uint8_t Subordinate =
          (uint8_t)(PciRead32(Walk.RootPortBase + PciBusNumbersOffset) >> PciSubordinateBusShift);
      if (Subordinate <= SecondaryBus) {
        return EFI_OUT_OF_RESOURCES;
      }
      Secondary = (uint8_t)(SecondaryBus + 1);
      PciAndThenOr32(BusNumbers, PciBusNumbersKeepLatencyTimer,
                     ((uint32_t)Subordinate << PciSubordinateBusShift) | ((uint32_t)Secondary << PciSecondaryBusShift) |
                         SecondaryBus);
      Temporary = true;
    }
    if (Secondary <= SecondaryBus) {
      continue;
    }
    // Numbers that were already set may send several bridges to one bus
    // (a misnumbered hierarchy); entering it again through each would
    // multiply the work level by level. A temporary number is this
    // bridge's own for the visit, so its bus is always entered.
    EFI_STATUS Below = EFI_SUCCESS;
    if (Temporary || !BusVisited(Walk, Secondary)) {
      Below = WalkBus(Walk, Mode, Secondary);
    }
    if (Temporary) {
      PciAnd32(BusNumbers, PciBusNumbersKeepLatencyTimer);
    }
    // A refusal below ends the walk, with every temporary number cleared
    // on the way up.
    if (HardenedBuild && Below == EFI_SECURITY_VIOLATION) {
      return Below;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ConfigureDownstreamPowerManagement(PmWalkContext& Walk, uint32_t Mode, uint8_t SecondaryBus) {
  for (uint32_t& Word : Walk.VisitedBuses) {
    Word = 0;
  }
  Walk.BusEntries = 0;
  return WalkBus(Walk, Mode, SecondaryBus);
}
