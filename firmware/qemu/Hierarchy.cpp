// The harness's walks over the machine's PCI hierarchies.
//
// A resume leaves the bridges below a root port without bus numbers; the
// harness plays that for the root ports named on its command line. Every
// other bridge of a root bus keeps what the boot firmware gave it, and the
// harness says so, so that the driver knows which buses are live when an
// entry lends numbers of its own. Every function of every hierarchy is
// reported with the path of bridges to it; a bridge without numbers is
// lent numbers above every live bus while the walk is below it, so a walk
// reaches any depth the bus numbers allow.
#include "firmware/qemu/Hierarchy.h"

#include "firmware/qemu/Console.h"
#include "firmware/qemu/HarnessConfig.h"
#include "firmware/qemu/Platform.h"
#include "firmware/qemu/PortIo.h"
#include "hw/ConfigAddress.h"
#include "include/ChipsetRegisters.h"
#include "include/PciRegisters.h"
#include "include/PcieCapabilityRegisters.h"
#include "include/PcieExtendedCapabilityRegisters.h"

namespace {

enum : uint32_t {
  // Each level below a bridge sits on a bus number above its parent's, so
  // no path crosses more levels than there are buses.
  MaxPathLevels = PciExpressMaxBuses,
  HighestBus = PciExpressMaxBuses - 1,
  FunctionsPerBus = (PciExpressDeviceMask + 1) * (PciExpressFunctionMask + 1),
  NoMoreFunctions = FunctionsPerBus,
  FunctionNumberBits = 3,
};

// Link Control's clocking bits, which the boot firmware sets where the link
// allows: Common Clock Configuration and Extended Synch.
enum : uint16_t { LinkControlClocking = PcieLinkControlCommonClockConfiguration | PcieLinkControlExtendedSynch };

struct Path {
  uint8_t RootBus;
  unsigned Depth;
  uint8_t Device[MaxPathLevels];
  uint8_t Function[MaxPathLevels];
};

// Clear: remove the numbers on the way back up (a named root port);
// Keep: leave them (every other bridge of a root bus); Report: one record
// per function.
enum class Job { Clear, Keep, Report };

struct WalkState {
  Job Task;
  Walk Phase;
  uint32_t Entry;
  uint32_t NextBus;  // lowest bus number free to lend
  Path Where;
};

// Kept in data, not on the stack: a walk 256 levels deep needs the whole path.
WalkState State;

// Bus 0 and the root buses of expander host bridges.
uint8_t RootBuses[PciExpressMaxBuses];
uint32_t RootBusCount;

// Buses inside the numbers of a bridge that keeps them, and root buses.
bool LiveBus[PciExpressMaxBuses];

uint8_t DeviceOf(uint32_t Index) { return (uint8_t)(Index >> FunctionNumberBits); }
uint8_t FunctionOf(uint32_t Index) { return (uint8_t)(Index & PciExpressFunctionMask); }
uint32_t LastIndexOfDevice(uint32_t Index) { return Index | PciExpressFunctionMask; }

// The next function of Bus that answers, at or after Index (device * 8 +
// function): every device number whose function 0 answers, functions 1 to 7
// only when function 0 sets the multi-function bit.
uint32_t NextPresentFunction(uint8_t Bus, uint32_t Index) {
  for (; Index < FunctionsPerBus; ++Index) {
    const uint8_t Device = DeviceOf(Index);
    if (ConfigRead16(Bus, Device, 0, PciVendorIdOffset) == PciVendorIdNone) {
      Index = LastIndexOfDevice(Index);
      continue;
    }
    if (FunctionOf(Index) != 0 && (ConfigRead8(Bus, Device, 0, PciHeaderTypeOffset) & PciHeaderMultiFunction) == 0) {
      Index = LastIndexOfDevice(Index);
      continue;
    }
    if (ConfigRead16(Bus, Device, FunctionOf(Index), PciVendorIdOffset) != PciVendorIdNone) {
      return Index;
    }
  }
  return NoMoreFunctions;
}

bool IsBridge(uint8_t Bus, uint8_t Device, uint8_t Function) {
  return (ConfigRead8(Bus, Device, Function, PciHeaderTypeOffset) & PciHeaderLayoutMask) == PciHeaderLayoutBridge;
}

uint8_t SecondaryOf(uint32_t Numbers) { return (uint8_t)(Numbers >> PciSecondaryBusShift); }
uint8_t SubordinateOf(uint32_t Numbers) { return (uint8_t)(Numbers >> PciSubordinateBusShift); }

bool IsNamedPort(uint8_t Bus, uint8_t Device, uint8_t Function) {
  const HarnessConfig* From = Config();
  for (uint32_t Port = 0; Port < From->PortCount; ++Port) {
    const RootPortAddress& Named = From->Ports[Port];
    if (Named.Bus == Bus && Named.Device == Device && Named.Function == Function) {
      return true;
    }
  }
  return false;
}

void PrintPath(const Path* Where) {
  ConsolePrint(" path=");
  if (Where->RootBus != 0) {
    ConsolePrintHexDigits(Where->RootBus, 2);
    ConsolePrint(":");
  }
  for (unsigned Level = 0; Level < Where->Depth; ++Level) {
    if (Level != 0) {
      ConsolePrint("/");
    }
    ConsolePrintHexDigits(Where->Device[Level], 2);
    ConsolePrint(".");
    ConsolePrintHexDigits(Where->Function[Level], 1);
  }
}

// A walk that could not go on: the driver fails the run naming the limit.
void ReportLimit(const char* Reason) {
  RecordBegin("limit");
  RecordWord("reason", Reason);
  RecordDecimal("buses", PciExpressMaxBuses);
  PrintPath(&State.Where);
  RecordEnd();
}

// Bits of Field that change when the complement of their value is written;
// the register is put back afterwards.
uint16_t WritableBits(uint32_t Address, uint16_t Field) {
  const uint16_t Original = Peek16(Address);
  Poke16(Address, (uint16_t)(Original ^ Field));
  const uint16_t Changed = (uint16_t)((Peek16(Address) ^ Original) & Field);
  Poke16(Address, Original);
  return Changed;
}

const char* PhaseName(Walk Phase) {
  if (Phase == Walk::Facts) {
    return "facts";
  }
  return Phase == Walk::Wake ? "wake" : "after";
}

void ReportCapabilityFacts(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Cap) {
  RecordHex("devcap", ConfigRead32(Bus, Device, Function, Cap + PcieDeviceCapabilitiesOffset));
  RecordHex("lnkcap", ConfigRead32(Bus, Device, Function, Cap + PcieLinkCapabilitiesOffset));
  RecordHex("devcap2", ConfigRead32(Bus, Device, Function, Cap + PcieDeviceCapabilities2Offset));
  RecordHex("pcie-caps", ConfigRead16(Bus, Device, Function, Cap + PcieCapabilitiesOffset), 4);
  RecordHex("slotsta", ConfigRead16(Bus, Device, Function, Cap + PcieSlotStatusOffset), 4);
  RecordHex("fixed-slotcap", ConfigRead32(Bus, Device, Function, RootPortSlotCapabilities));
  RecordHex("fixed-slotsta", ConfigRead16(Bus, Device, Function, RootPortSlotStatus), 4);
  RecordHex("vc", HarnessFindExtendedCapability(Bus, Device, Function, VirtualChannelCapabilityId), 3);
  RecordHex("ltr", HarnessFindExtendedCapability(Bus, Device, Function, LatencyToleranceReportingCapabilityId), 3);
  RecordHex("l1ss", HarnessFindExtendedCapability(Bus, Device, Function, L1PmSubstatesCapabilityId), 3);
  RecordHex("lnkctl-rw",
            WritableBits(ConfigAddress(Bus, Device, Function, Cap + PcieLinkControlOffset),
                         (uint16_t)(PcieLinkControlAspmControlMask | LinkControlClocking)),
            4);
  RecordHex("devctl-rw",
            WritableBits(ConfigAddress(Bus, Device, Function, Cap + PcieDeviceControlOffset),
                         (uint16_t)(PcieMaxPayloadEncodingMask << PcieDeviceControlMaxPayloadSizeShift)),
            4);
  RecordHex("devctl2-rw",
            WritableBits(ConfigAddress(Bus, Device, Function, Cap + PcieDeviceControl2Offset),
                         (uint16_t)(PcieDeviceControl2LtrEnable | PcieDeviceControl2ObffEnableWake)),
            4);
}

void ReportFunction(uint8_t Bus, uint8_t Device, uint8_t Function) {
  const uint8_t Cap = HarnessFindCapability(Bus, Device, Function, PciExpressCapabilityId);
  RecordBegin("function");
  RecordWord("phase", PhaseName(State.Phase));
  RecordDecimal("entry", State.Entry);
  PrintPath(&State.Where);
  RecordHex("bus", Bus, 2);
  RecordHex("id", ConfigRead32(Bus, Device, Function, PciVendorIdOffset));
  RecordHex("class", ConfigRead8(Bus, Device, Function, PciBaseClassOffset), 2);
  RecordHex("header", ConfigRead8(Bus, Device, Function, PciHeaderTypeOffset), 2);
  RecordHex("cap", Cap, 2);
  if (IsBridge(Bus, Device, Function)) {
    RecordHex("busnum", ConfigRead32(Bus, Device, Function, PciBusNumbersOffset));
  }
  if (Cap != 0) {
    RecordHex("devctl", ConfigRead16(Bus, Device, Function, Cap + PcieDeviceControlOffset), 4);
    RecordHex("lnkctl", ConfigRead16(Bus, Device, Function, Cap + PcieLinkControlOffset), 4);
    RecordHex("devctl2", ConfigRead16(Bus, Device, Function, Cap + PcieDeviceControl2Offset), 4);
  }
  if (State.Phase == Walk::After && State.Where.Depth == 1) {
    // The root port's chipset-private registers a power-management entry
    // writes, as they read back.
    RecordHex("x400", ConfigRead32(Bus, Device, Function, RootPortPrivate400));
    RecordHex("x404", ConfigRead32(Bus, Device, Function, RootPortPrivate404));
    RecordHex("xd4", ConfigRead8(Bus, Device, Function, RootPortPrivateD4), 2);
    RecordHex("xe8", ConfigRead8(Bus, Device, Function, RootPortPrivateE8), 2);
  }
  if (State.Phase == Walk::Facts && Cap != 0) {
    ReportCapabilityFacts(Bus, Device, Function, Cap);
  }
  RecordEnd();
}

// The boot firmware sets Common Clock Configuration and Extended Synch where
// the link allows; a model that keeps these bits then shows whether the
// module's ASPM programming leaves them alone.
void SetClockingAsBootFirmwareLeftIt(uint8_t Bus, uint8_t Device, uint8_t Function) {
  const uint8_t Cap = HarnessFindCapability(Bus, Device, Function, PciExpressCapabilityId);
  if (Cap == 0) {
    return;
  }
  const uint32_t LinkControl = ConfigAddress(Bus, Device, Function, Cap + PcieLinkControlOffset);
  Poke16(LinkControl, (uint16_t)(Peek16(LinkControl) | LinkControlClocking));
}

void VisitBus(uint8_t Bus);

// Below a bridge without numbers: lend it the next free bus and every bus
// above, visit, and take them away again, so the hierarchy is left as found.
// QEMU routes by the numbers as they stand, so a bus lent to one bridge and
// taken back may be lent to its sibling next.
void LendAndVisit(uint8_t Bus, uint32_t BusNumbersAddress, uint32_t Original) {
  if (State.NextBus > HighestBus) {
    ReportLimit("no-bus-number-to-lend");
    return;
  }
  const uint8_t Lent = (uint8_t)State.NextBus++;
  Poke32(BusNumbersAddress, (Original & PciBusNumbersKeepLatencyTimer) |
                                ((uint32_t)HighestBus << PciSubordinateBusShift) |
                                ((uint32_t)Lent << PciSecondaryBusShift) | Bus);
  VisitBus(Lent);
  Poke32(BusNumbersAddress, Original);
  // The numbers are gone again: the next bridge of this level may have
  // them, so only the depth of a hierarchy can run out of buses.
  State.NextBus = Lent;
}

void VisitBelowBridge(uint8_t Bus, uint8_t Device, uint8_t Function) {
  const uint32_t BusNumbersAddress = ConfigAddress(Bus, Device, Function, PciBusNumbersOffset);
  const uint32_t Original = Peek32(BusNumbersAddress);
  const uint8_t Secondary = SecondaryOf(Original);
  if (Secondary > Bus && SubordinateOf(Original) >= Secondary) {
    // Numbers left in place (by the boot firmware, or by an entry that
    // failed to remove them): look below them.
    VisitBus(Secondary);
  } else if (Secondary == 0) {
    LendAndVisit(Bus, BusNumbersAddress, Original);
  }
  if (State.Task == Job::Clear) {
    Poke32(BusNumbersAddress, Peek32(BusNumbersAddress) & PciBusNumbersKeepLatencyTimer);
  }
}

void VisitFunction(uint8_t Bus, uint8_t Device, uint8_t Function) {
  Path* Where = &State.Where;
  if (Where->Depth == MaxPathLevels) {
    ReportLimit("path-levels");
    return;
  }
  Where->Device[Where->Depth] = Device;
  Where->Function[Where->Depth] = Function;
  ++Where->Depth;
  if (State.Task == Job::Report) {
    ReportFunction(Bus, Device, Function);
  } else {
    SetClockingAsBootFirmwareLeftIt(Bus, Device, Function);
  }
  if (IsBridge(Bus, Device, Function)) {
    VisitBelowBridge(Bus, Device, Function);
  }
  --Where->Depth;
}

void VisitBus(uint8_t Bus) {
  for (uint32_t Index = NextPresentFunction(Bus, 0); Index != NoMoreFunctions;
       Index = NextPresentFunction(Bus, Index + 1)) {
    VisitFunction(Bus, DeviceOf(Index), FunctionOf(Index));
  }
}

// Starts a walk at a bridge of a root bus.
void VisitRootBridge(uint8_t RootBus, uint32_t Index) {
  State.Where.RootBus = RootBus;
  State.Where.Depth = 0;
  VisitFunction(RootBus, DeviceOf(Index), FunctionOf(Index));
}

void ReportRootBridge(uint8_t RootBus, uint32_t Index, const char* BridgeState, uint32_t Numbers) {
  State.Where.RootBus = RootBus;
  State.Where.Depth = 1;
  State.Where.Device[0] = DeviceOf(Index);
  State.Where.Function[0] = FunctionOf(Index);
  RecordBegin("bridge");
  PrintPath(&State.Where);
  RecordWord("state", BridgeState);
  RecordHex("busnum", Numbers);
  RecordEnd();
}

void MarkLive(uint32_t Numbers) {
  const uint8_t Secondary = SecondaryOf(Numbers);
  const uint8_t Subordinate = SubordinateOf(Numbers);
  for (uint32_t Bus = Secondary; Secondary != 0 && Bus <= Subordinate; ++Bus) {
    LiveBus[Bus] = true;
  }
}

uint32_t HighestMarkedBus() {
  uint32_t Highest = 0;
  for (uint32_t Bus = 0; Bus < PciExpressMaxBuses; ++Bus) {
    Highest = LiveBus[Bus] ? Bus : Highest;
  }
  return Highest;
}

// A bridge of a root bus keeps the numbers the boot firmware gave it unless
// the command line names it, or nothing answers below it: a resume leaves
// no numbers, and an empty bridge's would reach nothing, only overlap the
// buses an entry lends and take QEMU's routing of them.
bool KeepsNumbers(uint8_t RootBus, uint32_t Index) {
  const uint8_t Device = DeviceOf(Index);
  const uint8_t Function = FunctionOf(Index);
  if (!IsBridge(RootBus, Device, Function) || IsNamedPort(RootBus, Device, Function)) {
    return false;
  }
  const uint8_t Secondary = SecondaryOf(ConfigRead32(RootBus, Device, Function, PciBusNumbersOffset));
  return Secondary > RootBus && NextPresentFunction(Secondary, 0) != NoMoreFunctions;
}

const char* BridgeState(bool Kept, bool Named) {
  if (Kept) {
    return "kept";
  }
  return Named ? "cleared" : "cleared-empty";
}

// Every bridge of a root bus: one that keeps its numbers marks its buses
// live; every other loses its numbers and those of everything below it.
// Where the boot firmware left a bridge without numbers (after the wake's
// reset), the walk lends it numbers above every live bus to reach below.
void PrepareRootBus(uint8_t RootBus) {
  RootBuses[RootBusCount++] = RootBus;
  LiveBus[RootBus] = true;
  for (uint32_t Index = NextPresentFunction(RootBus, 0); Index != NoMoreFunctions;
       Index = NextPresentFunction(RootBus, Index + 1)) {
    if (KeepsNumbers(RootBus, Index)) {
      MarkLive(ConfigRead32(RootBus, DeviceOf(Index), FunctionOf(Index), PciBusNumbersOffset));
    }
  }
  for (uint32_t Index = NextPresentFunction(RootBus, 0); Index != NoMoreFunctions;
       Index = NextPresentFunction(RootBus, Index + 1)) {
    if (!IsBridge(RootBus, DeviceOf(Index), FunctionOf(Index))) {
      continue;
    }
    const bool Kept = KeepsNumbers(RootBus, Index);
    const bool Named = IsNamedPort(RootBus, DeviceOf(Index), FunctionOf(Index));
    ReportRootBridge(RootBus, Index, BridgeState(Kept, Named),
                     ConfigRead32(RootBus, DeviceOf(Index), FunctionOf(Index), PciBusNumbersOffset));
    State.Task = Kept ? Job::Keep : Job::Clear;
    State.NextBus = HighestMarkedBus() + 1;
    VisitRootBridge(RootBus, Index);
  }
}

bool IsRootBus(uint8_t Bus) {
  for (uint32_t Root = 0; Root < RootBusCount; ++Root) {
    if (RootBuses[Root] == Bus) {
      return true;
    }
  }
  return false;
}

void ReportNamedPorts() {
  const HarnessConfig* From = Config();
  for (uint32_t Port = 0; Port < From->PortCount; ++Port) {
    const RootPortAddress& Named = From->Ports[Port];
    const bool Present = IsRootBus(Named.Bus) &&
                         ConfigRead16(Named.Bus, Named.Device, Named.Function, PciVendorIdOffset) != PciVendorIdNone;
    if (Present && IsBridge(Named.Bus, Named.Device, Named.Function)) {
      continue;
    }
    RecordBegin(Present ? "named-not-bridge" : "absent-port");
    RecordHex("bus", Named.Bus, 2);
    RecordHex("device", Named.Device, 2);
    RecordHex("function", Named.Function, 1);
    RecordEnd();
  }
}

// The highest bus number in use: root buses and the numbers any bridge of a
// root bus holds now.
uint32_t HighestLiveBus() {
  uint32_t Highest = 0;
  for (uint32_t Root = 0; Root < RootBusCount; ++Root) {
    const uint8_t RootBus = RootBuses[Root];
    Highest = RootBus > Highest ? RootBus : Highest;
    for (uint32_t Index = NextPresentFunction(RootBus, 0); Index != NoMoreFunctions;
         Index = NextPresentFunction(RootBus, Index + 1)) {
      if (!IsBridge(RootBus, DeviceOf(Index), FunctionOf(Index))) {
        continue;
      }
      const uint32_t Numbers = ConfigRead32(RootBus, DeviceOf(Index), FunctionOf(Index), PciBusNumbersOffset);
      if (SecondaryOf(Numbers) != 0 && SubordinateOf(Numbers) > Highest) {
        Highest = SubordinateOf(Numbers);
      }
    }
  }
  return Highest;
}

}  // namespace

