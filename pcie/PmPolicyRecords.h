// The power-management policy that the recording component saved for one
// root port: the PortPmPayload of a port power-management entry, the
// PortPmOptions record and the two override tables it points to, the LTR
// latency encoding they use, and the rules that match a function against
// the override tables. All records live in recorded memory and are read
// field by field, little-endian, through ReadRecorded8/16/32; the module
// never writes them.
#ifndef RESUME_PCIE_PM_POLICY_RECORDS_H_
#define RESUME_PCIE_PM_POLICY_RECORDS_H_

#include <stdint.h>

#include "hw/RegisterAccess.h"
#include "include/PcieExtendedCapabilityRegisters.h"

// --- PortPmPayload (40 bytes after the entry header) -------------------------

enum : uint32_t {
  PortPmRootPortBusOffset = 0x00,
  PortPmRootPortDeviceOffset = 0x01,
  PortPmRootPortFunctionOffset = 0x02,
  PortPmAspmSettingOffset = 0x04,
  PortPmAspmOverrideCountOffset = 0x08,
  PortPmAspmOverrideTableOffset = 0x0C,
  PortPmTempSecondaryBusOffset = 0x10,
  PortPmTempSubordinateBusOffset = 0x11,
  PortPmLtrOverrideCountOffset = 0x12,
  PortPmLtrOverrideTableOffset = 0x14,
  PortPmOptionsOffset = 0x18,
  PortPmL1SubstatesModeOffset = 0x1C,
  PortPmPolicyRevisionOffset = 0x20,
  PortPmSidebandAdjustEnableOffset = 0x21,
  PortPmSidebandAdjustBits21To20Offset = 0x22,
  PortPmSidebandAdjustBit14Offset = 0x23,
};

// AspmSetting: 4 derives ASPM Control from the hierarchy; any other value
// is a mask (bit 0 L0s, bit 1 L1) on the root port's ASPM support.
enum : uint32_t { AspmAutomatic = 4 };

// PolicyRevision thresholds.
enum : uint8_t {
  PolicyRevisionAspmOverrides = 2,    // the ASPM override table is consulted
  PolicyRevisionOptionLatencies = 7,  // PortPmOptions latencies and Flags bit 2 are used
};

// The payload's fields, read once at the start of the operation. Each field
// sits at its payload offset (the padding stands for reserved bytes), which
// lets ReadPortPmPayload place every field by that one offset.
struct PortPmPayload {
  uint8_t RootPortBus;
  uint8_t RootPortDevice;
  uint8_t RootPortFunction;
  uint32_t AspmSetting;
  uint8_t AspmOverrideCount;
  uint32_t AspmOverrideTable;
  uint8_t TempSecondaryBus;
  uint8_t TempSubordinateBus;
  uint8_t LtrOverrideCount;
  uint32_t LtrOverrideTable;
  uint32_t Options;
  uint32_t L1SubstatesMode;
  uint8_t PolicyRevision;
  uint8_t SidebandAdjustEnable;
  uint8_t SidebandAdjustBits21To20;
  uint8_t SidebandAdjustBit14;
};

// What the override tables match a function by, read from its
// configuration header once per visit.
struct PciFunctionIdentity {
  uint16_t VendorId;
  uint16_t DeviceId;
  uint8_t RevisionId;
};

// Reads every field once, in offset order; reserved bytes are not read.
void ReadPortPmPayload(uint32_t Payload, PortPmPayload* Fields);

// Bits 4:0 of L1 PM Substates Control 1 for an L1SubstatesMode (bit 0
// PCI-PM L1.2, bit 1 PCI-PM L1.1, bit 2 ASPM L1.2, bit 3 ASPM L1.1). Mode 0
// enables nothing and is never written.
uint32_t L1SubstatesEnableBits(uint32_t L1SubstatesMode);

// --- PortPmOptions (14 bytes read) --------------------------------------------

enum : uint32_t {
  PortPmOptionsFlagsOffset = 0x00,
  PortPmOptionsMaxSnoopLatencyOffset = 0x02,
  PortPmOptionsMaxNoSnoopLatencyOffset = 0x04,
  PortPmOptionsSnoopLatencyModeOffset = 0x06,
  PortPmOptionsSnoopLatencyScaleOffset = 0x07,
  PortPmOptionsSnoopLatencyValueOffset = 0x08,
  PortPmOptionsNoSnoopLatencyModeOffset = 0x0A,
  PortPmOptionsNoSnoopLatencyScaleOffset = 0x0B,
  PortPmOptionsNoSnoopLatencyValueOffset = 0x0C,
};

enum : uint8_t {
  PortPmOptionsLtrEnable = 0x01,
  PortPmOptionsObffEnable = 0x02,
  PortPmOptionsRootPortLtrBit2 = 0x04,  // copied into bit 2 of root-port register 0x404
};

