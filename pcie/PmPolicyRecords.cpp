#include "pcie/PmPolicyRecords.h"

#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "pcie/CapabilityDiscovery.h"

namespace {

enum : uint16_t { WildcardId16 = 0xFFFF };
enum : uint8_t { WildcardId8 = 0xFF };

// Enable bits of L1 PM Substates Control 1 by L1SubstatesMode.
enum : uint32_t {
  L1ssEnableAspmBoth = L1ssControl1AspmL12Enable | L1ssControl1AspmL11Enable,
  L1ssEnablePciPmL11AspmBoth = L1ssControl1PciPmL11Enable | L1ssEnableAspmBoth,  // mode 1
  L1ssEnablePciPmL12AspmBoth = L1ssControl1PciPmL12Enable | L1ssEnableAspmBoth,  // mode 2
  L1ssEnableAll = L1ssControl1PciPmL12Enable | L1ssControl1PciPmL11Enable | L1ssEnableAspmBoth,
};

// A few devices keep their L1 PM Substates registers at a place their
// extended list does not lead to. For them the recorded offset is trusted
// only when the register there carries this signature in its low half.
enum : uint16_t {
  L1ssSignatureVendorId = 0x8086,
  L1ssSignature = 0xCAFE,
};

bool NeedsL1ssSignature(uint16_t VendorId, uint16_t DeviceId) {
  if (VendorId != L1ssSignatureVendorId) {
    return false;
  }
  return DeviceId == 0x08B1 || DeviceId == 0x08B2 || DeviceId == 0x08B3 || DeviceId == 0x08B4;
}

bool Matches16(uint16_t EntryValue, uint16_t FunctionValue, uint16_t Wildcard) {
  return EntryValue == FunctionValue || EntryValue == Wildcard;
}

bool Matches8(uint8_t EntryValue, uint8_t FunctionValue, uint8_t Wildcard) {
  return EntryValue == FunctionValue || EntryValue == Wildcard;
}

// Every rule reads an entry's fields in offset order and stops at the first
// one that does not match, so an entry is only read as far as it decides.
bool AspmEntryMatches(uint32_t Entry, uint16_t VendorId, uint16_t DeviceId, uint8_t RevisionId, uint8_t BaseClass,
                      uint8_t SubClass) {
  if ((ReadAspmOverrideEntryFlags(Entry) & AspmOverrideFlagAspmRule) == 0) {
    return false;
  }
  return Matches16(ReadAspmOverrideVendorId(Entry), VendorId, WildcardId16) &&
         Matches16(ReadAspmOverrideDeviceId(Entry), DeviceId, WildcardId16) &&
         Matches8(ReadAspmOverrideRevisionId(Entry), RevisionId, WildcardId8) &&
         Matches8(ReadAspmOverrideBaseClass(Entry), BaseClass, WildcardId8) &&
         Matches8(ReadAspmOverrideSubClass(Entry), SubClass, WildcardId8);
}

bool L1ssEntryMatches(uint32_t Entry, uint16_t VendorId, uint16_t DeviceId, uint8_t RevisionId) {
  if ((ReadAspmOverrideEntryFlags(Entry) & AspmOverrideFlagL1ssRule) == 0) {
    return false;
  }
  return ReadAspmOverrideVendorId(Entry) == VendorId && ReadAspmOverrideDeviceId(Entry) == DeviceId &&
         Matches8(ReadAspmOverrideRevisionId(Entry), RevisionId, WildcardId8);
}

bool LtrEntryMatches(uint32_t Entry, uint16_t VendorId, uint16_t DeviceId, uint8_t RevisionId) {
  return ReadLtrOverrideVendorId(Entry) == VendorId &&
         Matches16(ReadLtrOverrideDeviceId(Entry), DeviceId, WildcardId16) &&
         Matches8(ReadLtrOverrideRevisionId(Entry), RevisionId, WildcardId8);
}

// The ASPM override table takes part in both of its rules only from
// revision 2 on. The payload gives no test against 0 for its address; a
// table at 0 is treated as empty, as the LTR table is, so that address 0
// is never read as a record.
// A record whose bytes would run past the top of the 32-bit address space
// wraps into low memory: no recorder places one there.
bool RecordBelowTop(uint32_t Address, uint32_t Size) { return Size - 1 <= 0xFFFFFFFFu - Address; }

bool AspmTableUsable(uint8_t AspmOverrideCount, uint32_t AspmOverrideTable, uint8_t PolicyRevision) {
  return AspmOverrideCount != 0 && AspmOverrideTable != 0 && PolicyRevision >= PolicyRevisionAspmOverrides &&
         RecordBelowTop(AspmOverrideTable, AspmOverrideCount * AspmOverrideEntrySize);
}

}  // namespace

