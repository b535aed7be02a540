// Checks of the hardened build: the addresses a recorded entry carries are
// compared with the live machine before the entry touches anything. The
// table and its records lie in memory the operating system could write
// before it slept, so an address is taken only when it belongs to the
// device the entry is for: the register block of an HD Audio controller
// that decodes it, the chipset register block the LPC bridge decodes, a root
// port on bus 0 and buses the configuration window decodes that no other
// bridge of bus 0 routes. No table or record may overlap
// the registers of the configuration windows, the chipset register block or
// an HD Audio controller, nor run past 4 GiB.
//
// The checks are inline and reached only from the dispatcher's hardened
// path, so the default module carries none of their code.
#ifndef RESUME_DISPATCH_RECORDED_ADDRESS_CHECKS_H_
#define RESUME_DISPATCH_RECORDED_ADDRESS_CHECKS_H_

#include <stdint.h>

#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "include/ResumeScript.h"
#include "indirect/HdaVerb.h"
#include "pcie/PciScan.h"
#include "pcie/PmPolicyRecords.h"

// HD Audio functions tracked on bus 0; a bus with more is not trusted.
// Likewise the bridges of bus 0 that route buses (a non-zero secondary bus
// number): a bus with more is not trusted with an entry that numbers buses.
enum : uint32_t {
  LiveHdaControllersTracked = 4,
  LiveNumberedBridgesTracked = 16,
};

// A numbered bridge of bus 0, packed: its Routing ID in bits 31:16, its
// subordinate bus in 15:8, its secondary bus in 7:0.
enum : uint32_t {
  NumberedBridgeRoutingIdShift = 16,
  NumberedBridgeSubordinateShift = 8,
  NumberedBridgeBusMask = 0xFF,
};
inline uint32_t NumberedBridgeRoutingId(uint32_t Bridge) { return Bridge >> NumberedBridgeRoutingIdShift; }
inline uint8_t NumberedBridgeSecondary(uint32_t Bridge) { return (uint8_t)(Bridge & NumberedBridgeBusMask); }
inline uint8_t NumberedBridgeSubordinate(uint32_t Bridge) {
  return (uint8_t)((Bridge >> NumberedBridgeSubordinateShift) & NumberedBridgeBusMask);
}

// What the live machine decodes, read once per invocation.
struct LiveRegions {
  uint32_t WindowBase;                           // host bridge register 0x60, bits 31:26
  uint32_t WindowBuses;                          // from its length field
  uint32_t RegisterBlockBase;                    // LPC bridge register 0xF0, bit 0 cleared
  uint32_t HdaBases[LiveHdaControllersTracked];  // memory BARs of HD Audio functions on bus 0
  uint32_t HdaCount;
  uint32_t HdaLive;  // bit N: HdaBases[N] is a live controller (HdaControllerDecodes)
  bool HdaOverflow;  // more HD Audio functions than tracked
  uint32_t NumberedBridges[LiveNumberedBridgesTracked];
  uint32_t NumberedBridgeCount;
  bool NumberedBridgeOverflow;  // more numbered bridges than tracked
};

// Register blocks the entries reach: the chipset's 16 KiB block at LPC
// register 0xF0, and the 16 KiB memory BAR of the chipset's HD Audio
// controller. The bootstrap window is trusted for the smallest window the
// host bridge can decode.
enum : uint32_t {
  BootstrapWindowBuses = PciExpressMaxBuses / 4,
};

// Last byte of [Base, Base + Size), or the top of the address space for a
// range that would pass it. Size is not 0.
inline uint32_t RangeLast(uint32_t Base, uint32_t Size) {
  return Size - 1 > 0xFFFFFFFFu - Base ? 0xFFFFFFFFu : Base + (Size - 1);
}

inline bool RangesOverlap(uint32_t First, uint32_t Last, uint32_t RegionBase, uint32_t RegionSize) {
  return First <= RangeLast(RegionBase, RegionSize) && RegionBase <= Last;
}

// The 32-bit memory base a BAR 0 decodes, or 0 for an I/O BAR, an unassigned
// one, or a 64-bit one placed above 4 GiB.
inline uint32_t ReadMemoryBar0(uint32_t FunctionBase) {
  const uint32_t Bar = PciRead32(FunctionBase + PciBar0Offset);
  if ((Bar & PciBarIoSpace) != 0) {
    return 0;
  }
  if ((Bar & PciBarMemoryTypeMask) == PciBarMemoryType64 && PciRead32(FunctionBase + PciBar0UpperOffset) != 0) {
    return 0;
  }
  return Bar & PciBarMemoryBaseMask;
}

