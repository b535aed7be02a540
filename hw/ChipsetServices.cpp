#include "hw/ChipsetServices.h"

#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"

namespace {

// LPC bridge Device IDs of each series. Series A is a list, not a range:
// the IDs between its members that it does not name belong to no series.
constexpr uint16_t ChipsetSeriesADeviceIds[] = {
    0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C,
    0x8C4E, 0x8C4F, 0x8C50, 0x8C52, 0x8C54, 0x8C56, 0x8C58, 0x8C5C,
};
constexpr uint16_t ChipsetSeriesBDeviceIds[] = {
    0x9C41, 0x9C42, 0x9C43, 0x9C44, 0x9C45, 0x9C46, 0x9C47,
};

enum : uint8_t {
  ChipsetSeriesARootPorts = 8,
  ChipsetSeriesBRootPorts = 6,
};

// The Device IDs of a series lie within 32 of its first one, so the series
// is held as that first ID and one bit per ID above it, built from the list
// at compile time.
struct DeviceIdSet {
  uint16_t First;
  uint32_t Members;
};

enum : uint32_t { DeviceIdSetSpan = 32 };

template <uint32_t Count>
constexpr DeviceIdSet DeviceIdSetOf(const uint16_t (&List)[Count]) {
  DeviceIdSet Set = {List[0], 0};
  for (uint32_t Index = 0; Index < Count; ++Index) {
    Set.Members |= 1u << (List[Index] - List[0]);
  }
  return Set;
}

template <uint32_t Count>
constexpr bool FitsDeviceIdSet(const uint16_t (&List)[Count]) {
  for (uint32_t Index = 0; Index < Count; ++Index) {
    if (List[Index] < List[0] || (uint32_t)(List[Index] - List[0]) >= DeviceIdSetSpan) {
      return false;
    }
  }
  return true;
}

static_assert(FitsDeviceIdSet(ChipsetSeriesADeviceIds) && FitsDeviceIdSet(ChipsetSeriesBDeviceIds),
              "each series' Device IDs must lie within 32 of its first");

constexpr DeviceIdSet ChipsetSeriesAIdSet = DeviceIdSetOf(ChipsetSeriesADeviceIds);
constexpr DeviceIdSet ChipsetSeriesBIdSet = DeviceIdSetOf(ChipsetSeriesBDeviceIds);

bool DeviceIdIn(uint16_t DeviceId, DeviceIdSet Set) {
  const uint32_t Bit = (uint32_t)(DeviceId - Set.First);
  return Bit < DeviceIdSetSpan && ((Set.Members >> Bit) & 1) != 0;
}

// Microseconds x 3.58 in 64 bits, so that every 32-bit request waits its
// full time instead of wrapping above 11,997,115 us. Split at 100 us so that
// the freestanding build needs no 64-bit division helper.
uint64_t MicrosecondsToTicks(uint32_t Microseconds) {
  const uint32_t Hundreds = Microseconds / 100;
  const uint32_t Rest = Microseconds % 100;
  return WaitBound((uint64_t)Hundreds * PmTimerTicksPerHundredMicroseconds +
                   (Rest * PmTimerTicksPerHundredMicroseconds) / 100);
}

uint32_t ReadPmTimer(uint16_t TimerPort) { return IoRead32(TimerPort) & PmTimerCounterMask; }

// A block base within the register's reach of the top of the address space
// would wrap the read into low memory: no register answers there, so the
// map reads as an unclaimed read does, all ones, without the access.
uint32_t ReadRootPortFunctionRegister(uint32_t RootComplexBase) {
  if (RootComplexBase > 0xFFFFFFFFu - (RootPortFunctionRegisterOffset + sizeof(uint32_t) - 1)) {
    return 0xFFFFFFFFu;
  }
  return MmioRead32(RootComplexBase + RootPortFunctionRegisterOffset);
}

uint8_t RootPortGroupFunction(uint32_t FunctionRegister, uint32_t PortIndex) {
  return (uint8_t)((FunctionRegister >> (PortIndex * RootPortFunctionGroupBits)) & RootPortFunctionMask);
}

}  // namespace

uint16_t ReadAcpiIoBase() { return (uint16_t)(BootstrapPciRead16(BootstrapLpcAcpiBaseOffset) & AcpiIoBaseMask); }