namespace {

// The record keeps every field at its payload offset (checked below), so one
// list of offsets reads the payload into it field by field. A field is a byte
// unless its offset carries PortPmPayloadWide: then it is 32 bits.
enum : uint8_t { PortPmPayloadWide = 0x80 };

constexpr uint8_t PortPmPayloadFields[] = {
    PortPmRootPortBusOffset,
    PortPmRootPortDeviceOffset,
    PortPmRootPortFunctionOffset,
    PortPmAspmSettingOffset | PortPmPayloadWide,
    PortPmAspmOverrideCountOffset,
    PortPmAspmOverrideTableOffset | PortPmPayloadWide,
    PortPmTempSecondaryBusOffset,
    PortPmTempSubordinateBusOffset,
    PortPmLtrOverrideCountOffset,
    PortPmLtrOverrideTableOffset | PortPmPayloadWide,
    PortPmOptionsOffset | PortPmPayloadWide,
    PortPmL1SubstatesModeOffset | PortPmPayloadWide,
    PortPmPolicyRevisionOffset,
    PortPmSidebandAdjustEnableOffset,
    PortPmSidebandAdjustBits21To20Offset,
    PortPmSidebandAdjustBit14Offset,
};

static_assert(__builtin_offsetof(PortPmPayload, RootPortBus) == PortPmRootPortBusOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, RootPortDevice) == PortPmRootPortDeviceOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, RootPortFunction) == PortPmRootPortFunctionOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, AspmSetting) == PortPmAspmSettingOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, AspmOverrideCount) == PortPmAspmOverrideCountOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, AspmOverrideTable) == PortPmAspmOverrideTableOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, TempSecondaryBus) == PortPmTempSecondaryBusOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, TempSubordinateBus) == PortPmTempSubordinateBusOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, LtrOverrideCount) == PortPmLtrOverrideCountOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, LtrOverrideTable) == PortPmLtrOverrideTableOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, Options) == PortPmOptionsOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, L1SubstatesMode) == PortPmL1SubstatesModeOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, PolicyRevision) == PortPmPolicyRevisionOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, SidebandAdjustEnable) == PortPmSidebandAdjustEnableOffset, "");
static_assert(__builtin_offsetof(PortPmPayload, SidebandAdjustBits21To20) == PortPmSidebandAdjustBits21To20Offset, "");
static_assert(__builtin_offsetof(PortPmPayload, SidebandAdjustBit14) == PortPmSidebandAdjustBit14Offset, "");

}  // namespace

void ReadPortPmPayload(uint32_t Payload, PortPmPayload* Fields) {
  uint8_t* const Record = reinterpret_cast<uint8_t*>(Fields);
  for (const uint8_t Field : PortPmPayloadFields) {
    const uint8_t Offset = Field & ~PortPmPayloadWide;
    if ((Field & PortPmPayloadWide) != 0) {
      *reinterpret_cast<uint32_t*>(Record + Offset) = ReadRecorded32(Payload + Offset);
    } else {
      Record[Offset] = ReadRecorded8(Payload + Offset);
    }
  }
}

uint32_t L1SubstatesEnableBits(uint32_t L1SubstatesMode) {
  switch (L1SubstatesMode) {
    case 0:
      return 0;
    case 1:
      return L1ssEnablePciPmL11AspmBoth;
    case 2:
      return L1ssEnablePciPmL12AspmBoth;
    default:
      return L1ssEnableAll;
  }
}

bool PortPmOptionsPresent(uint32_t Options) { return Options != 0 && RecordBelowTop(Options, PortPmOptionsRecordSize); }

namespace {

// One field of the options record, 0 when there is no record.
__attribute__((noinline)) uint8_t ReadPortPmOptions8(uint32_t Options, uint32_t Offset) {
  return !PortPmOptionsPresent(Options) ? 0 : ReadRecorded8(Options + Offset);
}
__attribute__((noinline)) uint16_t ReadPortPmOptions16(uint32_t Options, uint32_t Offset) {
  return !PortPmOptionsPresent(Options) ? 0 : ReadRecorded16(Options + Offset);
}

}  // namespace

uint8_t ReadPortPmOptionsFlags(uint32_t Options) { return ReadPortPmOptions8(Options, PortPmOptionsFlagsOffset); }
uint16_t ReadPortPmOptionsMaxSnoopLatency(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsMaxSnoopLatencyOffset);
}
uint16_t ReadPortPmOptionsMaxNoSnoopLatency(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsMaxNoSnoopLatencyOffset);
}
uint8_t ReadPortPmOptionsSnoopLatencyMode(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsSnoopLatencyModeOffset);
}
uint8_t ReadPortPmOptionsSnoopLatencyScale(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsSnoopLatencyScaleOffset);
}
uint16_t ReadPortPmOptionsSnoopLatencyValue(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsSnoopLatencyValueOffset);
}
uint8_t ReadPortPmOptionsNoSnoopLatencyMode(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsNoSnoopLatencyModeOffset);
}
uint8_t ReadPortPmOptionsNoSnoopLatencyScale(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsNoSnoopLatencyScaleOffset);
}
uint16_t ReadPortPmOptionsNoSnoopLatencyValue(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsNoSnoopLatencyValueOffset);
}

