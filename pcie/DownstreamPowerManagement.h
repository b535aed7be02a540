// The power-management walk below one root port: every function, bus by
// bus, descending through bridges, either gathers the ASPM, L1 PM Substates
// and LTR values that the whole hierarchy allows or writes them.
#ifndef RESUME_PCIE_DOWNSTREAM_POWER_MANAGEMENT_H_
#define RESUME_PCIE_DOWNSTREAM_POWER_MANAGEMENT_H_

#include <stdint.h>

#include "include/ChipsetRegisters.h"
#include "include/EfiTypes.h"
#include "pcie/PmPolicyRecords.h"

enum PmWalkMode : uint32_t {
  PmWalkGatherAuto = 0,    // ASPM from link support, the override table and the latencies
  PmWalkGatherForced = 1,  // ASPM from link support alone
  PmWalkApply = 2,         // write the gathered values into every function
};

// Everything the levels of one walk share. The walk nests once per bus
// (up to 255 levels on a small PEI stack), so each level receives this one
// record by reference instead of twenty arguments. The policy inputs are
// read only; the accumulators below them are narrowed and raised in place
// by every level. The record belongs to the caller, which reads the
// accumulators back after each walk.
struct PmWalkContext {
  // Inputs, unchanged by the walk: the entry's payload, read straight into
  // the record (no copy of its policy fields), and the root port's places.
  PortPmPayload Port;
  uint32_t RootPortBase;        // configuration address of the root port
  uint16_t RootPortL1ssOffset;  // 0: the root port has no L1 PM Substates capability
  uint8_t RootPortCapOffset;
  // Accumulators.
  uint16_t Aspm;      // ASPM Control: bit 0 L0s, bit 1 L1
  uint32_t LtrValue;  // bits 15:0 snoop, 31:16 no-snoop latency, LTR encodings
  uint32_t CommonModeRestoreTime;
  uint32_t TPowerOnValue;
  uint32_t TPowerOnScale;
  uint8_t L1ssUsable;
  uint8_t NoRoleBasedErrors;
  uint8_t ClockRequestUsable;
  // Set by ConfigureDownstreamPowerManagement at the start of each walk:
  // the buses it has entered, one bit per bus number, and how many entries
  // it has made.
  uint32_t VisitedBuses[256 / 32];
  uint16_t BusEntries;
};

// One half of PmWalkContext::LtrValue, laid out as root-port register 0x400:
// the snoop latency at RootPort400SnoopShift, the no-snoop latency at
// RootPort400NoSnoopShift.
inline uint16_t LtrValueHalf(uint32_t LtrValue, uint32_t Shift) { return (uint16_t)(LtrValue >> Shift); }
inline uint32_t WithLtrValueHalf(uint32_t LtrValue, uint32_t Shift, uint16_t Half) {
  return (LtrValue & ~((uint32_t)RootPort400SnoopMask << Shift)) | ((uint32_t)Half << Shift);
}

// A properly numbered hierarchy gives every bridge its own bus, so no walk
// below one root port needs more than 256 bus entries (its first bus and
// one per bridge). Bridges whose numbers collide can send the walk into the
// same subtree again and again, level after level; the walk stops
// descending once it has made this many entries.
enum : uint16_t { PmWalkBusEntryLimit = 256 };

// Visits every device of SecondaryBus and, through bridges, every bus below
// it, gathering or applying as Mode (PmWalkMode) says; any other Mode visits
// and descends only. A bus that a bridge already numbered leads to is entered once per
// walk, however many bridges claim it, and a walk makes at most
// PmWalkBusEntryLimit bus entries. EFI_NOT_FOUND when the highest function of a present device has no
// PCI Express capability, EFI_OUT_OF_RESOURCES when a bridge without bus
// numbers finds no room below the root port's subordinate bus; both end the
// visit of this bus. Statuses of the levels below are not passed up.
EFI_STATUS ConfigureDownstreamPowerManagement(PmWalkContext& Walk, uint32_t Mode, uint8_t SecondaryBus);

// The lower of two LTR latency encodings; a Current that denotes no latency
// always gives way to the candidate, equal latencies keep Current.
uint16_t SelectLowerLatency(uint16_t Current, uint16_t Candidate);

#endif  // RESUME_PCIE_DOWNSTREAM_POWER_MANAGEMENT_H_