// [Base, Base + Size) overlaps a configuration window (the live one, or the
// bootstrap window) or the chipset register block.
inline bool OverlapsWindowsOrChipsetBlock(const LiveRegions& Regions, uint32_t Base, uint32_t Size) {
  const uint32_t Last = RangeLast(Base, Size);
  if (RangesOverlap(Base, Last, Regions.WindowBase, Regions.WindowBuses << PciExpressBusShift) ||
      RangesOverlap(Base, Last, BootstrapPciExpressBase, BootstrapWindowBuses << PciExpressBusShift)) {
    return true;
  }
  return Regions.RegisterBlockBase != 0 &&
         RangesOverlap(Base, Last, Regions.RegisterBlockBase, ChipsetRegisterBlockSize);
}

// An HD Audio function is a live controller only while it decodes its
// registers: Memory Space Enable set, and a BAR that can be decoded. The
// controller's BAR is 16 KiB, so its base is 16 KiB aligned; a value with
// any of the size's low bits set is not a decoded address but a stale or
// forged one, as is a base over the configuration windows or the chipset
// block, which the chipset decodes first. A disabled function's BAR may
// hold anything: an old base in RAM, or the bootstrap window.
inline bool HdaControllerDecodes(const LiveRegions& Regions, uint32_t FunctionBase, uint32_t Base) {
  if ((PciRead16(FunctionBase + PciCommandOffset) & PciCommandMemorySpace) == 0) {
    return false;
  }
  return (Base & (HdaRegisterBlockSize - 1)) == 0 &&
         !OverlapsWindowsOrChipsetBlock(Regions, Base, HdaRegisterBlockSize);
}

// Every BAR of an HD Audio function is kept, live or not, so that no table
// or record is taken over it; only a live one is a verb's target.
inline void RecordHdaController(LiveRegions* Regions, uint32_t FunctionBase) {
  const uint32_t Base = ReadMemoryBar0(FunctionBase);
  if (Base == 0) {
    return;
  }
  if (Regions->HdaCount == LiveHdaControllersTracked) {
    Regions->HdaOverflow = true;
    return;
  }
  if (HdaControllerDecodes(*Regions, FunctionBase, Base)) {
    Regions->HdaLive |= 1u << Regions->HdaCount;
  }
  Regions->HdaBases[Regions->HdaCount++] = Base;
}

// A PCI-to-PCI bridge of bus 0 that routes buses: kept with its numbers.
inline void RecordNumberedBridge(LiveRegions* Regions, uint32_t RoutingId, uint32_t FunctionBase) {
  const uint32_t Numbers = PciRead32(FunctionBase + PciBusNumbersOffset);
  const uint32_t Secondary = (Numbers >> PciSecondaryBusShift) & NumberedBridgeBusMask;
  const uint32_t Subordinate = (Numbers >> PciSubordinateBusShift) & NumberedBridgeBusMask;
  if (Secondary == 0) {
    return;
  }
  if (Regions->NumberedBridgeCount == LiveNumberedBridgesTracked) {
    Regions->NumberedBridgeOverflow = true;
    return;
  }
  Regions->NumberedBridges[Regions->NumberedBridgeCount++] =
      (RoutingId << NumberedBridgeRoutingIdShift) | (Subordinate << NumberedBridgeSubordinateShift) | Secondary;
}

// Every function of bus 0, as the downstream walks visit a bus: its HD
// Audio controllers and the bridges that route buses.
inline void ScanBus0(LiveRegions* Regions) {
  PciBusScan Scan;
  PciScanStart(Scan, 0, PciMaxDevice);
  while (PciScanNextFunction(Scan)) {
    const uint32_t Base = PciScanFunctionBase(Scan);
    if (PciRoutingIdFunction(Scan.RoutingId) != 0 && PciRead16(Base + PciVendorIdOffset) == PciVendorIdNone) {
      continue;
    }
    // Base class and sub-class, as PciClassHdAudio holds them.
    const uint32_t ClassCode = PciRead32(Base + PciClassRevisionOffset) >> PciClassCodeShift;
    if (ClassCode == PciClassHdAudio) {
      RecordHdaController(Regions, Base);
    } else if ((ClassCode >> PciClassCodeSubClassShift) == PciBaseClassBridge && IsPciToPciBridge(Base)) {
      RecordNumberedBridge(Regions, Scan.RoutingId, Base);
    }
  }
}