// SnoopLatencyMode / NoSnoopLatencyMode values.
enum : uint8_t {
  LatencyModeKeepGatheredClear = 0,  // register 0x404 bit written 0, gathered value stays
  LatencyModeRecorded = 1,           // bit written 1, recorded scale and value replace the half
};

// The options record is read in place at each use. Its address is trusted
// like every recorded address, with two exceptions that are certainly no
// record: 0, and an address so near the top that the record's 14 bytes
// would wrap around 4 GiB into low memory. Every field of such a record
// reads as 0 (nothing optional enabled, no latency) without a memory access.
enum : uint32_t { PortPmOptionsRecordSize = 0x0E };
bool PortPmOptionsPresent(uint32_t Options);
// The field at Offset of the options record, 0 when there is no record.
uint8_t ReadPortPmOptions8(uint32_t Options, uint32_t Offset);
uint16_t ReadPortPmOptions16(uint32_t Options, uint32_t Offset);
inline uint8_t ReadPortPmOptionsFlags(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsFlagsOffset);
}
inline uint16_t ReadPortPmOptionsMaxSnoopLatency(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsMaxSnoopLatencyOffset);
}
inline uint16_t ReadPortPmOptionsMaxNoSnoopLatency(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsMaxNoSnoopLatencyOffset);
}
inline uint8_t ReadPortPmOptionsSnoopLatencyMode(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsSnoopLatencyModeOffset);
}
inline uint8_t ReadPortPmOptionsSnoopLatencyScale(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsSnoopLatencyScaleOffset);
}
inline uint16_t ReadPortPmOptionsSnoopLatencyValue(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsSnoopLatencyValueOffset);
}
inline uint8_t ReadPortPmOptionsNoSnoopLatencyMode(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsNoSnoopLatencyModeOffset);
}
inline uint8_t ReadPortPmOptionsNoSnoopLatencyScale(uint32_t Options) {
  return ReadPortPmOptions8(Options, PortPmOptionsNoSnoopLatencyScaleOffset);
}
inline uint16_t ReadPortPmOptionsNoSnoopLatencyValue(uint32_t Options) {
  return ReadPortPmOptions16(Options, PortPmOptionsNoSnoopLatencyValueOffset);
}

// --- AspmOverrideEntry (24 bytes each) -----------------------------------------

enum : uint32_t {
  AspmOverrideEntrySize = 24,
  AspmOverrideVendorIdOffset = 0x00,
  AspmOverrideDeviceIdOffset = 0x02,
  AspmOverrideRevisionIdOffset = 0x04,
  AspmOverrideBaseClassOffset = 0x05,
  AspmOverrideSubClassOffset = 0x06,
  AspmOverrideAspmOverrideOffset = 0x08,
  AspmOverrideEntryFlagsOffset = 0x0C,
  AspmOverrideL1ssCapOffsetOffset = 0x10,
  AspmOverrideL1ssCapMaskOffset = 0x14,
};

enum : uint8_t {
  AspmOverrideFlagAspmRule = 0x01,  // the entry takes part in the ASPM rule
  AspmOverrideFlagL1ssRule = 0x02,  // the entry takes part in the L1 substates rule
};

// Bits 4:0 of L1 PM Substates Capabilities a function must report unless
// an entry supplies another mask.
enum : uint32_t { L1ssDefaultRequiredMask = L1ssAllSupported };

uint32_t AspmOverrideEntryAddress(uint32_t Table, uint32_t Index);
inline uint16_t ReadAspmOverrideVendorId(uint32_t Entry) { return ReadRecorded16(Entry + AspmOverrideVendorIdOffset); }
inline uint16_t ReadAspmOverrideDeviceId(uint32_t Entry) { return ReadRecorded16(Entry + AspmOverrideDeviceIdOffset); }
inline uint8_t ReadAspmOverrideRevisionId(uint32_t Entry) {
  return ReadRecorded8(Entry + AspmOverrideRevisionIdOffset);
}
inline uint8_t ReadAspmOverrideBaseClass(uint32_t Entry) { return ReadRecorded8(Entry + AspmOverrideBaseClassOffset); }
inline uint8_t ReadAspmOverrideSubClass(uint32_t Entry) { return ReadRecorded8(Entry + AspmOverrideSubClassOffset); }
inline uint16_t ReadAspmOverrideAspmOverride(uint32_t Entry) {
  return ReadRecorded16(Entry + AspmOverrideAspmOverrideOffset);
}
inline uint8_t ReadAspmOverrideEntryFlags(uint32_t Entry) {
  return ReadRecorded8(Entry + AspmOverrideEntryFlagsOffset);
}
inline uint16_t ReadAspmOverrideL1ssCapOffset(uint32_t Entry) {
  return ReadRecorded16(Entry + AspmOverrideL1ssCapOffsetOffset);
}
inline uint32_t ReadAspmOverrideL1ssCapMask(uint32_t Entry) {
  return ReadRecorded32(Entry + AspmOverrideL1ssCapMaskOffset);
}

