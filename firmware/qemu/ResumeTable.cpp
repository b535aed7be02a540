#include "firmware/qemu/ResumeTable.h"

#include "firmware/qemu/PortIo.h"
#include "include/ResumeScript.h"

namespace {

// PortPmPayload and PortPmOptions offsets.
enum : uint32_t {
  PortPmRootPortBus = 0x00,
  PortPmRootPortDevice = 0x01,
  PortPmRootPortFunction = 0x02,
  PortPmAspmSetting = 0x04,
  PortPmAspmOverrideCount = 0x08,
  PortPmAspmOverrideTable = 0x0C,
  PortPmTempSecondaryBus = 0x10,
  PortPmTempSubordinateBus = 0x11,
  PortPmLtrOverrideCount = 0x12,
  PortPmLtrOverrideTable = 0x14,
  PortPmOptionsAddress = 0x18,
  PortPmL1SubstatesMode = 0x1C,
  PortPmPolicyRevision = 0x20,
  PortPmSidebandAdjustEnable = 0x21,
  PortPmSidebandAdjustBits21To20 = 0x22,
  PortPmSidebandAdjustBit14 = 0x23,
  AspmAutomatic = 4,

  OptionsFlags = 0x00,
  OptionsMaxSnoopLatency = 0x02,
  OptionsMaxNoSnoopLatency = 0x04,
  OptionsSnoopLatencyMode = 0x06,
  OptionsSnoopLatencyScale = 0x07,
  OptionsSnoopLatencyValue = 0x08,
  OptionsNoSnoopLatencyMode = 0x0A,
  OptionsNoSnoopLatencyScale = 0x0B,
  OptionsNoSnoopLatencyValue = 0x0C,
  OptionsRecordSize = 0x10,
};

// Reserved bytes are written too, as the recording component does, with a
// pattern the module must never depend on.
constexpr uint8_t ReservedFill = 0xA5;

uint32_t StartEntry(TableWriter* Writer, uint32_t Type, uint32_t PayloadSize) {
  const uint32_t Entry = Writer->Cursor;
  if (Writer->Entries < 16) {
    Writer->EntryOffset[Writer->Entries] = Entry - Writer->Table;
    Writer->EntryType[Writer->Entries] = Type;
  }
  ++Writer->Entries;
  Poke32(Entry + ResumeEntryTypeOffset, Type);
  Poke32(Entry + ResumeEntryReservedOffset, 0xA5A5A5A5u);
  for (uint32_t Offset = 0; Offset < PayloadSize; ++Offset) {
    Poke8(Entry + ResumeEntryHeaderSize + Offset, ReservedFill);
  }
  Writer->Cursor = Entry + ResumeEntryHeaderSize + PayloadSize;
  return Entry + ResumeEntryHeaderSize;
}

}  // namespace

void TableBegin(TableWriter* Writer, uint32_t Table) {
  Writer->Table = Table;
  Writer->Cursor = Table + ResumeTableHeaderSize;
  Writer->Entries = 0;
}

void TableAddHdaVerb(TableWriter* Writer, uint32_t ControllerBase, uint32_t Verb) {
  const uint32_t Payload = StartEntry(Writer, ResumeEntryHdaVerb, HdaVerbPayloadSize);
  Poke32(Payload + HdaVerbControllerBaseOffset, ControllerBase);
  Poke32(Payload + HdaVerbVerbOffset, Verb);
}

void TableAddDownstreamInit(TableWriter* Writer, uint8_t Bus, uint8_t Device, uint8_t Function,
                            uint8_t SecondaryBus, uint8_t SubordinateBus) {
  const uint32_t Payload = StartEntry(Writer, ResumeEntryDownstreamInit, DownstreamInitPayloadSize);
  Poke8(Payload + DownstreamInitRootPortBusOffset, Bus);
  Poke8(Payload + DownstreamInitRootPortDeviceOffset, Device);
  Poke8(Payload + DownstreamInitRootPortFunctionOffset, Function);
  Poke8(Payload + DownstreamInitSecondaryBusOffset, SecondaryBus);
  Poke8(Payload + DownstreamInitSubordinateBusOffset, SubordinateBus);
}