uint16_t ReadGpioBase() {
  const uint32_t Lpc = PciExpressAddress(LpcBridgeRoutingId);
  return (uint16_t)(PciRead16(Lpc + LpcGpioBaseOffset) & GpioBaseMask);
}

uint32_t ReadRootComplexBase() {
  const uint32_t Lpc = PciExpressAddress(LpcBridgeRoutingId);
  return PciRead32(Lpc + LpcRootComplexBaseOffset) & RootComplexBaseMask;
}

// Ends at the first read at which the counter, counted across its wraps, has
// moved Ticks + 1 past the first read; or at a wrap beyond the expected ones
// (the reads jumped over the target near the top of the counter).
void PmTimerStall(uint32_t Microseconds) {
  if (Microseconds == 0) {
    return;
  }
  const uint16_t TimerPort = (uint16_t)(ReadAcpiIoBase() + AcpiPmTimerOffset);
  const uint32_t Start = ReadPmTimer(TimerPort);
  // Start + 1 stays below 2^24 + 1, so it is summed in 32 bits.
  const uint64_t End = MicrosecondsToTicks(Microseconds) + (Start + 1);
  uint32_t Wraps = (uint32_t)(End >> PmTimerCounterBits);
  const uint32_t Target = (uint32_t)End & PmTimerCounterMask;

  uint32_t Previous = Start;
  uint32_t Current = Start;
  uint32_t UnchangedReads = 0;
  while (Wraps != 0 || Target > Current) {
    Current = ReadPmTimer(TimerPort);
    if (Current < Previous) {
      if (Wraps == 0) {
        return;
      }
      --Wraps;
    }
    // A stopped timer must not hang the resume. Every change either moves
    // the counter up or spends a wrap, so this limit also bounds the whole
    // wait to about (Ticks + Wraps + 2) x PmTimerStuckReadLimit reads.
    UnchangedReads = (Current == Previous) ? UnchangedReads + 1 : 0;
    if (UnchangedReads == PmTimerStuckReadLimit) {
      return;
    }
    Previous = Current;
  }
}

ChipsetSeries GetChipsetSeries() {
  const uint16_t DeviceId = BootstrapPciRead16(BootstrapLpcDeviceIdOffset);
  if (DeviceIdIn(DeviceId, ChipsetSeriesAIdSet)) {
    return ChipsetSeriesA;
  }
  if (DeviceIdIn(DeviceId, ChipsetSeriesBIdSet)) {
    return ChipsetSeriesB;
  }
  return ChipsetSeriesUnknown;
}

uint8_t GetRootPortCount() {
  switch (GetChipsetSeries()) {
    case ChipsetSeriesA:
      return ChipsetSeriesARootPorts;
    case ChipsetSeriesB:
      return ChipsetSeriesBRootPorts;
    default:
      return 0;
  }
}

uint8_t GetRootPortFunction(uint32_t RootComplexBase, uint8_t PortIndex) {
  const uint32_t FunctionRegister = ReadRootPortFunctionRegister(RootComplexBase);
  // The register has groups for ports 0..7 only; a higher index names no
  // group and reads as function 0, as if the bits beyond 31 were zero (a
  // shift by 32 or more would be undefined).
  if (PortIndex >= RootPortGroupCount) {
    return 0;
  }
  return RootPortGroupFunction(FunctionRegister, PortIndex);
}

uint8_t FindRootPortIndex(uint32_t RootComplexBase, uint8_t FunctionNumber) {
  // The series is looked up once per call; its ports are the only groups
  // examined, so groups 6 and 7 never match on a six-port chipset.
  const uint32_t RootPortCount = GetRootPortCount();
  for (uint32_t Index = 0; Index < RootPortCount; ++Index) {
    const uint32_t FunctionRegister = ReadRootPortFunctionRegister(RootComplexBase);
    if (RootPortGroupFunction(FunctionRegister, Index) == FunctionNumber) {
      return (uint8_t)Index;
    }
  }
  return RootPortIndexNone;
}

bool RootPortClockRequestFree(uint16_t GpioBase, uint32_t RootComplexBase, uint8_t PortFunction) {
  const uint8_t Index = FindRootPortIndex(RootComplexBase, PortFunction);
  if (Index == RootPortIndexNone) {
    return false;
  }
  const uint16_t Gpio = (uint16_t)(GpioBase + GpioClockRequestBase + GpioClockRequestStride * Index);
  return (IoRead32(Gpio) & GpioClockRequestBlocked) == 0;
}