// --- LtrOverrideEntry (10 bytes each) ------------------------------------------

enum : uint32_t {
  LtrOverrideEntrySize = 10,
  LtrOverrideVendorIdOffset = 0x00,
  LtrOverrideDeviceIdOffset = 0x02,
  LtrOverrideRevisionIdOffset = 0x04,
  LtrOverrideSnoopLatencyOffset = 0x06,
  LtrOverrideNoSnoopLatencyOffset = 0x08,
};

uint32_t LtrOverrideEntryAddress(uint32_t Table, uint32_t Index);
inline uint16_t ReadLtrOverrideVendorId(uint32_t Entry) { return ReadRecorded16(Entry + LtrOverrideVendorIdOffset); }
inline uint16_t ReadLtrOverrideDeviceId(uint32_t Entry) { return ReadRecorded16(Entry + LtrOverrideDeviceIdOffset); }
inline uint8_t ReadLtrOverrideRevisionId(uint32_t Entry) { return ReadRecorded8(Entry + LtrOverrideRevisionIdOffset); }
inline uint16_t ReadLtrOverrideSnoopLatency(uint32_t Entry) {
  return ReadRecorded16(Entry + LtrOverrideSnoopLatencyOffset);
}
inline uint16_t ReadLtrOverrideNoSnoopLatency(uint32_t Entry) {
  return ReadRecorded16(Entry + LtrOverrideNoSnoopLatencyOffset);
}

// --- LTR latency encoding -------------------------------------------------------

enum : uint16_t {
  LtrLatencyValueMask = 0x03FF,  // bits 9:0
  LtrLatencyScaleShift = 10,     // bits 12:10: value x 32^scale ns
  LtrLatencyScaleMask = 0x7,
  LtrLatencyRequirement = 0x8000,  // bit 15: the latency is present
};

// The latency an encoding denotes, in nanoseconds, exactly (up to 45 bits).
// A value field of 0 denotes 0 whatever the scale.
uint64_t LtrLatencyNs(uint16_t Encoding);

// An encoding with the requirement bit set. Scale and value are kept to
// their fields so that an out-of-range record cannot spill into the
// neighbouring bits.
uint16_t EncodeLtrLatency(uint32_t Scale, uint32_t Value);

// --- match rules ------------------------------------------------------------------

// How many entries of the ASPM override table its rules read: none below
// PolicyRevision 2, for a table at 0 or for one that would wrap around the
// top of the address space; else the payload's count.
uint32_t UsableAspmOverrideCount(const PortPmPayload& Port);

// ASPM rule: the first entry with EntryFlags bit 0 that matches the
// function, with 0xFFFF wildcards on VendorId and DeviceId and 0xFF on
// RevisionId, BaseClass and SubClass; none below PolicyRevision 2. The
// table, its count and the revision are the port payload's. Returns
// whether one applies and its address in *Entry (its AspmOverride replaces
// the function's ASPM support).
bool FindAspmOverrideEntry(const PortPmPayload& Port, const PciFunctionIdentity& Id, uint8_t BaseClass,
                           uint8_t SubClass, uint32_t* Entry);

// L1 substates rule: the function's L1 PM Substates capability offset (0 =
// none) and the Capabilities bits it must report. Every entry with
// EntryFlags bit 1 whose VendorId and DeviceId equal the function's and
// whose RevisionId matches (wildcard 0xFF) replaces both; the last one
// wins. Without a recorded offset the capability is searched for, the
// mask of an applied entry staying in force. FunctionBase is the
// function's configuration address (register 0), used for the signature
// read some devices need; RoutingId (PciRoutingId) serves the search. The
// table, its count and the revision are the port payload's.
void LocateL1ssCapability(uint32_t RoutingId, uint32_t FunctionBase, const PciFunctionIdentity& Id,
                          const PortPmPayload& Port, uint16_t* L1ssOffset, uint32_t* RequiredMask);

// LTR rule: the first entry whose VendorId equals the function's (no
// wildcard), DeviceId matches with wildcard 0xFFFF and RevisionId with
// wildcard 0xFF; no table when the payload's address or count is 0. Returns whether
// one applies and its address in *Entry.
bool FindLtrOverrideEntry(const PortPmPayload& Port, const PciFunctionIdentity& Id, uint32_t* Entry);

#endif  // RESUME_PCIE_PM_POLICY_RECORDS_H_