void PrepareHierarchies() {
  RootBusCount = 0;
  for (uint32_t Bus = 0; Bus < PciExpressMaxBuses; ++Bus) {
    LiveBus[Bus] = false;
  }
  PrepareRootBus(0);
  // An expander host bridge's root bus answers at a number no bridge of a
  // root bus routes; buses are looked at in ascending order, so the kept
  // buses below a root bus are known before they are reached.
  for (uint32_t Bus = 1; Bus <= HighestBus; ++Bus) {
    if (LiveBus[Bus] || NextPresentFunction((uint8_t)Bus, 0) == NoMoreFunctions) {
      continue;
    }
    RecordBegin("root-bus");
    RecordHex("bus", Bus, 2);
    RecordEnd();
    PrepareRootBus((uint8_t)Bus);
  }
  ReportNamedPorts();
}

void VisitHierarchies(Walk Phase, uint32_t Entry) {
  State.Task = Job::Report;
  State.Phase = Phase;
  State.Entry = Entry;
  State.NextBus = HighestLiveBus() + 1;
  for (uint32_t Root = 0; Root < RootBusCount; ++Root) {
    const uint8_t RootBus = RootBuses[Root];
    for (uint32_t Index = NextPresentFunction(RootBus, 0); Index != NoMoreFunctions;
         Index = NextPresentFunction(RootBus, Index + 1)) {
      if (IsBridge(RootBus, DeviceOf(Index), FunctionOf(Index))) {
        VisitRootBridge(RootBus, Index);
      }
    }
  }
}