uint32_t AspmOverrideEntryAddress(uint32_t Table, uint32_t Index) { return Table + AspmOverrideEntrySize * Index; }

uint32_t LtrOverrideEntryAddress(uint32_t Table, uint32_t Index) { return Table + LtrOverrideEntrySize * Index; }

uint64_t LtrLatencyNs(uint16_t Encoding) {
  const uint64_t Value = Encoding & LtrLatencyValueMask;
  const uint32_t Scale = (Encoding >> LtrLatencyScaleShift) & LtrLatencyScaleMask;
  // 32^scale = 2^(5 x scale).
  return Value << (5 * Scale);
}

uint16_t EncodeLtrLatency(uint32_t Scale, uint32_t Value) {
  return (uint16_t)(LtrLatencyRequirement | ((Scale & LtrLatencyScaleMask) << LtrLatencyScaleShift) |
                    (Value & LtrLatencyValueMask));
}

bool FindAspmOverrideEntry(const PortPmPayload& Port, const PciFunctionIdentity& Id, uint8_t BaseClass,
                           uint8_t SubClass, uint32_t* Entry) {
  const uint16_t VendorId = Id.VendorId;
  const uint16_t DeviceId = Id.DeviceId;
  const uint8_t RevisionId = Id.RevisionId;
  const uint8_t AspmOverrideCount = Port.AspmOverrideCount;
  const uint32_t AspmOverrideTable = Port.AspmOverrideTable;
  if (!AspmTableUsable(AspmOverrideCount, AspmOverrideTable, Port.PolicyRevision)) {
    return false;
  }
  for (uint32_t Index = 0; Index < AspmOverrideCount; ++Index) {
    const uint32_t Candidate = AspmOverrideEntryAddress(AspmOverrideTable, Index);
    if (AspmEntryMatches(Candidate, VendorId, DeviceId, RevisionId, BaseClass, SubClass)) {
      *Entry = Candidate;
      return true;
    }
  }
  return false;
}

void LocateL1ssCapability(uint32_t RoutingId, uint32_t FunctionBase, const PciFunctionIdentity& Id,
                          const PortPmPayload& Port, uint16_t* L1ssOffset, uint32_t* RequiredMask) {
  const uint16_t VendorId = Id.VendorId;
  const uint16_t DeviceId = Id.DeviceId;
  const uint8_t RevisionId = Id.RevisionId;
  const uint8_t AspmOverrideCount = Port.AspmOverrideCount;
  const uint32_t AspmOverrideTable = Port.AspmOverrideTable;
  uint16_t Offset = 0;
  uint32_t Mask = L1ssDefaultRequiredMask;
  if (AspmTableUsable(AspmOverrideCount, AspmOverrideTable, Port.PolicyRevision)) {
    for (uint32_t Index = 0; Index < AspmOverrideCount; ++Index) {
      const uint32_t Entry = AspmOverrideEntryAddress(AspmOverrideTable, Index);
      if (!L1ssEntryMatches(Entry, VendorId, DeviceId, RevisionId)) {
        continue;
      }
      const uint16_t EntryOffset = ReadAspmOverrideL1ssCapOffset(Entry);
      // An offset that leaves no room for the capability's registers names
      // no place in this function's 4 KiB (it would reach the next one).
      if (EntryOffset != 0 && !ExtendedCapabilityRegistersFit(EntryOffset, L1ssRegistersUsed)) {
        continue;
      }
      if (NeedsL1ssSignature(VendorId, DeviceId) && PciRead16(FunctionBase + EntryOffset) != L1ssSignature) {
        continue;
      }
      Offset = EntryOffset;
      Mask = ReadAspmOverrideL1ssCapMask(Entry);
    }
  }
  if (Offset == 0) {
    Offset = FindExtendedCapability(RoutingId, L1PmSubstatesCapabilityId);
    if (!ExtendedCapabilityRegistersFit(Offset, L1ssRegistersUsed)) {
      Offset = 0;
    }
  }
  *L1ssOffset = Offset;
  *RequiredMask = Mask;
}

bool FindLtrOverrideEntry(const PortPmPayload& Port, const PciFunctionIdentity& Id, uint32_t* Entry) {
  const uint16_t VendorId = Id.VendorId;
  const uint16_t DeviceId = Id.DeviceId;
  const uint8_t RevisionId = Id.RevisionId;
  const uint8_t LtrOverrideCount = Port.LtrOverrideCount;
  const uint32_t LtrOverrideTable = Port.LtrOverrideTable;
  if (LtrOverrideTable == 0 || LtrOverrideCount == 0 ||
      !RecordBelowTop(LtrOverrideTable, LtrOverrideCount * LtrOverrideEntrySize)) {
    return false;
  }
  for (uint32_t Index = 0; Index < LtrOverrideCount; ++Index) {
    const uint32_t Candidate = LtrOverrideEntryAddress(LtrOverrideTable, Index);
    if (LtrEntryMatches(Candidate, VendorId, DeviceId, RevisionId)) {
      *Entry = Candidate;
      return true;
    }
  }
  return false;
}
