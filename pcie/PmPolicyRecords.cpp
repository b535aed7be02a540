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

// A field matches when it equals the function's or, where the rule allows
// a wildcard, when it is all ones.
bool Matches16(uint16_t EntryValue, uint16_t FunctionValue, bool WildcardAllowed) {
  return EntryValue == FunctionValue || (WildcardAllowed && EntryValue == WildcardId16);
}

bool Matches8(uint8_t EntryValue, uint8_t FunctionValue) {
  return EntryValue == FunctionValue || EntryValue == WildcardId8;
}

// Every rule reads an entry's fields in offset order and stops at the first
// one that does not match, so an entry is only read as far as it decides.
// Both tables keep VendorId, DeviceId and RevisionId at the same offsets;
// RevisionId always takes the wildcard.
static_assert((uint32_t)AspmOverrideVendorIdOffset == LtrOverrideVendorIdOffset &&
                  (uint32_t)AspmOverrideDeviceIdOffset == LtrOverrideDeviceIdOffset &&
                  (uint32_t)AspmOverrideRevisionIdOffset == LtrOverrideRevisionIdOffset,
              "");

// Which identity fields of a rule take the 0xFFFF wildcard.
enum : uint32_t {
  WildcardNone = 0,
  WildcardDeviceId = 1,
  WildcardVendorAndDeviceId = 2,
};

bool EntryIdentityMatches(uint32_t Entry, const PciFunctionIdentity& Id, uint32_t Wildcards) {
  return Matches16(ReadAspmOverrideVendorId(Entry), Id.VendorId, Wildcards == WildcardVendorAndDeviceId) &&
         Matches16(ReadAspmOverrideDeviceId(Entry), Id.DeviceId, Wildcards != WildcardNone) &&
         Matches8(ReadAspmOverrideRevisionId(Entry), Id.RevisionId);
}

bool AspmEntryMatches(uint32_t Entry, const PciFunctionIdentity& Id, uint8_t BaseClass, uint8_t SubClass) {
  return (ReadAspmOverrideEntryFlags(Entry) & AspmOverrideFlagAspmRule) != 0 &&
         EntryIdentityMatches(Entry, Id, WildcardVendorAndDeviceId) &&
         Matches8(ReadAspmOverrideBaseClass(Entry), BaseClass) && Matches8(ReadAspmOverrideSubClass(Entry), SubClass);
}

bool L1ssEntryMatches(uint32_t Entry, const PciFunctionIdentity& Id) {
  return (ReadAspmOverrideEntryFlags(Entry) & AspmOverrideFlagL1ssRule) != 0 &&
         EntryIdentityMatches(Entry, Id, WildcardNone);
}

// A record whose bytes would run past the top of the 32-bit address space
// wraps into low memory: no recorder places one there.
bool RecordBelowTop(uint32_t Address, uint32_t Size) { return Size - 1 <= 0xFFFFFFFFu - Address; }

// How many entries of an override table a rule may read: none for a table
// at 0, so that address 0 is never read as a record (the payload gives no
// test against 0 for the ASPM table's address), and none for one that would
// wrap around the top. A usable table may end at the top itself; the address
// after its last entry is then 0, which the walks below stop at all the same.
uint32_t UsableEntryCount(uint32_t Table, uint8_t Count, uint32_t EntrySize) {
  return Table != 0 && RecordBelowTop(Table, Count * EntrySize) ? Count : 0;
}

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

uint8_t ReadPortPmOptions8(uint32_t Options, uint32_t Offset) {
  return !PortPmOptionsPresent(Options) ? 0 : ReadRecorded8(Options + Offset);
}

uint16_t ReadPortPmOptions16(uint32_t Options, uint32_t Offset) {
  return !PortPmOptionsPresent(Options) ? 0 : ReadRecorded16(Options + Offset);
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

// The ASPM override table takes part in both of its rules only from
// revision 2 on.
uint32_t UsableAspmOverrideCount(const PortPmPayload& Port) {
  return Port.PolicyRevision >= PolicyRevisionAspmOverrides
             ? UsableEntryCount(Port.AspmOverrideTable, Port.AspmOverrideCount, AspmOverrideEntrySize)
             : 0;
}

bool FindAspmOverrideEntry(const PortPmPayload& Port, const PciFunctionIdentity& Id, uint8_t BaseClass,
                           uint8_t SubClass, uint32_t* Entry) {
  const uint32_t End = AspmOverrideEntryAddress(Port.AspmOverrideTable, UsableAspmOverrideCount(Port));
  for (uint32_t Candidate = Port.AspmOverrideTable; Candidate != End; Candidate += AspmOverrideEntrySize) {
    if (AspmEntryMatches(Candidate, Id, BaseClass, SubClass)) {
      *Entry = Candidate;
      return true;
    }
  }
  return false;
}

void LocateL1ssCapability(uint32_t RoutingId, uint32_t FunctionBase, const PciFunctionIdentity& Id,
                          const PortPmPayload& Port, uint16_t* L1ssOffset, uint32_t* RequiredMask) {
  uint16_t Offset = 0;
  uint32_t Mask = L1ssDefaultRequiredMask;
  const uint32_t End = AspmOverrideEntryAddress(Port.AspmOverrideTable, UsableAspmOverrideCount(Port));
  for (uint32_t Entry = Port.AspmOverrideTable; Entry != End; Entry += AspmOverrideEntrySize) {
    if (!L1ssEntryMatches(Entry, Id)) {
      continue;
    }
    const uint16_t EntryOffset = ReadAspmOverrideL1ssCapOffset(Entry);
    // An offset that leaves no room for the capability's registers names
    // no place in this function's 4 KiB (it would reach the next one). An
    // entry that records no offset (0) still applies its mask.
    if (EntryOffset != 0 && !ExtendedCapabilityRegistersFit(EntryOffset, L1ssRegistersUsed)) {
      continue;
    }
    if (NeedsL1ssSignature(Id.VendorId, Id.DeviceId) && PciRead16(FunctionBase + EntryOffset) != L1ssSignature) {
      continue;
    }
    Offset = EntryOffset;
    Mask = ReadAspmOverrideL1ssCapMask(Entry);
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
  const uint32_t Count = UsableEntryCount(Port.LtrOverrideTable, Port.LtrOverrideCount, LtrOverrideEntrySize);
  const uint32_t End = LtrOverrideEntryAddress(Port.LtrOverrideTable, Count);
  for (uint32_t Candidate = Port.LtrOverrideTable; Candidate != End; Candidate += LtrOverrideEntrySize) {
    if (EntryIdentityMatches(Candidate, Id, WildcardDeviceId)) {
      *Entry = Candidate;
      return true;
    }
  }
  return false;
}