// The buses [First, Last] an entry is about to number below the root port
// PortRoutingId belong to no one else: no other bridge of bus 0 routes any
// of them. A bridge of bus 0 that keeps its numbers over the resume routes
// its buses whatever the entry writes, so the entry's accesses to a bus it
// shares would reach that bridge's devices. Bridges below another port are
// reached only through that port's range, which is checked; the entry's own
// port is renumbered by the entry.
inline bool BusesBelongToPort(const LiveRegions& Regions, uint32_t PortRoutingId, uint8_t First, uint8_t Last) {
  if (Regions.NumberedBridgeOverflow) {
    return false;
  }
  const uint8_t Top = PciLastRoutedBus(First, Last);
  for (uint32_t Index = 0; Index < Regions.NumberedBridgeCount; ++Index) {
    const uint32_t Bridge = Regions.NumberedBridges[Index];
    if (NumberedBridgeRoutingId(Bridge) == PortRoutingId) {
      continue;
    }
    const uint8_t Secondary = NumberedBridgeSecondary(Bridge);
    if (Secondary <= Top && First <= PciLastRoutedBus(Secondary, NumberedBridgeSubordinate(Bridge))) {
      return false;
    }
  }
  return true;
}

inline bool IsLiveHdaController(const LiveRegions& Regions, uint32_t ControllerBase) {
  for (uint32_t Index = 0; Index < Regions.HdaCount; ++Index) {
    if (Regions.HdaBases[Index] == ControllerBase && (Regions.HdaLive & (1u << Index)) != 0) {
      return true;
    }
  }
  return false;
}

// A root port of the chipset: a PCI-to-PCI bridge that answers on bus 0.
inline bool IsRootPortOnBus0(uint8_t Bus, uint8_t Device, uint8_t Function) {
  if (Bus != 0) {
    return false;
  }
  const uint32_t Base = PciExpressAddress(PciRoutingId(Bus, Device, Function));
  if (PciRead16(Base + PciVendorIdOffset) == PciVendorIdNone) {
    return false;
  }
  return IsPciToPciBridge(Base);
}

inline bool BusInWindow(const LiveRegions& Regions, uint8_t Bus) { return Bus < Regions.WindowBuses; }

// A controller is also clear of the table: a table over any HD Audio BAR is
// refused as a whole before an entry is read (RecordClearOfRegisters).
inline bool HdaVerbAddressesBelong(const LiveRegions& Regions, uint32_t Payload) {
  return IsLiveHdaController(Regions, ReadRecorded32(Payload + HdaVerbControllerBaseOffset));
}

inline bool SidebandAddressesBelong(const LiveRegions& Regions, uint32_t Payload) {
  const uint32_t RegisterBlockBase = ReadRecorded32(Payload + SidebandRmwRegisterBlockBaseOffset);
  return RegisterBlockBase != 0 && RegisterBlockBase == Regions.RegisterBlockBase;
}

// The hierarchy is brought up below the port, so its secondary bus is never
// bus 0 itself (the bring-up would program every function of bus 0).
inline bool DownstreamInitAddressesBelong(const LiveRegions& Regions, uint32_t Payload) {
  const uint8_t Bus = ReadRecorded8(Payload + DownstreamInitRootPortBusOffset);
  const uint8_t Device = ReadRecorded8(Payload + DownstreamInitRootPortDeviceOffset);
  const uint8_t Function = ReadRecorded8(Payload + DownstreamInitRootPortFunctionOffset);
  const uint8_t SecondaryBus = ReadRecorded8(Payload + DownstreamInitSecondaryBusOffset);
  const uint8_t SubordinateBus = ReadRecorded8(Payload + DownstreamInitSubordinateBusOffset);
  if (SecondaryBus == 0 || !BusInWindow(Regions, SecondaryBus) || !BusInWindow(Regions, SubordinateBus)) {
    return false;
  }
  if (!IsRootPortOnBus0(Bus, Device, Function)) {
    return false;
  }
  return BusesBelongToPort(Regions, PciRoutingId(Bus, Device, Function), SecondaryBus, SubordinateBus);
}

// [Address, Address + Size) stays below 4 GiB and overlaps no configuration
// window, the chipset register block or any HD Audio controller's registers.
inline bool RecordClearOfRegisters(const LiveRegions& Regions, uint32_t Address, uint32_t Size) {
  if (Size == 0) {
    return true;
  }
  if (Size - 1 > 0xFFFFFFFFu - Address) {
    return false;
  }
  if (Regions.HdaOverflow) {
    return false;
  }
  if (OverlapsWindowsOrChipsetBlock(Regions, Address, Size)) {
    return false;
  }
  const uint32_t Last = Address + (Size - 1);
  for (uint32_t Index = 0; Index < Regions.HdaCount; ++Index) {
    if (RangesOverlap(Address, Last, Regions.HdaBases[Index], HdaRegisterBlockSize)) {
      return false;
    }
  }
  return true;
}