void TableAddPortPm(TableWriter* Writer, uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t TempSecondaryBus,
                    uint8_t TempSubordinateBus, uint32_t Options, uint8_t PolicyRevision) {
  const uint32_t Payload = StartEntry(Writer, ResumeEntryPortPm, PortPmPayloadSize);
  Poke8(Payload + PortPmRootPortBus, Bus);
  Poke8(Payload + PortPmRootPortDevice, Device);
  Poke8(Payload + PortPmRootPortFunction, Function);
  Poke32(Payload + PortPmAspmSetting, AspmAutomatic);
  Poke8(Payload + PortPmAspmOverrideCount, 0);
  Poke32(Payload + PortPmAspmOverrideTable, 0);
  Poke8(Payload + PortPmTempSecondaryBus, TempSecondaryBus);
  Poke8(Payload + PortPmTempSubordinateBus, TempSubordinateBus);
  Poke8(Payload + PortPmLtrOverrideCount, 0);
  Poke32(Payload + PortPmLtrOverrideTable, 0);
  Poke32(Payload + PortPmOptionsAddress, Options);
  Poke32(Payload + PortPmL1SubstatesMode, 0);
  Poke8(Payload + PortPmPolicyRevision, PolicyRevision);
  Poke8(Payload + PortPmSidebandAdjustEnable, 0);
  Poke8(Payload + PortPmSidebandAdjustBits21To20, 0);
  Poke8(Payload + PortPmSidebandAdjustBit14, 0);
}

void TableAddSidebandRmw(TableWriter* Writer, uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t AndMask,
                         uint32_t OrMask) {
  const uint32_t Payload = StartEntry(Writer, ResumeEntrySidebandRmw, SidebandRmwPayloadSize);
  Poke32(Payload + SidebandRmwRegisterBlockBaseOffset, RegisterBlockBase);
  Poke32(Payload + SidebandRmwTargetAddressOffset, TargetAddress);
  Poke32(Payload + SidebandRmwAndMaskOffset, AndMask);
  Poke32(Payload + SidebandRmwOrMaskOffset, OrMask);
}

void TableAddUnknown(TableWriter* Writer, uint32_t Type) { StartEntry(Writer, Type, 0); }

void TableEnd(TableWriter* Writer) {
  Poke32(Writer->Table + ResumeTableTableSizeOffset, Writer->Cursor - Writer->Table);
  Poke32(Writer->Table + ResumeTableNextOffsetOffset, ResumeTableHeaderSize);
}

void WritePortPmOptions(uint32_t Address, uint8_t Flags, uint16_t MaxSnoopLatency, uint16_t MaxNoSnoopLatency,
                        uint8_t SnoopMode, uint8_t SnoopScale, uint16_t SnoopValue) {
  for (uint32_t Offset = 0; Offset < OptionsRecordSize; ++Offset) {
    Poke8(Address + Offset, ReservedFill);
  }
  Poke8(Address + OptionsFlags, Flags);
  Poke16(Address + OptionsMaxSnoopLatency, MaxSnoopLatency);
  Poke16(Address + OptionsMaxNoSnoopLatency, MaxNoSnoopLatency);
  Poke8(Address + OptionsSnoopLatencyMode, SnoopMode);
  Poke8(Address + OptionsSnoopLatencyScale, SnoopScale);
  Poke16(Address + OptionsSnoopLatencyValue, SnoopValue);
  Poke8(Address + OptionsNoSnoopLatencyMode, 0);
  Poke8(Address + OptionsNoSnoopLatencyScale, 0);
  Poke16(Address + OptionsNoSnoopLatencyValue, 0);
}