// A record at 0, or a table of no entries, is not read by the handler.
inline bool OptionalRecordClear(const LiveRegions& Regions, uint32_t Address, uint32_t Size) {
  return Address == 0 || Size == 0 || RecordClearOfRegisters(Regions, Address, Size);
}

inline bool PortPmAddressesBelong(const LiveRegions& Regions, uint32_t Payload) {
  const uint8_t Bus = ReadRecorded8(Payload + PortPmRootPortBusOffset);
  const uint8_t Device = ReadRecorded8(Payload + PortPmRootPortDeviceOffset);
  const uint8_t Function = ReadRecorded8(Payload + PortPmRootPortFunctionOffset);
  const uint8_t AspmOverrideCount = ReadRecorded8(Payload + PortPmAspmOverrideCountOffset);
  const uint32_t AspmOverrideTable = ReadRecorded32(Payload + PortPmAspmOverrideTableOffset);
  const uint8_t TempSecondaryBus = ReadRecorded8(Payload + PortPmTempSecondaryBusOffset);
  const uint8_t TempSubordinateBus = ReadRecorded8(Payload + PortPmTempSubordinateBusOffset);
  const uint8_t LtrOverrideCount = ReadRecorded8(Payload + PortPmLtrOverrideCountOffset);
  const uint32_t LtrOverrideTable = ReadRecorded32(Payload + PortPmLtrOverrideTableOffset);
  const uint32_t Options = ReadRecorded32(Payload + PortPmOptionsOffset);
  if (!BusInWindow(Regions, TempSecondaryBus) || !BusInWindow(Regions, TempSubordinateBus)) {
    return false;
  }
  if (!OptionalRecordClear(Regions, AspmOverrideTable, AspmOverrideCount * AspmOverrideEntrySize) ||
      !OptionalRecordClear(Regions, LtrOverrideTable, LtrOverrideCount * LtrOverrideEntrySize) ||
      !OptionalRecordClear(Regions, Options, PortPmOptionsRecordSize)) {
    return false;
  }
  if (!IsRootPortOnBus0(Bus, Device, Function)) {
    return false;
  }
  // The walk goes below the port on the buses it holds, if it holds any
  // (the handler keeps them), else on the temporary ones; a temporary
  // secondary bus 0 lends none.
  const uint32_t Port = PciRoutingId(Bus, Device, Function);
  for (uint32_t Index = 0; Index < Regions.NumberedBridgeCount; ++Index) {
    const uint32_t Bridge = Regions.NumberedBridges[Index];
    if (NumberedBridgeRoutingId(Bridge) == Port) {
      return BusesBelongToPort(Regions, Port, NumberedBridgeSecondary(Bridge), NumberedBridgeSubordinate(Bridge));
    }
  }
  return TempSecondaryBus == 0 || BusesBelongToPort(Regions, Port, TempSecondaryBus, TempSubordinateBus);
}

// Reads the window, the register block base, the memory BAR of every live
// HD Audio controller on bus 0 and the bus numbers of bus 0's bridges that
// route buses.
inline void ReadLiveRegions(LiveRegions* Regions) {
  const uint32_t HostBridgeWindow = BootstrapPciRead32(HostBridgePciExpressBarOffset);
  Regions->WindowBase = HostBridgeWindow & PciExpressBaseMask;
  Regions->WindowBuses = PciExpressWindowBuses(HostBridgeWindow);
  Regions->RegisterBlockBase = ReadRootComplexBase();
  Regions->HdaCount = 0;
  Regions->HdaLive = 0;
  Regions->HdaOverflow = false;
  Regions->NumberedBridgeCount = 0;
  Regions->NumberedBridgeOverflow = false;
  ScanBus0(Regions);
}

// Whether the addresses of the entry of EntryType whose payload is at
// Payload belong to the device the entry is for. An entry type without a
// handler carries none.
inline bool EntryAddressesBelong(const LiveRegions& Regions, uint32_t EntryType, uint32_t Payload) {
  switch (EntryType) {
    case ResumeEntryHdaVerb:
      return HdaVerbAddressesBelong(Regions, Payload);
    case ResumeEntryDownstreamInit:
      return DownstreamInitAddressesBelong(Regions, Payload);
    case ResumeEntryPortPm:
      return PortPmAddressesBelong(Regions, Payload);
    case ResumeEntrySidebandRmw:
      return SidebandAddressesBelong(Regions, Payload);
    default:
      return true;
  }
}

#endif  // RESUME_DISPATCH_RECORDED_ADDRESS_CHECKS_H_
